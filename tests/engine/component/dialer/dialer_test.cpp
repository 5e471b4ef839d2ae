/*
 * Checks dialing against real loopback sockets: address parsing, fallback between IP families,
 * cancellation, error texts, socket options and UDP. A test typically fills a fake resolver with
 * fixed answers, opens normal or SYN-dropping listeners, and drives a dial to its end on the
 * fixture's io_context. The remote address shows which attempt won, and elapsed time shows whether
 * the fallback tick was waited for. Two limits are nested for TCP dials: an inner one ends the
 * dial with an error, and a longer outer one bounds the whole run. Cases that need IPv6, root or a
 * dropping accept queue are skipped where the host lacks them.
 */
#include "engine/component/dialer/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/engine/component/dialer/dial_test_support.h"
#include "engine/constant/metadata.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace velmora::engine::dialer {
namespace {

using namespace std::chrono_literals;
using resolver::DNSPrefer;
using velmora::testing::Blackhole;
using velmora::testing::FakeResolver;
using velmora::testing::listenOn;
using velmora::testing::runFor;
namespace ip = asio::ip;

const ip::address kV4 = ip::make_address("127.0.0.1");
const ip::address kV6 = ip::make_address("::1");

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Bounds a dial so a test never waits for the kernel's SYN retries.
asio::awaitable<Result<std::unique_ptr<TcpConn>>> dialWithin(std::string network, std::string address, Options options,
                                                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and waits for it to finish. A dial that fails still returns
  // normally with an error in its result, so it wins the race at index 0, and only an expired
  // timer gives index 1.
  auto outcome = co_await (DialTCP(std::move(network), std::move(address), std::move(options)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return fail("test time limit");
  co_return std::move(std::get<0>(outcome));
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: an error
    std::uint16_t port;
  };
  // A host with colons needs brackets, so "::1:53" is refused, as is "[::1]53" with no colon after
  // the bracket. 65536 is one past the largest port, while port 0 and an empty host are accepted.
  const Case cases[] = {
      {"example.com:443", "example.com", 443},
      {"[::1]:53", "::1", 53},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {":80", "", 80},
      {"example.com", nullptr, 0},
      {"::1:53", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:x1", nullptr, 0},
      {"[::1]53", nullptr, 0},
      {"host:", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(got) << c.address;
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().message();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ = std::make_shared<FakeResolver>(); }
  // Options take the resolver that fake_ holds at the time of the call, so a test that replaces
  // fake_ must do so before calling this.
  Options withFake(DNSPrefer prefer = DNSPrefer::DualStack) {
    Options o;
    o.resolver = fake_;
    o.prefer = prefer;
    return o;
  }
  asio::io_context io_;
  std::shared_ptr<FakeResolver> fake_;
};

TEST_F(DialerTest, IpVersionPreference) {
  if (!velmora::testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "::1 is not available here";
  auto v4 = listenOn(io_, kV4);
  const auto port = v4.local_endpoint().port();
  // Sharing one port lets the same address text reach either family, so the remote address alone
  // tells which was chosen.
  auto v6 = listenOn(io_, kV6, port);
  fake_->answers["dual.test"] = {kV4, kV6};
  fake_->answers["v4only.test"] = {kV4};
  const auto dual = "dual.test:" + std::to_string(port);
  const auto v4only = "v4only.test:" + std::to_string(port);

  struct Case {
    DNSPrefer prefer;
    std::string address;
    const char* want;  // "v4", "v6", "any" or an error text that must appear
    resolver::Family asked;
  };
  const Case cases[] = {
      {DNSPrefer::DualStack, dual, "any", resolver::Family::Any},
      {DNSPrefer::IPv4Only, dual, "v4", resolver::Family::V4},
      {DNSPrefer::IPv6Only, dual, "v6", resolver::Family::V6},
      {DNSPrefer::IPv4Prefer, dual, "v4", resolver::Family::Any},
      {DNSPrefer::IPv6Prefer, dual, "v6", resolver::Family::Any},
      {DNSPrefer::IPv6Prefer, v4only, "v4", resolver::Family::Any},
      {DNSPrefer::IPv6Only, v4only, "dns resolve failed", resolver::Family::V6},
  };
  for (const auto& c : cases) {
    // A fresh resolver starts with no recorded queries, so the count of one below covers this dial
    // alone.
    fake_ = std::make_shared<FakeResolver>();
    fake_->answers["dual.test"] = {kV4, kV6};
    fake_->answers["v4only.test"] = {kV4};
    auto got = runFor(io_, dialWithin("tcp", c.address, withFake(c.prefer), 3s));
    ASSERT_TRUE(got);
    const std::string label = std::string(toString(c.prefer)) + " " + c.address;
    ASSERT_EQ(fake_->asked().size(), 1u) << label;
    // The "only" modes ask for a single family, while the "prefer" modes ask for both in one query
    // and choose among the answers afterwards. This is why IPv6Prefer still reaches the IPv4-only
    // name.
    EXPECT_EQ(fake_->asked().front(), c.asked) << label;
    const std::string want = c.want;
    if (want == "v4" || want == "v6" || want == "any") {
      ASSERT_TRUE(*got) << label << ": " << got->error().message();
      const auto remote = (**got)->remoteEndpoint();
      EXPECT_EQ(remote.port(), port);
      if (want != "any") {
        EXPECT_EQ(remote.address().is_v6(), want == "v6") << label;
      }
    } else {
      ASSERT_FALSE(*got) << label;
      EXPECT_TRUE(contains(got->error().message(), want)) << label << ": " << got->error().message();
    }
  }
}

// The preferred family's address swallows SYNs; the other family's success is taken at
// the fallback tick. Without a preference both families are primary and the working one
// wins at once.
TEST_F(DialerTest, HappyEyeballsFallsBackWhenTheFirstFamilyHangs) {
  if (!velmora::testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "::1 is not available here";
  auto v4 = listenOn(io_, kV4);
  const auto port = v4.local_endpoint().port();
  Blackhole hole(io_, kV6, port);
  if (!hole.holds(io_)) GTEST_SKIP() << "a full accept queue does not drop SYNs on this kernel";
  fake_->answers["eyeballs.test"] = {kV6, kV4};
  const auto address = "eyeballs.test:" + std::to_string(port);

  struct Case {
    DNSPrefer prefer;
    bool waitsForTick;
  };
  for (const auto& c : {Case{DNSPrefer::IPv6Prefer, true}, Case{DNSPrefer::DualStack, false}}) {
    for (bool concurrent : {false, true}) {
      auto options = withFake(c.prefer);
      options.tcpConcurrent = concurrent;
      const auto start = std::chrono::steady_clock::now();
      // The inner 5 s limit ends before the outer 6 s, so a dial that hangs is reported as an
      // error with a text and not as an empty optional.
      auto got = runFor(io_, dialWithin("tcp", address, options, 5s), 6s);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_TRUE((**got)->remoteEndpoint().address().is_v4());
      if (c.waitsForTick) {
        // An IPv4 success with IPv6 preferred has to be held until the tick, here with 20 ms of
        // tolerance. Without a preference it must arrive at least 50 ms before the tick, which
        // shows the tick was not what released it.
        EXPECT_GE(elapsed, kFallbackTick - 20ms);
      } else {
        EXPECT_LT(elapsed, kFallbackTick - 50ms);
      }
      EXPECT_LT(elapsed, 2s);
    }
  }
}

// Cancelling a dial whose every attempt hangs ends all of its tasks: the io_context runs
// out of work instead of waiting for the kernel to give up on the SYNs.
TEST_F(DialerTest, CancelledRaceLeavesNothingRunning) {
  if (!velmora::testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "::1 is not available here";
  Blackhole hole4(io_, kV4, 0);
  Blackhole hole6(io_, kV6, hole4.port());
  if (!hole4.holds(io_) || !hole6.holds(io_)) GTEST_SKIP() << "a full accept queue does not drop SYNs here";
  fake_->answers["holes.test"] = {kV4, kV6, ip::make_address("127.0.0.2")};
  const auto address = "holes.test:" + std::to_string(hole4.port());
  for (bool concurrent : {false, true}) {
    auto options = withFake();
    options.tcpConcurrent = concurrent;
    const auto start = std::chrono::steady_clock::now();
    auto got = runFor(io_, dialWithin("tcp", address, options, 200ms), 5s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    // run_for() leaves the context stopped when it runs out of work, but not when its 5 s pass
    // first. A connect left pending would thus show up here even though the dial has already
    // returned.
    EXPECT_TRUE(io_.stopped()) << "work left behind";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(DialerTest, ConcurrentDialDoesNotWaitForAHangingAddress) {
  auto listener = listenOn(io_, kV4);
  const auto port = listener.local_endpoint().port();
  Blackhole hole(io_, ip::make_address("127.0.0.3"), port);
  if (!hole.holds(io_)) GTEST_SKIP() << "a full accept queue does not drop SYNs on this kernel";
  fake_->answers["two.test"] = {ip::make_address("127.0.0.3"), kV4};
  const auto address = "two.test:" + std::to_string(port);

  // Keeping to IPv4 puts both addresses in one family, so no second family can rescue the dial and
  // the result depends on tcpConcurrent alone.
  auto options = withFake(DNSPrefer::IPv4Only);
  options.tcpConcurrent = true;
  auto got = runFor(io_, dialWithin("tcp", address, options, 2s));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "ran out");
  EXPECT_EQ((**got)->remoteEndpoint().address(), kV4);

  options.tcpConcurrent = false;  // one after the other: stuck behind the first address
  got = runFor(io_, dialWithin("tcp", address, options, 400ms));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "test time limit");
}

TEST_F(DialerTest, Failures) {
  // A port nothing listens on, at both loopback addresses.
  unsigned short closedPort;
  {
    // Binding and then closing a listener yields a port number that was free a moment ago; the
    // scope must end before the dials so that connects are refused.
    auto probe = listenOn(io_, kV4);
    closedPort = probe.local_endpoint().port();
  }
  const bool haveV6 = velmora::testing::ipv6LoopbackAvailable();
  fake_->answers["refused.test"] = haveV6 ? resolver::Addresses{kV4, kV6} : resolver::Addresses{kV4};
  fake_->answers["refused2.test"] = {kV4, ip::make_address("127.0.0.2")};
  // An empty list is a successful lookup in the fake resolver, unlike a name it does not know, so
  // it reaches the dialer's own check for missing addresses.
  fake_->answers["empty.test"] = {};
  const auto port = ":" + std::to_string(closedPort);
  struct Case {
    std::string network;
    std::string address;
    std::vector<std::string> parts;  // must all appear in the error
  };
  // Failures within one family share one "connect failed" prefix and are joined by "; ". When both
  // families fail, as in the case added below, each family's part carries its own prefix.
  std::vector<Case> cases = {
      {"tcp", "refused2.test" + port, {"connect failed: dial tcp 127.0.0.1", "; dial tcp 127.0.0.2"}},
      {"tcp", "empty.test" + port, {"no ip address"}},
      {"tcp", "missing.test" + port, {"dns resolve failed: couldn't find ip"}},
      {"sctp", "refused.test" + port, {"invalided network stack"}},
      {"tcp", "refused.test", {"missing port"}},
  };
  if (haveV6) {
    cases.push_back(
        {"tcp", "refused.test" + port, {"connect failed: dial tcp 127.0.0.1", "; connect failed: dial tcp [::1]"}});
  }
  for (const auto& c : cases) {
    auto got = runFor(io_, dialWithin(c.network, c.address, withFake(), 3s));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got) << c.address;
    for (const auto& part : c.parts) {
      EXPECT_TRUE(contains(got->error().message(), part)) << c.address << ": " << got->error().message();
    }
  }
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  // -1 marks a failed query and differs from the values the checks expect, so a missing option
  // fails the comparison.
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

TEST_F(DialerTest, SocketOptionsReachTheSocket) {
  auto listener = listenOn(io_, kV4);
  const auto address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  const bool root = ::geteuid() == 0;
  // Creating a socket is the test for kernel support. Without it the dial must still succeed, and
  // the multipath case then expects plain TCP.
  const int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  const bool haveMptcp = probe >= 0;
  if (probe >= 0) ::close(probe);

  struct Case {
    const char* label;
    Options options;
    std::function<void(int fd)> check;
    bool needsRoot;
  };
  std::vector<Case> cases;
  {
    Options o;
    o.interfaceName = "lo";
    cases.push_back({"interface", o,
                     [](int fd) {
                       char name[32] = {};
                       socklen_t size = sizeof name;
                       ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &size), 0);
                       EXPECT_STREQ(name, "lo");
                     },
                     true});
  }
  {
    Options o;
    o.routingMark = 0x2a;
    cases.push_back({"routing mark", o, [](int fd) { EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_MARK), 0x2a); }, true});
  }
  {
    Options o;
    o.tfo = true;
    cases.push_back(
        {"fast open", o, [](int fd) { EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1); }, false});
  }
  {
    Options o;
    o.mptcp = true;
    cases.push_back({"multipath", o,
                     [haveMptcp](int fd) {
                       EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_PROTOCOL), haveMptcp ? IPPROTO_MPTCP : IPPROTO_TCP);
                     },
                     false});
  }
  {
    Options o;
    cases.push_back({"plain", o,
                     [](int fd) {
                       // With no options set the mark must be untouched and the protocol plain
                       // TCP, yet TCP_NODELAY is expected to be on without being asked for.
                       EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_MARK), 0);
                       EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
                       EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
                     },
                     false});
  }
  for (auto& c : cases) {
    if (c.needsRoot && !root) {
      std::cout << "skipping " << c.label << ": needs root\n";
      continue;
    }
    auto got = runFor(io_, dialWithin("tcp", address, c.options, 3s));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << c.label << ": " << got->error().message();
    // Failures inside check() name no case, so the trace adds the label. The connection stays in
    // got, which keeps the descriptor open during the check.
    SCOPED_TRACE(c.label);
    c.check((**got)->plainSocket()->native_handle());
  }

  // A bad interface is refused with its name; the process-wide default applies when the
  // outbound names none.
  Options bad;
  bad.interfaceName = "nosuch0";
  auto got = runFor(io_, dialWithin("tcp", address, bad, 3s));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(contains(got->error().message(), "bind interface nosuch0")) << got->error().message();
  SetDefaultInterface("nosuch0");
  got = runFor(io_, dialWithin("tcp", address, Options{}, 3s));
  // Put back before the assertions: the default is process-wide, and a failing ASSERT returns at
  // once, which would leave it set for later tests.
  SetDefaultInterface("");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(DialerTest, ListenPacketCarriesDatagramsBothWays) {
  ip::udp::socket echo(io_, ip::udp::endpoint(kV4, 0));
  const auto echoPort = echo.local_endpoint().port();
  auto conn = runFor(io_, ListenPacket("udp", "", kV4, Options{}));
  ASSERT_TRUE(conn && *conn) << (conn ? conn->error().message() : "ran out");
  auto& packet = **conn;

  // One coroutine plays both ends in turn. That works since the kernel queues a datagram until it
  // is read, so neither side has to be waiting beforehand. Errors come back as text, which the
  // final comparison with "ping" then prints.
  auto roundTrip = [&]() -> asio::awaitable<std::string> {
    const std::string payload = "ping";
    // Named, not a braced temporary: GCC 12 destroys such temporaries wrongly inside co_await.
    const PacketAddr to{kV4, {}, echoPort};
    auto ec = co_await packet->writePacket(
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), to);
    if (ec) co_return "write: " + ec.message();
    char buffer[64];
    ip::udp::endpoint from;
    auto n = co_await echo.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    co_await echo.async_send_to(asio::buffer(buffer, n), from, asio::use_awaitable);
    std::uint8_t reply[64];
    auto r = co_await packet->readPacket(reply);
    if (r.ec) co_return "read: " + r.ec.message();
    if (r.from.ip != kV4 || r.from.port != echoPort) co_return "reply from " + r.from.ip.to_string();
    co_return std::string(reinterpret_cast<char*>(reply), r.size);
  };
  auto echoed = runFor(io_, roundTrip());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ping");

  // Carries a name and no IP. Writing does not resolve it, so a caller has to resolve the
  // destination first, as ResolveUDP does in the next test.
  const PacketAddr named{{}, "name.test", 53};
  auto unresolved = runFor(io_, packet->writePacket(std::span<const std::uint8_t>(), named));
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(*unresolved, boost::system::errc::destination_address_required);

  EXPECT_FALSE(runFor(io_, ListenPacket("udp4", "[::1]:0", kV4, Options{}))->has_value());
  EXPECT_FALSE(runFor(io_, ListenPacket("quic", "", kV4, Options{}))->has_value());
}

TEST_F(DialerTest, ResolveUDPFillsTheAddressOfANamedDestination) {
  fake_->answers["udp.test"] = {ip::make_address("192.0.2.9")};
  auto options = withFake();
  auto conn = runFor(io_, ListenPacket("udp", "", {}, options));
  ASSERT_TRUE(conn && *conn);
  Metadata named;
  named.Host = "udp.test";
  // The metadata is filled in place through the fake resolver. An error code that tests false
  // means success.
  auto ec = runFor(io_, (**conn)->ResolveUDP(named));
  ASSERT_TRUE(ec);
  EXPECT_FALSE(*ec);
  EXPECT_EQ(named.DstIP, ip::make_address("192.0.2.9"));

  Metadata unknown;
  unknown.Host = "unknown.test";
  ec = runFor(io_, (**conn)->ResolveUDP(unknown));
  ASSERT_TRUE(ec);
  EXPECT_TRUE(*ec);
  // A failed lookup leaves DstIP unset, so it cannot be mistaken for a destination.
  EXPECT_FALSE(isValidIP(unknown.DstIP));
}

}  // namespace
}  // namespace velmora::engine::dialer
