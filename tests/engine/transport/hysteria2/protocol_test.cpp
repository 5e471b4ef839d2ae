/*
 * Checks the wire formats and the UDP send batch against literal bytes, round trips and loopback
 * sockets. Stream header parsers answer in two levels: the outer result is empty for invalid
 * bytes, the inner one while the header is still incomplete. Fragments go through the whole chain
 * of fragmentUdpMessage, parseUdpMessage and Defragmenter::feed. Defragmenter and UdpBatch keep
 * state between calls, so the order of the calls in their tests matters.
 */
#include "engine/transport/hysteria2/protocol.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/transport/hysteria2/udp_batch.h"

namespace velmora::engine::hysteria2 {
namespace {

// Spaces are skipped only between pairs, so each group needs an even number of digits: "0a 31"
// gives 0x0a, 0x31.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The span lets a test cut prefixes without copying; the vector must outlive it.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }

TEST(Hysteria2Protocol, EncodesTheWorkedExamples) {
  // 44 01 is the two-byte varint for 0x401, 0f the address length (15), and the last 00 the
  // padding length.
  EXPECT_EQ(encodeTcpRequest("example.com:443", 0), hex("44 01 0f 6578616d706c652e636f6d3a343433 00"));
  EXPECT_EQ(encodeTcpResponse(true, "", 0), hex("00 00 00"));
  UdpMessage m;
  m.sessionId = 1;
  m.address = "1.1.1.1:53";
  m.payload = {0xab, 0xcd};
  // Session id (4 bytes), packet id (2), fragment id, fragment count, then address length 0a and
  // the address. The payload has no length of its own and runs to the end of the datagram.
  EXPECT_EQ(encodeUdpMessage(m), hex("00000001 0000 00 01 0a 312e312e312e313a3533 abcd"));

  Salamander s("example-psk");
  const auto salt = hex("0001020304050607");
  std::vector<std::uint8_t> wire;
  // Passing the salt in makes the output reproducible: 8 salt bytes, then the 10 masked ones.
  s.obfuscate(hex("c00000000168656c6c6f"), std::span<const std::uint8_t, 8>(salt.data(), 8), wire);
  EXPECT_EQ(wire, hex("0001020304050607 6dce5ad873b6bf5f84fc"));
  std::vector<std::uint8_t> plain;
  ASSERT_TRUE(s.deobfuscate(wire, plain));
  EXPECT_EQ(plain, hex("c00000000168656c6c6f"));
  EXPECT_FALSE(s.deobfuscate(hex("0001020304050607"), plain)) << "salt only";
  Salamander wrong("other-psk");
  // A wrong key still reports success, because this layer authenticates nothing; only the
  // resulting bytes differ.
  ASSERT_TRUE(wrong.deobfuscate(wire, plain));
  EXPECT_NE(plain, hex("c00000000168656c6c6f"));

  // A packet of many mask blocks, in place as the packet paths do it: the mask repeats
  // every 32 bytes (its first bytes are those of the short vector above), and the
  // in-place and copying forms undo each other.
  const auto shortMask = [&] {
    // XOR of masked and plain bytes gives back the mask, so its first byte is 0x6d ^ 0xc0 = 0xad.
    std::vector<std::uint8_t> m(10);
    const auto in = hex("c00000000168656c6c6f");
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = wire[8 + i] ^ in[i];
    return m;
  }();
  // Masking zeros leaves the mask itself in the output, which makes its period directly visible.
  std::vector<std::uint8_t> zeros(1000 + 8, 0);
  std::memcpy(zeros.data(), salt.data(), 8);
  std::vector<std::uint8_t> masked;
  s.obfuscate(std::span<const std::uint8_t>(zeros).subspan(8), std::span<const std::uint8_t, 8>(salt.data(), 8),
              masked);
  ASSERT_EQ(masked.size(), zeros.size());
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(masked[8 + i], masked[8 + i % 32]) << i;
  EXPECT_TRUE(std::equal(shortMask.begin(), shortMask.end(), masked.begin() + 8));
  // The first 8 bytes are room for the salt. A body of 1001 bytes is 31 whole mask blocks and 9
  // bytes over, so the partial last block is covered too.
  std::vector<std::uint8_t> packet(8 + 1001);
  for (std::size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31);
  const std::vector<std::uint8_t> original(packet.begin() + 8, packet.end());
  s.obfuscateInPlace(packet);
  EXPECT_FALSE(std::equal(original.begin(), original.end(), packet.begin() + 8));
  ASSERT_TRUE(s.deobfuscate(packet, plain));
  EXPECT_EQ(plain, original);
  auto body = s.deobfuscateInPlace(packet);
  EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), original);
  std::vector<std::uint8_t> saltOnly(8);
  // An empty span is this form's refusal, where the copying form returns false.
  EXPECT_TRUE(s.deobfuscateInPlace(saltOnly).empty());
}

