// The two list file formats, as a download or a damaged file may present them.
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "engine/component/geodata/geodata.h"

using namespace velmora::engine::geodata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ValidateGeoSiteFile(bytes);
  (void)ValidateGeoIPFile(bytes);
  if (auto sites = LoadGeoSiteList(bytes, "cn")) (void)(*sites)->Match("www.example.cn");
  if (auto sites = LoadGeoSiteList(bytes, "a@b")) (void)(*sites)->Match("a.b");
  if (auto list = LoadGeoIPList(bytes, "cn")) {
    (void)(*list)->Match(boost::asio::ip::make_address("1.2.3.4"));
    (void)(*list)->Match(boost::asio::ip::make_address("2001:db8::1"));
  }
  return 0;
}
