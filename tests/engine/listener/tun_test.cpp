// The TUN inbound's pure parts: hijack entries and the hijack test, the route set that
// keeps exclusions off the adapter without policy rules, and the packets the stacks write
// (checksums as a receiver verifies them, address rewriting against a full recompute).
#include <gtest/gtest.h>

#include "engine/listener/tun/device.h"
#include "engine/listener/tun/packet.h"
#include "engine/listener/tun/tun.h"

namespace velmora::engine::tun {
namespace {

// make_address throws on text that is no address, so a mistyped literal fails the test at once
// instead of comparing against an empty address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
// The parse result is dereferenced without a check, so the text must be a valid prefix; keep
// malformed input out of calls to this.
inbound::Prefix prefix(const char* text) { return *inbound::Prefix::parse(text); }

TEST(TunHijack, EntriesAndTheTest) {
  auto parsed = parseDNSHijack({"any:53", "tcp://any:53", "udp://1.1.1.1:5353", "[::]:53", "tls://any:853"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[0].address, ip("0.0.0.0"));
  EXPECT_EQ((*parsed)[0].port, 53);
  EXPECT_EQ((*parsed)[2].address, ip("1.1.1.1"));
  EXPECT_EQ((*parsed)[2].port, 5353);
  EXPECT_EQ((*parsed)[3].address, ip("::"));

  // In turn: an address without a port, "any" without a port, a host name where an address is
  // needed, and a scheme with nothing after it.
  for (const char* bad : {"1.1.1.1", "any", "example.test:53", "tcp://"}) {
    auto r = parseDNSHijack({bad});
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can only match at the very start, so a result of 0 means the message
    // begins with this prefix; anything else gives npos.
    EXPECT_EQ(r.error().message().rfind("parse dns-hijack url error: ", 0), 0u) << r.error().message();
  }

  // A concrete address must agree on both address and port: the right address on port 53 fails,
  // and so does the right port on 8.8.8.8.
  const std::vector<HijackEntry> exact = {{ip("1.1.1.1"), 5353}};
  EXPECT_TRUE(shouldHijack(exact, ip("1.1.1.1"), 5353));
  EXPECT_FALSE(shouldHijack(exact, ip("1.1.1.1"), 53));
  EXPECT_FALSE(shouldHijack(exact, ip("8.8.8.8"), 5353));
  // An unspecified address takes port 53 to any address, whatever port the entry names.
  const std::vector<HijackEntry> any = {{ip("0.0.0.0"), 853}};
  // The entry is written as IPv4, yet it also takes IPv6 destinations, so the unspecified address
  // is not tied to its own family.
  EXPECT_TRUE(shouldHijack(any, ip("203.0.113.5"), 53));
  EXPECT_TRUE(shouldHijack(any, ip("2001:db8::1"), 53));
  EXPECT_FALSE(shouldHijack(any, ip("203.0.113.5"), 443));
}

// Each case subtracts the excludes from the routes and probes the result with addresses that must
// still be routed and addresses that must not. The probes sit right at the edges of the
// exclusions, where an error of one address would show.
TEST(TunRoutes, ExclusionsAreCutOutOfTheRoutes) {
  struct Case {
    std::vector<const char*> routes;
    std::vector<const char*> excludes;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  };
  const Case cases[] = {
      {{"0.0.0.0/0"}, {}, {"1.2.3.4", "255.255.255.255", "0.0.0.1"}, {"::1"}},
      {{"0.0.0.0/0"},
       {"10.0.0.0/8", "192.168.1.7/32", "224.0.0.0/4"},
       {"9.255.255.255", "11.0.0.0", "192.168.1.6", "192.168.1.8", "223.255.255.255", "240.0.0.0"},
       {"10.1.2.3", "192.168.1.7", "224.0.0.1", "239.255.255.255"}},
      {{"198.18.0.0/16"}, {"198.18.0.0/30"}, {"198.18.0.4", "198.18.255.255"}, {"198.18.0.2", "198.19.0.0"}},
      {{"10.0.0.0/8"}, {"0.0.0.0/1"}, {}, {"10.0.0.1"}},
      {{"::/0"}, {"fd00::/8"}, {"2001:db8::1", "fe80::1"}, {"fd12::1", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::vector<inbound::Prefix> routes, excludes;
    for (auto* r : c.routes) routes.push_back(prefix(r));
    for (auto* e : c.excludes) excludes.push_back(prefix(e));
    const auto out = subtractPrefixes(routes, excludes);
    for (const auto& p : out) EXPECT_GT(p.bits, 0) << "a whole-space route would collide with the default route";
    for (auto* a : c.inside) EXPECT_TRUE(inbound::anyContains(out, ip(a))) << a;
    for (auto* a : c.outside) EXPECT_FALSE(inbound::anyContains(out, ip(a))) << a;
    // No two parts overlap: the kernel would refuse the second as a duplicate otherwise.
    for (std::size_t i = 0; i < out.size(); ++i)
      for (std::size_t j = i + 1; j < out.size(); ++j)
        EXPECT_FALSE(out[i].contains(out[j].base) || out[j].contains(out[i].base));
  }
}

// A provider's set of thousands of ranges, some inside others: cut out exactly, and the
// parts still disjoint.
TEST(TunRoutes, ManyNestedExclusions) {
  std::vector<inbound::Prefix> excludes;
  // The fixed seed gives the same exclusions and probes on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The arithmetic is on unsigned 32-bit values, where overflow wraps by definition; a signed type
  // would make it undefined.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 5000; ++i) {
    const int bits = 12 + static_cast<int>(next() % 21);  // /12 to /32
    // The mask of the host part: a /12 leaves 20 bits, so it is 0xfffff, and a /32 leaves none, so
    // it is 0.
    const std::uint32_t hostBits = bits == 32 ? 0 : (1u << (32 - bits)) - 1;
    // Clearing the host bits makes the base the first address of the range. The check of first and
    // last addresses further down relies on that when it ORs the host mask back in.
    excludes.push_back({asio::ip::address_v4(next() & ~hostBits), bits});
  }
  auto out = subtractPrefixes({prefix("0.0.0.0/0")}, excludes);
  // Two prefixes are either disjoint or one holds the other. Once they are sorted by base, a part
  // that held a later one would also hold the base of its direct successor, so comparing
  // neighbours is enough and the quadratic check of the test above is avoided.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.base < y.base; });
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_FALSE(out[i - 1].contains(out[i].base));
  // Disjoint and sorted: the one part that may hold an address starts at or before it.
  auto routed = [&](const asio::ip::address& a) {
    // upper_bound finds the first part that starts after the address, so the candidate is the one
    // before it. When the result is begin(), no part starts early enough, and std::prev must not
    // be called.
    auto it = std::upper_bound(out.begin(), out.end(), a, [](const auto& v, const auto& p) { return v < p.base; });
    return it != out.begin() && std::prev(it)->contains(a);
  };
  // Checks both ends of each exclusion, since a cut that is one address short would leak there and
  // random probes would hardly hit it.
  for (const auto& e : excludes) {
    const std::uint32_t first = e.base.to_v4().to_uint(), last = first | (e.bits == 32 ? 0 : (1u << (32 - e.bits)) - 1);
    EXPECT_FALSE(routed(asio::ip::address_v4(first)));
    EXPECT_FALSE(routed(asio::ip::address_v4(last)));
  }
  // Compares the routed set with a plain scan over the exclusions: an address is routed exactly
  // when no exclusion holds it. This also catches space that was cut away by mistake.
  for (int i = 0; i < 5000; ++i) {
    const asio::ip::address a = asio::ip::address_v4(next());
    EXPECT_EQ(routed(a), !inbound::anyContains(excludes, a)) << a.to_string();
  }
}

// The sum over a header with its checksum in place, folded: 0xffff when it verifies.
std::uint16_t verify(std::span<const std::uint8_t> bytes, std::uint32_t start = 0) {
  // checksumFold returns the complemented sum, the form stored in a header, so the ~ undoes that.
  // The cast is needed because ~ works on an int and would leave the upper bits set.
  return static_cast<std::uint16_t>(~checksumFold(checksumAdd(bytes, start)));
}

TEST(TunPackets, UdpAnswersCarryValidChecksums) {
  // With an odd length the last byte has no partner in its 16-bit word, so the checksum has to pad
  // it with a zero byte.
  const std::vector<std::uint8_t> payload = {'d', 'n', 's', 0, 1, 2, 3};  // odd length
  for (auto [src, dst] : {std::pair{"198.18.0.2", "198.18.0.1"}, std::pair{"2001:db8::53", "fdfe:dcba:9876::1"}}) {
    std::vector<std::uint8_t> packet;
    ASSERT_TRUE(buildUdpPacket(packet, ip(src), 53, ip(dst), 40000, payload));
    auto view = parsePacket(packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->protocol, kProtoUDP);
    EXPECT_EQ(view->src, ip(src));
    EXPECT_EQ(view->dst, ip(dst));
    EXPECT_EQ(view->srcPort, 53);
    EXPECT_EQ(view->dstPort, 40000);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + static_cast<long>(view->payloadOffset), packet.end()),
              payload);
    // Only IPv4 has a checksum of its own in the IP header; for IPv6 the UDP checksum below is the
    // only one to verify.
    if (view->version == 4) {
      EXPECT_EQ(verify(std::span(packet).first(20)), 0xffff);
    }
    const auto udp = std::span(packet).subspan(view->transportOffset);
    // The pseudo-header takes the UDP length, header included: 8 + 7 = 15 bytes here. Starting
    // from its sum binds the checksum to the addresses as well.
    EXPECT_EQ(verify(udp, pseudoHeaderSum(view->src, view->dst, kProtoUDP, udp.size())), 0xffff);
  }
  // Source and destination of different families cannot share one IP header, so the build must
  // refuse them.
  std::vector<std::uint8_t> mixed;
  EXPECT_FALSE(buildUdpPacket(mixed, ip("1.1.1.1"), 53, ip("::1"), 1, payload));
}

// A TCP SYN with correct checksums, from `src` to `dst`.
std::vector<std::uint8_t> syn(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  const bool v4 = ip(src).is_v4();
  const std::size_t header = v4 ? 20 : 40;
  // The 24 bytes after the IP header are a 20-byte TCP header and a 4-byte MSS option. Starting
  // from zeros matters, because the checksum fields must be zero while the sums are taken.
  std::vector<std::uint8_t> p(header + 24, 0);
  // Writes the high byte first, as network byte order requires.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto putAddr = [&](std::size_t at, const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), p.begin() + static_cast<long>(at));
    } else {
      auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), p.begin() + static_cast<long>(at));
    }
  };
  if (v4) {
    // Version 4 in the high nibble and a header of 5 words of 4 bytes, 20 in all, in the low one.
    p[0] = 0x45;
    put16(2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = kProtoTCP;
    putAddr(12, ip(src));
    putAddr(16, ip(dst));
    // Comes after all other header fields are set, since the sum covers them, and while bytes 10
    // and 11 are still zero.
    put16(10, checksumFold(checksumAdd(std::span(p).first(20))));
  } else {
    p[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, whereas the IPv4 total length above includes
    // its own and comes to 44.
    put16(4, 24);
    p[6] = kProtoTCP;
    p[7] = 64;
    putAddr(8, ip(src));
    putAddr(24, ip(dst));
  }
  std::uint8_t* t = p.data() + header;
  put16(header, sport);
  put16(header + 2, dport);
  t[4] = 0x12, t[5] = 0x34, t[6] = 0x56, t[7] = 0x78;  // sequence
  t[12] = 6 << 4;                                      // 24-byte header
  t[13] = 0x02;                                        // SYN
  put16(header + 14, 64240);
  t[20] = 2, t[21] = 4, t[22] = 0x05, t[23] = 0xb4;  // MSS 1460
  const auto tcp = std::span(p).subspan(header);
  // Must stay the last write to the segment: the sum covers the ports, flags and options set
  // above. The checksum field itself is still zero at this point.
  put16(header + 16, checksumFold(checksumAdd(tcp, pseudoHeaderSum(ip(src), ip(dst), kProtoTCP, tcp.size()))));
  return p;
}

TEST(TunPackets, RewrittenSegmentsMatchAFullRecompute) {
  struct Case {
    const char *src, *dst, *newSrc, *newDst;
    std::uint16_t sport, dport, newSport, newDport;
  };
  // The second case uses extreme values, such as port 65535 turning into 0 and 1 into 65535, which
  // push the carries of the one's-complement sum.
  const Case cases[] = {
      {"198.18.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", 41000, 443, 1024, 39999},
      {"198.18.0.1", "198.18.0.2", "255.255.255.254", "0.0.0.1", 65535, 1, 0, 65535},
      {"fdfe:dcba:9876::1", "2001:db8::7", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", 50000, 80, 2000, 33333},
  };
  for (const auto& c : cases) {
    auto packet = syn(c.src, c.sport, c.dst, c.dport);
    auto view = parsePacket(packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tcpFlags, 0x02);
    rewriteTcp(packet, *view, ip(c.newSrc), c.newSport, ip(c.newDst), c.newDport);
    // Everything syn() writes apart from addresses, ports and checksums is constant, so a correct
    // rewrite equals a fresh packet byte for byte. A checksum that is off, or any other byte
    // touched, fails here.
    EXPECT_EQ(packet, syn(c.newSrc, c.newSport, c.newDst, c.newDport)) << c.src << " -> " << c.newSrc;
  }
}

TEST(TunPackets, EchoRepliesAndMalformedInput) {
  // An IPv4 echo request of 8 bytes of ICMP header plus 4 of data.
  std::vector<std::uint8_t> ping = {0x45, 0, 0,   32, 0, 0, 0x40, 0, 64, kProtoICMP, 0, 0, 198, 18,  0,   1,
                                    203,  0, 113, 7,  8, 0, 0,    0, 0,  1,          0, 1, 'p', 'i', 'n', 'g'};
  // Taken while bytes 10 and 11 are zero. The ICMP sum two lines down works the same way over the
  // rest of the packet, without a pseudo-header.
  const std::uint16_t ipSum = checksumFold(checksumAdd(std::span(ping).first(20)));
  ping[10] = static_cast<std::uint8_t>(ipSum >> 8), ping[11] = static_cast<std::uint8_t>(ipSum);
  const std::uint16_t icmpSum = checksumFold(checksumAdd(std::span(ping).subspan(20)));
  ping[22] = static_cast<std::uint8_t>(icmpSum >> 8), ping[23] = static_cast<std::uint8_t>(icmpSum);
  auto view = parsePacket(ping);
  ASSERT_TRUE(view);
  // The reply is made in place: the same buffer goes from request (type 8) to reply (type 0) with
  // its addresses swapped, so `view` describes the old packet from here on.
  ASSERT_TRUE(makeEchoReply(ping, *view));
  EXPECT_EQ(ping[20], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(ping.begin() + 12, ping.begin() + 16),
            (std::vector<std::uint8_t>{203, 0, 113, 7}));
  EXPECT_EQ(verify(std::span(ping).first(20)), 0xffff);
  EXPECT_EQ(verify(std::span(ping).subspan(20)), 0xffff);
  EXPECT_FALSE(makeEchoReply(ping, *parsePacket(ping)));  // a reply is not answered

  // The same over IPv6, its checksum over the pseudo-header.
  const auto from = ip("fdfe:dcba:9876::1").to_v6().to_bytes(), to = ip("2001:db8::7").to_v6().to_bytes();
  // The payload length is 12: 8 bytes of ICMPv6 header plus the 4 of data.
  std::vector<std::uint8_t> ping6 = {0x60, 0, 0, 0, 0, 12, kProtoICMPv6, 64};
  ping6.insert(ping6.end(), from.begin(), from.end());
  ping6.insert(ping6.end(), to.begin(), to.end());
  ping6.insert(ping6.end(), {128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'});
  const std::uint16_t sum6 = checksumFold(checksumAdd(
      std::span(ping6).subspan(40), pseudoHeaderSum(ip("fdfe:dcba:9876::1"), ip("2001:db8::7"), kProtoICMPv6, 12)));
  ping6[42] = static_cast<std::uint8_t>(sum6 >> 8), ping6[43] = static_cast<std::uint8_t>(sum6);
  auto view6 = parsePacket(ping6);
  ASSERT_TRUE(view6);
  ASSERT_TRUE(makeEchoReply(ping6, *view6));
  auto reply6 = parsePacket(ping6);
  ASSERT_TRUE(reply6);
  EXPECT_EQ(ping6[40], 129);
  EXPECT_EQ(reply6->src, ip("2001:db8::7"));
  EXPECT_EQ(reply6->dst, ip("fdfe:dcba:9876::1"));
  // Swapping the two addresses leaves the pseudo-header sum unchanged, because addition does not
  // depend on order. The change of type from 128 to 129 does alter the sum, so an old checksum
  // left in place would fail here.
  EXPECT_EQ(verify(std::span(ping6).subspan(40), pseudoHeaderSum(reply6->src, reply6->dst, kProtoICMPv6, 12)), 0xffff);
  EXPECT_FALSE(makeEchoReply(ping6, *reply6));

  auto packet = syn("198.18.0.1", 1, "203.0.113.7", 2);
  // One byte short of the smallest IPv4 header.
  EXPECT_FALSE(parsePacket(std::span(packet).first(19)));
  packet[0] = 0x46;  // header longer than the packet allows
  // 0x46 claims a header of 6 × 4 = 24 bytes while the total length now says 22. The buffer still
  // holds 44 bytes, so the refusal has to come from the length field and not from the buffer size.
  packet[3] = 22;
  EXPECT_FALSE(parsePacket(packet));
  // Version 5 is neither IPv4 nor IPv6, and four bytes are too few for either header.
  EXPECT_FALSE(parsePacket(std::vector<std::uint8_t>{0x50, 0, 0, 0}));
}

}  // namespace
}  // namespace velmora::engine::tun