TEST(Hysteria2Protocol, VarintsRoundTripAtEveryWidth) {
  // Values on both sides of each width change: 63 fits one byte, 64 needs two, 16384 four and 2^30
  // eight. 2^62 - 1 is the largest a varint can hold.
  for (std::uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::vector<std::uint8_t> out;
    appendVarint(out, v);
    EXPECT_EQ(out.size(), varintSize(v));
    std::size_t pos = 0;
    EXPECT_EQ(readVarint(out, pos), v);
    EXPECT_EQ(pos, out.size());
    std::size_t cut = 0;
    EXPECT_FALSE(readVarint(std::span(out).first(out.size() - 1), cut)) << v;
  }
}

TEST(Hysteria2Protocol, StreamHeadersParseIncrementallyAndRejectGarbage) {
  auto req = encodeTcpRequest("[2001:db8::1]:443", 300);
  req.push_back('X');  // payload after the header
  // Stops one byte short of the full header, so cuts inside the 300 bytes of padding must also ask
  // for more.
  for (std::size_t n = 0; n < req.size() - 1; ++n) {
    auto partial = parseTcpRequest(bytes(req).first(n));
    ASSERT_TRUE(partial) << n;
    EXPECT_FALSE(*partial) << n;
  }
  auto full = parseTcpRequest(req);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->address, "[2001:db8::1]:443");
  // The padding counts as consumed, so the offset lands exactly on the 'X' where the payload
  // starts.
  EXPECT_EQ((*full)->consumed, req.size() - 1);

  auto resp = parseTcpResponse(encodeTcpResponse(false, "connect: refused", 10));
  ASSERT_TRUE(resp && *resp);
  EXPECT_FALSE((*resp)->ok);
  EXPECT_EQ((*resp)->message, "connect: refused");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool request;
  };
  // Excessive lengths must be refused from the length field alone, without waiting for the bytes:
  // 80 00 10 00 is the four-byte varint for 4096.
  const Case bad[] = {
      {"wrong request id", hex("40 01 03 613a31 00"), true},  {"empty address", hex("44 01 00 00"), true},
      {"address over limit", hex("44 01 80 00 10 00"), true}, {"status 2", hex("02 00 00"), false},
      {"message over limit", hex("00 80 10 00 00"), false},   {"padding over limit", hex("00 00 80 10 00 00"), false},
  };
  for (const auto& c : bad) {
    const bool ok = c.request ? parseTcpRequest(c.data).has_value() : parseTcpResponse(c.data).has_value();
    EXPECT_FALSE(ok) << c.name;
  }
}

TEST(Hysteria2Protocol, UdpMessagesRejectBrokenHeaders) {
  // Fragment ids count from zero, so with a count of 2 the id 2 is already out of range.
  const std::pair<const char*, std::string_view> bad[] = {
      {"short", "00000001 0000 00"},
      {"zero fragments", "00000001 0000 00 00 01 61"},
      {"fragment id beyond count", "00000001 0000 02 02 03 613a31"},
      {"address past the end", "00000001 0000 00 01 0a 3132"},
      {"empty address", "00000001 0000 00 01 00 abcd"},
  };
  for (const auto& [name, data] : bad) EXPECT_FALSE(parseUdpMessage(hex(data))) << name;
}

