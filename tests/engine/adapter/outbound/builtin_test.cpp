#include "engine/adapter/outbound/builtin.h"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/adapter/outbound/parser.h"
#include "tests/engine/component/dialer/dial_test_support.h"

namespace velmora::engine::outbound {
namespace {

using namespace std::chrono_literals;
using velmora::testing::listenOn;
using velmora::testing::runFor;
namespace ip = asio::ip;
using tcp = ip::tcp;

const ip::address kV4 = ip::make_address("127.0.0.1");
const ip::address kV6 = ip::make_address("::1");

// Host stays empty, so the dial goes straight to the address without a name lookup.
Metadata to(const ip::address& address, std::uint16_t port) {
  Metadata m;
  m.DstIP = address;
  m.DstPort = port;
  return m;
}

// Dials, accepts the connection on `listener` and checks bytes pass both ways. Returns the
// DIRECT connection and the accepted peer.
struct Dialled {
  // Owns the dialled side. The loopback test keeps this object alive because the detector
  // remembers a connection only until it is closed.
  ConnPtr conn;
  std::optional<tcp::socket> peer;
  // Empty means success; otherwise it holds the dial error or a note that the payload did not
  // arrive intact.
  std::string error;
};

// The metadata is taken by value so that it lives in the coroutine frame. The adapter and the
// listener are references and must outlive the run.
asio::awaitable<Dialled> dialAndAccept(ProxyAdapter& adapter, Metadata metadata, tcp::acceptor& listener) {
  Dialled out;
  auto conn = co_await adapter.DialContext(metadata);
  // Returning here matters: after a failed dial no client is on its way, and async_accept would
  // wait until the time limit.
  if (!conn) {
    out.error = conn.error().message();
    co_return out;
  }
  out.conn = std::move(*conn);
  // Accepting after the dial has finished works because the system completes the handshake from
  // the listen backlog.
  out.peer.emplace(co_await listener.async_accept(asio::use_awaitable));
  co_await asio::async_write(*out.conn, asio::buffer(std::string_view("ping")), asio::use_awaitable);
  char buffer[4];
  co_await asio::async_read(*out.peer, asio::buffer(buffer), asio::use_awaitable);
  if (std::string_view(buffer, 4) != "ping") out.error = "payload lost";
  co_return out;
}

TEST(Direct, ReachesALocalListenerOverBothFamilies) {
  auto direct = NewDirect();
  for (const auto& address : {kV4, kV6}) {
    if (address.is_v6() && !velmora::testing::ipv6LoopbackAvailable()) {
      std::cout << "skipping IPv6: ::1 is not available here\n";
      continue;
    }
    asio::io_context io;
    auto listener = listenOn(io, address);
    auto got = runFor(io, dialAndAccept(*direct, to(address, listener.local_endpoint().port()), listener));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->error.empty()) << address << ": " << got->error;
    EXPECT_EQ(got->conn->Chains(), std::vector<std::string>{"DIRECT"});
    ASSERT_NE(got->conn->plainSocket(), nullptr);
    EXPECT_EQ(got->conn->plainSocket()->remote_endpoint().address(), address);
  }
  // By name, through the system resolver.
  asio::io_context io;
  auto listener = listenOn(io, kV4);
  Metadata named;
  named.Host = "localhost";
  named.DstPort = listener.local_endpoint().port();
  auto got = runFor(io, dialAndAccept(*direct, named, listener));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->error.empty()) << got->error;
}

