// The Windows adapter layer where it runs without the WinTUN driver (under Wine): adapter
// names, the route set, and a clear error when wintun.dll is not beside the program.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/listener/tun/device.h"

namespace velmora::engine::tun {
namespace {

TEST(TunWindows, AdapterNames) {
  EXPECT_TRUE(validInterfaceName("Velmora"));
  EXPECT_TRUE(validInterfaceName("Velmora 2"));
  for (const char* bad : {"", "a/b", "a\\b", "x:y", "what?", "a|b"}) EXPECT_FALSE(validInterfaceName(bad)) << bad;
  EXPECT_TRUE(validInterfaceName(freeInterfaceName()));
}

TEST(TunWindows, RouteSetKeepsExclusionsOut) {
  const auto routes = subtractPrefixes({{asio::ip::address_v4::any(), 0}}, {{asio::ip::make_address("10.0.0.0"), 8}});
  ASSERT_FALSE(routes.empty());
  for (const auto& p : routes) {
    EXPECT_GT(p.bits, 0);
    const auto mask = p.bits == 32 ? 0xffffffffu : ~(0xffffffffu >> p.bits);
    EXPECT_NE(p.base.to_v4().to_uint() & mask & 0xff000000u, 0x0a000000u & mask) << p.base.to_string();
  }
}

TEST(TunWindows, WithoutTheDriverOpenFailsClearly) {
  asio::io_context io;
  DeviceOptions options;
  options.name = "Velmora";
  options.inet4 = {{asio::ip::make_address("198.18.0.1"), 30}};
  auto device = Device::Open(options, io.get_executor());
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().message().find("wintun.dll"), std::string::npos) << device.error().message();
}

}  // namespace
}  // namespace velmora::engine::tun
