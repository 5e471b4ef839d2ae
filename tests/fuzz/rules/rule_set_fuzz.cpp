// Rule-set lists as a download brings them: the first byte picks the format and the
// behaviour, the rest is the list. Reading and building fail cleanly or give a set that
// answers every connection.
#include <cstdint>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "engine/rules/provider/rule_provider.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    velmora::log::setLevel(velmora::log::Level::Silent);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? rules::RuleFormat::Text : rules::RuleFormat::YAML;
  const auto behavior = static_cast<rules::RuleBehavior>((data[0] >> 1) % 3);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto entries = rules::splitRuleList(bytes, format);
  if (!entries) return 0;
  provider::VehicleOption vehicle;
  vehicle.type = provider::VehicleType::Inline;
  auto set = rules::RuleSetProvider::create("fuzz", behavior, format, vehicle, {}, std::move(*entries));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, set->Load(io.get_executor()), boost::asio::detached);
  io.run();
  for (const char* host : {"www.example.com", "a.b", ""}) {
    Metadata m;
    m.Host = host;
    m.DstIP = asio::ip::make_address(*host ? "10.1.2.3" : "2001:db8::1");
    m.DstPort = 443;
    RuleMatchHelper helper;
    (void)set->Match(m, helper);
  }
  return 0;
}