TEST(Direct, RefusesAConnectionThatCameBackFromItself) {
  asio::io_context io;
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  auto direct = NewDirect();
  // This connection stays open through the checks below, since it is the one the detector has to
  // recognise.
  auto first = runFor(io, dialAndAccept(*direct, to(kV4, port), listener));
  ASSERT_TRUE(first && first->error.empty());

  // What a proxy inbound on the listener's port would see for the connection DIRECT just
  // opened, whatever target the client then asks for.
  Metadata looped = to(kV4, port);
  looped.Type = Type::HTTPS;
  looped.SrcIP = first->peer->remote_endpoint().address();
  looped.SrcPort = first->peer->remote_endpoint().port();
  looped.InIP = kV4;
  looped.InPort = port;
  auto refused = runFor(io, direct->DialContext(looped));
  ASSERT_TRUE(refused);
  // The coroutine finished, so the outer optional is set; the refusal is the error in the inner
  // Result.
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message(), fmt::format("reject loopback connection to: 127.0.0.1:{}", port));

  // The system gives one local port to several connections with different peers: a client
  // that reached another inbound from the same port is not the connection DIRECT holds,
  // even when it asks for the very target that connection goes to.
  auto otherInbound = listenOn(io, kV4);
  Metadata sharedPort = looped;
  // Only the inbound port differs from the refused case, so source address and port alone are not
  // enough for a refusal.
  sharedPort.InPort = otherInbound.local_endpoint().port();
  auto reached = runFor(io, dialAndAccept(*direct, sharedPort, listener));
  ASSERT_TRUE(reached);
  EXPECT_TRUE(reached->error.empty()) << reached->error;

  // A transparent inbound took a connection meant for elsewhere: its destination is the
  // far end DIRECT dialled.
  Metadata redirected = looped;
  redirected.Type = Type::Redir;
  // With this inbound port the previous case was let through, so the refusal here depends on the
  // Redir type, which makes the destination count instead.
  redirected.InPort = otherInbound.local_endpoint().port();
  EXPECT_FALSE(runFor(io, direct->DialContext(redirected))->has_value());

  // The same source over a mapped address is the same connection.
  Metadata mapped = looped;
  mapped.SrcIP = ip::make_address_v6(ip::v4_mapped, looped.SrcIP.to_v4());
  EXPECT_FALSE(runFor(io, direct->DialContext(mapped))->has_value());

  // Another DIRECT keeps its own detector; closing the connection forgets it.
  auto other = NewDirect();
  auto passed = runFor(io, dialAndAccept(*other, looped, listener));
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->error.empty()) << passed->error;
  // Closing removes the connection from the detector; the very metadata refused above must now
  // connect.
  first->conn->close();
  auto again = runFor(io, dialAndAccept(*direct, looped, listener));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->error.empty()) << again->error;
}

TEST(Direct, EnvironmentSwitchTurnsTheDetectorOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool detector;
  };
  for (const auto& c :
       {Case{nullptr, true}, Case{"true", false}, Case{"1", false}, Case{"false", true}, Case{"nonsense", true}}) {
    if (c.value) {
      ::setenv("DISABLE_LOOPBACK_DETECTOR", c.value, 1);
    } else {
      ::unsetenv("DISABLE_LOOPBACK_DETECTOR");
    }
    EXPECT_EQ(NewDirect()->loopbackDetector() != nullptr, c.detector) << (c.value ? c.value : "unset");
    EXPECT_EQ(NewCompatible()->loopbackDetector() != nullptr, c.detector);
  }
  ::unsetenv("DISABLE_LOOPBACK_DETECTOR");
}

TEST(Direct, PacketConnectionsCarryDatagramsAndDetectLoops) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the metadata.
  ip::udp::socket echo(io, ip::udp::endpoint(kV4, 0));
  auto direct = NewDirect();
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.DstIP = kV4;
  m.DstPort = echo.local_endpoint().port();
  auto packet = runFor(io, direct->ListenPacketContext(m));
  ASSERT_TRUE(packet && *packet) << (packet ? packet->error().message() : "ran out");
  auto& conn = **packet;
  EXPECT_EQ(conn->Chains(), std::vector<std::string>{"DIRECT"});

  // Sends three bytes through DIRECT, echoes them and returns the source port the echo socket saw.
  // 0 is never a real source port here, so it stands for failure.
  auto exchange = [&]() -> asio::awaitable<std::uint16_t> {
    const std::uint8_t payload[] = {1, 2, 3};
    const PacketAddr target{kV4, {}, m.DstPort};
    // writePacket yields an error code, so a true value means the send failed.
    if (co_await conn->writePacket(payload, target)) co_return 0;
    std::uint8_t buffer[16];
    ip::udp::endpoint from;
    const auto n = co_await echo.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    co_await echo.async_send_to(asio::buffer(buffer, n), from, asio::use_awaitable);
    auto reply = co_await conn->readPacket(buffer);
    co_return reply.ec || reply.size != 3 ? 0 : from.port();
  };
  auto sourcePort = runFor(io, exchange());
  ASSERT_TRUE(sourcePort);
  ASSERT_NE(*sourcePort, 0);

  Metadata looped = m;
  // Pretends that a client's datagram came from the port DIRECT's own packet socket uses, which is
  // what a UDP loop looks like.
  looped.SrcIP = kV4;
  looped.SrcPort = *sourcePort;
  auto refused = runFor(io, direct->ListenPacketContext(looped));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().message().starts_with("reject loopback connection to: "));
  // As with streams, closing forgets the port, and the same metadata is accepted afterwards.
  conn->close();
  auto accepted = runFor(io, direct->ListenPacketContext(looped));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);
}

