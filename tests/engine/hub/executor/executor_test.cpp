// Applying configurations: listeners follow their ports (kept when unchanged, closed by
// 0), LAN access moves the bind address, and a TUN that cannot come up reads as disabled.
#include "engine/hub/executor/executor.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/tunnel/statistic/manager.h"

namespace velmora::engine::executor {
namespace {

using asio::ip::tcp;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    exec_.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  std::shared_ptr<config::Config> load(const std::string& yaml) {
    auto raw = config::UnmarshalRawConfig(yaml);
    EXPECT_TRUE(raw) << raw.error().message();
    auto cfg = config::ParseRawConfig(*raw, io_.get_executor());
    EXPECT_TRUE(cfg) << cfg.error().message();
    return std::shared_ptr<config::Config>(std::move(*cfg));
  }
  void apply(std::shared_ptr<config::Config> cfg) {
    asio::co_spawn(io_, exec_->ApplyConfig(std::move(cfg), true), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  statistic::Manager manager_{0};
  tunnel::Tunnel tunnel_{manager_, io_.get_executor()};
  std::unique_ptr<Executor> exec_ = std::make_unique<Executor>(tunnel_, io_.get_executor());
  std::thread runner_;
};

bool canConnect(const std::string& address) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  const auto colon = address.rfind(':');
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))),
            ec);
  return !ec;
}

TEST_F(ExecutorTest, UnchangedPortKeepsTheListenerAndItsConnections) {
  apply(load("mixed-port: 0\n"));
  EXPECT_EQ(exec_->MixedAddress(), "");
  EXPECT_EQ(tunnel_.Status(), TunnelStatus::Running);

  // A free port for the mixed listener.
  int port;
  {
    asio::io_context probe;
    tcp::acceptor a(probe, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  const std::string doc = "mixed-port: " + std::to_string(port) + "\nmode: global\n";
  apply(load(doc));
  const std::string first = exec_->MixedAddress();
  EXPECT_EQ(first, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(tunnel_.Mode(), TunnelMode::Global);

  // An open client connection survives a second apply with the same port.
  asio::io_context client;
  tcp::socket held(client);
  held.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  apply(load(doc));
  EXPECT_EQ(exec_->MixedAddress(), first);
  held.write_some(asio::buffer(std::string("\x05\x01\x00", 3)));
  std::array<char, 2> reply{};
  asio::read(held, asio::buffer(reply));
  EXPECT_EQ(std::string(reply.data(), 2), std::string("\x05\x00", 2));

  exec_->ReCreateMixed(0);
  EXPECT_EQ(exec_->MixedAddress(), "");
  EXPECT_FALSE(canConnect(first));
}

// The settings fail before any adapter exists (a hijack entry without a port), so the
// test never touches the machine's network even as root.
TEST_F(ExecutorTest, TunThatCannotStartReadsDisabledAndTheRestRuns) {
  int port;
  {
    asio::io_context probe;
    tcp::acceptor a(probe, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  const std::string doc =
      "mixed-port: " + std::to_string(port) +
      "\ntun: {enable: true, auto-route: false, auto-detect-interface: false, dns-hijack: [\"1.1.1.1\"]}\n";
  apply(load(doc));
  EXPECT_FALSE(exec_->GetTunConf().Enable);
  EXPECT_EQ(tunnel_.Status(), TunnelStatus::Running);
  EXPECT_TRUE(canConnect("127.0.0.1:" + std::to_string(port)));
  // The stored settings now differ from the asked ones, so the same document tries again.
  apply(load(doc));
  EXPECT_FALSE(exec_->GetTunConf().Enable);
}

// Without LAN access the configured host gives way to loopback. With it, "*" becomes an empty
// host, a given address is kept, and an IPv6 address is bracketed so its colons stay apart from
// the one before the port.
TEST(ExecutorGenAddr, FollowsLanAccess) {
  EXPECT_EQ(genAddr("*", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(genAddr("::1", 7890, true), "[::1]:7890");
}

}  // namespace
}  // namespace velmora::engine::executor
