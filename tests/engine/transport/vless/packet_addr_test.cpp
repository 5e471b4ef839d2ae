// packet-addr UDP on the wire, with the test playing the node: the reserved destination,
// the per-datagram address layout both ways, name resolution, malformed datagrams.
#include <gtest/gtest.h>

#include "engine/constant/metadata.h"
#include "tools/nodes/tls/support.h"
#include "engine/transport/vless/vless.h"

namespace velmora::test {
namespace {

using namespace engine;

// Checks the packet-addr encoding byte by byte, with a hand-written node on one side and the real
// packet connection on the other. The node reads one request with its first datagram and answers
// with prepared bytes; the client then tries reads, writes and name resolution and leaves the
// results in locals. Both are coroutines on one io_context, so no locking is needed, and the
// checks come after run_for has returned. A second test calls the address parser directly. This
// helper spares the byte lists a cast for each element.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(PacketAddr, DatagramsCarryTheirAddressesBothWays) {
  auto id = vless::userId("example");
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::uint8_t> seen;
  // Built here: GCC 12 miscompiles initializer lists inside coroutines.
  const auto answer = bytes({0, 0, 0, 10, 1, 198, 51, 100, 7, 0x14, 0xe9, 'x', 'y', 'z', 0, 4, 7, 1, 2, 3});
  const auto abc = bytes({'a', 'b', 'c'});
  const auto one = bytes({1});
  // The coroutines reach the locals through the closure, so both closures are named variables that
  // outlive run_for; a temporary one would be gone after the first suspension.
  auto node = [&]() -> asio::awaitable<void> {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    // 48 bytes of request header, of which 25 are the reserved host name, and 12 of datagram:
    // length 2, address type 1, IPv4 address 4, port 2, payload 3.
    std::vector<std::uint8_t> buf(1 + 16 + 1 + 1 + 2 + 1 + 1 + 25 + 2 + 1 + 4 + 2 + 3);
    co_await asio::async_read(s, asio::buffer(buf), kTuple);
    seen = buf;
    // Answer: response header, a good datagram from 198.51.100.7:5353, then garbage.
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
    char hold[1];
    // Keeps the node's socket open until the client closes, so the client's reads are not cut
    // short by the node leaving.
    co_await s.async_read_some(asio::buffer(hold), kTuple);
  };
  std::string got;
  PacketAddr from;
  error_code badEc, resolveEc, noResolverEc, namedEc;
  Metadata m;
  auto client = [&]() -> asio::awaitable<void> {
    auto pc = vless::makePacketAddrPacketConn(co_await dialTcp(acc.local_endpoint().port()), id, "");
    PacketAddr to{asio::ip::make_address("192.0.2.1"), "", 53};
    co_await (*pc)->writePacket(abc, to);
    std::vector<std::uint8_t> buf(64);
    auto r = co_await (*pc)->readPacket(buf);
    got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    from = r.from;
    // The second frame has a valid length, 4, but its address type is 7, which is neither IPv4 (1)
    // nor IPv6 (2).
    badEc = (co_await (*pc)->readPacket(buf)).ec;
    // Names never reach the wire: without a resolver they fail to write.
    PacketAddr named;
    named.host = "example.com";
    named.port = 53;
    namedEc = co_await (*pc)->writePacket(one, named);
    m.Host = "example.com";
    noResolverEc = co_await (*pc)->ResolveUDP(m);
    // The node accepts one connection only. This second one is completed by the listening queue,
    // which is enough since nothing is sent on it.
    auto stream = co_await dialTcp(acc.local_endpoint().port());
    auto withResolver = vless::packetAddrOverStream(std::move(stream),
                                                    [](std::string host) -> asio::awaitable<Result<asio::ip::address>> {
                                                      if (host == "example.com")
                                                        co_return asio::ip::make_address("203.0.113.9");
                                                      co_return fail("no such host");
                                                    });
    resolveEc = co_await withResolver->ResolveUDP(m);
    (*pc)->close();
    withResolver->close();
    acc.close();
  };
  asio::co_spawn(io, node(), asio::detached);
  asio::co_spawn(io, client(), asio::detached);
  // Returns early once both coroutines are done; the limit turns a hang into failed checks.
  io.run_for(std::chrono::seconds(10));

  auto expect = bytes({0});
  expect.insert(expect.end(), id.begin(), id.end());
  std::string host(vless::kPacketAddrHost);
  // No addons, command 2, port 0x01bb = 443, then a name with its length.
  auto tail = bytes({0, 2, 0x01, 0xbb, 2, static_cast<int>(host.size())});
  expect.insert(expect.end(), tail.begin(), tail.end());
  expect.insert(expect.end(), host.begin(), host.end());
  // The length covers the address as well as the payload: 1 + 4 + 2 + 3 = 10.
  auto dgram = bytes({0, 10, 1, 192, 0, 2, 1, 0, 53, 'a', 'b', 'c'});
  expect.insert(expect.end(), dgram.begin(), dgram.end());
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(from.ip.to_string(), "198.51.100.7");
  EXPECT_EQ(from.port, 5353);
  EXPECT_EQ(badEc, asio::error::invalid_argument);
  EXPECT_EQ(namedEc, asio::error::address_family_not_supported);
  EXPECT_EQ(noResolverEc, asio::error::host_not_found);
  EXPECT_FALSE(resolveEc);
  EXPECT_EQ(m.DstIP.to_string(), "203.0.113.9");
}

// On success the result is the offset where the payload starts: 1 + 4 + 2 = 7 for IPv4 and 1 + 16
// + 2 = 19 for IPv6, where the trailing 9 is payload. The failing rows are a port cut to one byte,
// an unknown type and empty input.
TEST(PacketAddr, ParserBounds) {
  PacketAddr a;
  struct Case {
    std::vector<std::uint8_t> in;
    bool ok;
    std::size_t offset;
  } cases[] = {
      {bytes({1, 1, 2, 3, 4, 0, 80}), true, 7},
      {bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187, 9}), true, 19},
      {bytes({1, 1, 2, 3, 4, 0}), false, 0},
      {bytes({3, 1, 2, 3, 4, 0, 80}), false, 0},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    auto r = vless::parsePacketAddr(c.in, a);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.offset);
    }
  }
}

}  // namespace
}  // namespace velmora::test