TEST(Direct, PacketDestinationNamesAreResolvedWithTheDirectResolver) {
  auto fake = std::make_shared<velmora::testing::FakeResolver>();
  fake->answers["udp.test"] = {kV4};
  // The resolver is shared by all DIRECT outbounds rather than owned by this one, so it has to be
  // put back even when an expectation fails.
  resolver::SetDirectHostResolver(fake);
  asio::io_context io;
  auto direct = NewDirect();
  Metadata named;
  named.NetWork = NetWork::UDP;
  named.Host = "udp.test";
  named.DstPort = 53;
  auto ok = runFor(io, direct->ListenPacketContext(named));
  named.Host = "missing.test";
  auto bad = runFor(io, direct->ListenPacketContext(named));
  // Reset comes before the assertions, because a failing ASSERT would return and leave the fake in
  // place for later tests.
  resolver::SetDirectHostResolver(nullptr);
  ASSERT_TRUE(ok && bad);
  EXPECT_TRUE(*ok) << ok->error().message();
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().message(), "can't resolve ip: couldn't find ip: missing.test");
  // Two names, one question each: the failed lookup is not repeated.
  EXPECT_EQ(fake->asked().size(), 2u);
}

// An entry's ip-version reaches the dial: "ipv6" towards a name with only IPv4 addresses
// fails in resolution, "ipv4" connects.
TEST(Direct, EntryIpVersionReachesTheDial) {
  asio::io_context io;
  auto listener = listenOn(io, kV4);
  auto fake = std::make_shared<velmora::testing::FakeResolver>();
  fake->answers["v4only.test"] = {kV4};
  resolver::SetDirectHostResolver(fake);
  Metadata named;
  named.Host = "v4only.test";
  named.DstPort = listener.local_endpoint().port();
  // The two entries spell the option differently, "ip-version" and "ip_version", and both
  // spellings must take effect.
  auto v6 = ParseProxyAdapter(YAML::Load("{name: six, type: direct, ip-version: ipv6}"));
  auto v4 = ParseProxyAdapter(YAML::Load("{name: four, type: direct, ip_version: ipv4}"));
  ASSERT_TRUE(v6 && v4);
  // A plain dial is used because this one must fail in resolution, before there is a connection to
  // accept.
  auto refused = runFor(io, (*v6)->DialContext(named));
  auto passed = runFor(io, dialAndAccept(**v4, named, listener));
  resolver::SetDirectHostResolver(nullptr);
  ASSERT_TRUE(refused && passed);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().message().starts_with("dns resolve failed")) << refused->error().message();
  EXPECT_TRUE(passed->error.empty()) << passed->error;
  EXPECT_EQ(passed->conn->Chains(), std::vector<std::string>{"four"});
  // Each entry asks for its own family once, in the order of the dials. A fallback from IPv6 to
  // IPv4 would add another element.
  EXPECT_EQ(fake->asked(), (std::vector<resolver::Family>{resolver::Family::V6, resolver::Family::V4}));
}

struct ReadOutcome {
  error_code ec;
  std::size_t n = 0;
};

asio::awaitable<ReadOutcome> readOnce(Conn& conn) {
  char buffer[16];
  // as_tuple returns the error code as a value instead of throwing, so tests can compare it with
  // eof or operation_aborted.
  auto [ec, n] = co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  co_return ReadOutcome{ec, n};
}

asio::awaitable<ReadOutcome> writeOnce(Conn& conn) {
  auto [ec, n] =
      co_await conn.async_write_some(asio::buffer(std::string_view("data")), asio::as_tuple(asio::use_awaitable));
  co_return ReadOutcome{ec, n};
}

TEST(Reject, EndsTheStreamAtOnce) {
  asio::io_context io;
  auto reject = NewReject();
  const Metadata m = to(kV4, 80);
  // Dialling REJECT succeeds; the rejection only shows when the stream is used.
  auto conn = runFor(io, reject->DialContext(m));
  ASSERT_TRUE(conn && *conn);
  EXPECT_EQ((**conn)->Chains(), std::vector<std::string>{"REJECT"});
  const auto start = std::chrono::steady_clock::now();
  // The three dereferences go through the time-limit optional, the Result and the connection
  // pointer.
  auto read = runFor(io, readOnce(***conn));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto write = runFor(io, writeOnce(***conn));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->ec, asio::error::eof);

  auto packet = runFor(io, reject->ListenPacketContext(m));
  ASSERT_TRUE(packet && *packet);
  const std::uint8_t datagram[] = {1, 2};
  const PacketAddr target{kV4, {}, 53};
  auto written = runFor(io, (**packet)->writePacket(datagram, target));
  ASSERT_TRUE(written);
  // A false error code means success: datagrams are accepted without an error, while reading
  // reports the end.
  EXPECT_FALSE(*written);
  std::uint8_t buffer[8];
  auto got = runFor(io, (**packet)->readPacket(buffer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ec, asio::error::eof);
}