TEST(Hysteria2Protocol, FragmentsReassembleInAnyOrderAndNewPacketsSupersede) {
  UdpMessage m;
  m.sessionId = 7;
  m.packetId = 9;
  m.address = "127.0.0.1:9999";
  for (int i = 0; i < 5000; ++i) m.payload.push_back(static_cast<std::uint8_t>(i * 31));
  // The header takes 23 bytes here (8 fixed, 1 for the address length, 14 of address), leaving
  // 1177 per fragment; 5000 bytes therefore need five.
  auto frags = fragmentUdpMessage(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 5u);
  for (const auto& f : *frags) EXPECT_LE(f.size(), 1200u);

  Defragmenter d;
  std::optional<UdpMessage> out;
  // If the second 0 were counted as new, the packet would seem complete after the fifth feed, and
  // the check before the last one would fail.
  for (int i : {3, 0, 4, 0, 1, 2}) {  // out of order, with a duplicate
    EXPECT_FALSE(out);
    out = d.feed(*parseUdpMessage((*frags)[static_cast<std::size_t>(i)]));
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload, m.payload);
  EXPECT_EQ(out->address, m.address);

  // A packet that lost a fragment is dropped once the next packet begins.
  UdpMessage next = m;
  next.packetId = 10;
  auto frags2 = fragmentUdpMessage(next, 1200);
  EXPECT_FALSE(d.feed(*parseUdpMessage((*frags)[0])));
  for (std::size_t i = 0; i < frags2->size(); ++i) {
    auto r = d.feed(*parseUdpMessage((*frags2)[i]));
    EXPECT_EQ(r.has_value(), i + 1 == frags2->size());
  }
  EXPECT_FALSE(fragmentUdpMessage(m, 20)) << "no room for payload";
  // At 1177 bytes each this needs 340 fragments, more than the one-byte count can express.
  m.payload.resize(400 * 1000);
  EXPECT_FALSE(fragmentUdpMessage(m, 1200)) << "over 255 fragments";
}

// Packets written in place into a batch arrive as the same datagrams, in order, whether
// the kernel segments the run or it goes out one by one; a short packet ends a run and a
// longer one cannot join it.
TEST(Hysteria2UdpBatch, RunsArriveAsTheirPackets) {
  boost::asio::io_context io;
  namespace ip = boost::asio::ip;
  ip::udp::socket rx(io, {ip::address_v4::loopback(), 0}), tx(io, {ip::address_v4::loopback(), 0});
  // Non-blocking, so a lost datagram fails the test after about a second of retries instead of
  // hanging it.
  rx.non_blocking(true);
  UdpBatch batch;
  // A refused reserve returns a span of another size, and nothing is committed then.
  auto put = [&](std::size_t size, std::uint8_t fill) {
    auto room = batch.reserve(size);
    if (room.size() != size) return false;
    std::memset(room.data(), fill, size);
    batch.commit(size);
    return true;
  };
  ASSERT_TRUE(put(1000, 1));
  ASSERT_TRUE(put(1000, 2));
  // The first packet fixed the segment size at 1000. Fill 9 marks refused packets, which must not
  // show up at the receiver.
  EXPECT_FALSE(put(1001, 9)) << "longer than the run's segment";
  ASSERT_TRUE(put(300, 3));
  EXPECT_FALSE(put(300, 9)) << "after the short packet that ended the run";
  ASSERT_FALSE(batch.send(tx, rx.local_endpoint()));
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(put(16000, 4));
  // Four packets make 64000 bytes; a fifth would bring 80000, beyond what one UDP send can hold.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(16000, static_cast<std::uint8_t>(5 + i)));
  EXPECT_FALSE(put(16000, 9)) << "past the most one send carries";
  ASSERT_FALSE(batch.send(tx, rx.local_endpoint()));

  const std::vector<std::pair<std::size_t, std::uint8_t>> want = {{1000, 1},  {1000, 2},  {300, 3},  {16000, 4},
                                                                  {16000, 5}, {16000, 6}, {16000, 7}};
  // Large enough that packets wrongly merged into one datagram show up as a wrong size rather than
  // being truncated.
  std::vector<std::uint8_t> buf(65536);
  for (const auto& [size, fill] : want) {
    ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = 0;
    for (int spin = 0; spin < 1000; ++spin) {
      n = rx.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec != boost::asio::error::would_block) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(n, size);
    EXPECT_TRUE(
        std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [&](auto b) { return b == fill; }));
  }
}

}  // namespace
}  // namespace velmora::engine::hysteria2