TEST(RejectDrop, HoldsTheConnectionOpen) {
  asio::io_context io;
  auto drop = NewRejectDrop();
  const Metadata m = to(kV4, 80);
  auto conn = runFor(io, drop->DialContext(m));
  ASSERT_TRUE(conn && *conn);
  auto& c = ***conn;
  EXPECT_EQ(c.Chains(), std::vector<std::string>{"REJECT-DROP"});

  // After a few seconds the read is still waiting, and what the client sends is taken.
  std::optional<ReadOutcome> read;
  asio::co_spawn(io, readOnce(c), [&](std::exception_ptr, ReadOutcome r) { read = r; });
  io.restart();
  io.run_for(2s);
  EXPECT_FALSE(read) << "REJECT-DROP ended the stream early";
  auto write = runFor(io, writeOnce(c), 1s);
  ASSERT_TRUE(write);
  EXPECT_FALSE(write->ec);
  EXPECT_EQ(write->n, 4u);
  c.close();
  io.restart();
  io.run_for(1s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ec, asio::error::operation_aborted);

  // Once the hold is over, the end of the stream.
  drop->setDropHold(300ms);
  auto shortHold = runFor(io, drop->DialContext(m));
  ASSERT_TRUE(shortHold && *shortHold);
  const auto start = std::chrono::steady_clock::now();
  auto ended = runFor(io, readOnce(***shortHold), 3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ec, asio::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  // Only the first read waits.
  auto next = runFor(io, readOnce(***shortHold), 1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ec, asio::error::eof);
}

TEST(RejectDrop, ReadCancellationIsHonoured) {
  asio::io_context io;
  auto drop = NewRejectDrop();
  const Metadata m = to(kV4, 80);
  auto conn = runFor(io, drop->DialContext(m));
  ASSERT_TRUE(conn && *conn);
  using namespace asio::experimental::awaitable_operators;
  auto bounded = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The || operator cancels the loser and waits for it to finish, so a read that ignored
    // cancellation would delay the result well past the 200 ms timer.
    auto outcome = co_await (readOnce(***conn) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index();
  };
  const auto start = std::chrono::steady_clock::now();
  auto winner = runFor(io, bounded(), 3s);
  ASSERT_TRUE(winner);
  // Index 1 is the timer, the second operand; 0 would mean the read ended first.
  EXPECT_EQ(*winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Builtins, NamesTypesAndBaseDefaults) {
  const auto proxies = BuiltinProxies();
  const std::vector<std::pair<std::string, AdapterType>> want{
      {"DIRECT", AdapterType::Direct},
      {"REJECT", AdapterType::Reject},
      {"REJECT-DROP", AdapterType::RejectDrop},
      {"COMPATIBLE", AdapterType::Compatible},
      {"PASS", AdapterType::Pass},
      {"PASS-RULE", AdapterType::PassRule},
  };
  ASSERT_EQ(proxies.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(proxies[i]->Name(), want[i].first);
    EXPECT_EQ(proxies[i]->Type(), want[i].second);
    EXPECT_FALSE(proxies[i]->SupportUOT());
    EXPECT_EQ(proxies[i]->Addr(), "");
    EXPECT_EQ(proxies[i]->Unwrap(Metadata{}, false), nullptr);
  }
  EXPECT_TRUE(proxies[0]->IsL3Protocol(Metadata{}));
  EXPECT_TRUE(proxies[3]->IsL3Protocol(Metadata{}));
  EXPECT_FALSE(proxies[1]->IsL3Protocol(Metadata{}));

  asio::io_context io;
  const Metadata m = to(kV4, 80);
  auto pass = runFor(io, proxies[4]->DialContext(m));
  ASSERT_TRUE(pass);
  ASSERT_FALSE(*pass);
  EXPECT_EQ(pass->error().message(), "no support");
  auto packet = runFor(io, proxies[5]->ListenPacketContext(m));
  ASSERT_TRUE(packet);
  ASSERT_FALSE(*packet);
  EXPECT_EQ(packet->error().message(), "no support");
}

}  // namespace
}  // namespace velmora::engine::outbound
