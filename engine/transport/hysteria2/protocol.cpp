/*
 * Encodes and parses the Hysteria 2 messages carried over QUIC, and masks whole packets with
 * Salamander. Stream headers and UDP messages share the same building blocks: variable-length
 * integers and length-prefixed fields, read through a position that moves forward as each piece is
 * taken. Stream parsers can ask for more input, whereas a UDP message arrives in one datagram and
 * a short one is an error. An oversized UDP packet is cut up by fragmentUdpMessage and put
 * together again by Defragmenter, which alone here keeps state between calls.
 */
#include "engine/transport/hysteria2/protocol.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace velmora::engine::hysteria2 {

namespace {

// The static local makes initialisation run once even when several threads arrive together. Code
// that draws random bytes goes through here first.
void ensureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

void appendBytes(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Equal bounds make randomPadding return exactly the length just written; any other length would
// put the peer out of step with the stream.
void appendPadding(std::vector<std::uint8_t>& out, std::size_t length) {
  appendVarint(out, length);
  appendBytes(out, randomPadding(length, length));
}

// Reads a length-prefixed field. nullopt: more input needed; unexpected: over the limit.
Result<std::optional<std::string_view>> readField(std::span<const std::uint8_t> in, std::size_t& pos, std::size_t limit,
                                                  std::string_view what) {
  // The limit is tested before the available bytes, so an oversized length fails at once instead
  // of asking for input without end. Subtracting pos, rather than adding the length to it, keeps
  // the comparison from overflowing. The returned view points into in, so callers copy what they
  // keep.
  auto length = readVarint(in, pos);
  if (!length) return std::optional<std::string_view>{};
  if (*length > limit) return failf("{} length {} exceeds {}", what, *length, limit);
  if (in.size() - pos < *length) return std::optional<std::string_view>{};
  std::string_view field(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(*length));
  pos += static_cast<std::size_t>(*length);
  return std::optional<std::string_view>{field};
}

}  // namespace

std::size_t varintSize(std::uint64_t value) {
  if (value < (1ull << 6)) return 1;
  if (value < (1ull << 14)) return 2;
  if (value < (1ull << 30)) return 4;
  return 8;
}

// Big-endian, with the top two bits of the first byte giving the size. For example 0x401 is 1025,
// which needs 2 bytes and becomes 0x44 0x01. The value must stay below 2^62, or the prefix would
// overwrite its top bits.
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t size = varintSize(value);
  const std::uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    if (i == 0) byte |= prefix;
    out.push_back(byte);
  }
}

// Reverses appendVarint: 0x44 has top bits 01, so the size is 2, and the value is 0x04 * 256 +
// 0x01 = 0x401. A short input leaves pos where it was, and an encoding longer than necessary is
// accepted.
std::optional<std::uint64_t> readVarint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::size_t size = std::size_t{1} << (in[pos] >> 6);
  if (in.size() - pos < size) return std::nullopt;
  std::uint64_t value = in[pos] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) value = (value << 8) | in[pos + i];
  pos += size;
  return value;
}

std::vector<std::uint8_t> encodeTcpRequest(std::string_view address, std::size_t paddingLength) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + address.size() + paddingLength);
  appendVarint(out, kTcpRequestId);
  appendVarint(out, address.size());
  appendBytes(out, address);
  appendPadding(out, paddingLength);
  return out;
}

// Unlike the request, this has no type id: it opens with one plain status byte, 0 for success, not
// a varint.
std::vector<std::uint8_t> encodeTcpResponse(bool ok, std::string_view message, std::size_t paddingLength) {
  std::vector<std::uint8_t> out;
  out.push_back(ok ? 0x00 : 0x01);
  appendVarint(out, message.size());
  appendBytes(out, message);
  appendPadding(out, paddingLength);
  return out;
}

// Keeps nothing between calls: after an empty optional, the caller must pass the same bytes again
// from the start, with more appended. consumed covers the padding too, so the payload begins right
// at that offset.
Result<std::optional<TcpRequest>> parseTcpRequest(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto id = readVarint(in, pos);
  if (!id) return std::optional<TcpRequest>{};
  if (*id != kTcpRequestId) return failf("unexpected stream request type {:#x}", *id);
  auto address = readField(in, pos, kMaxAddressLength, "address");
  if (!address) return std::unexpected(address.error());
  if (!*address) return std::optional<TcpRequest>{};
  if ((*address)->empty()) return fail("empty address");
  auto padding = readField(in, pos, kMaxPaddingLength, "padding");
  if (!padding) return std::unexpected(padding.error());
  if (!*padding) return std::optional<TcpRequest>{};
  return std::optional<TcpRequest>{TcpRequest{std::string(**address), pos}};
}

Result<std::optional<TcpResponse>> parseTcpResponse(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::optional<TcpResponse>{};
  // Known from the first byte alone, so a bad status fails without waiting for the message.
  if (in[0] > 1) return failf("unexpected stream response status {}", in[0]);
  std::size_t pos = 1;
  auto message = readField(in, pos, kMaxMessageLength, "message");
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::optional<TcpResponse>{};
  auto padding = readField(in, pos, kMaxPaddingLength, "padding");
  if (!padding) return std::unexpected(padding.error());
  if (!*padding) return std::optional<TcpResponse>{};
  return std::optional<TcpResponse>{TcpResponse{in[0] == 0, std::string(**message), pos}};
}

std::size_t udpHeaderSize(std::string_view address) {
  return 4 + 2 + 1 + 1 + varintSize(address.size()) + address.size();
}

namespace {
void appendUdpHeader(std::vector<std::uint8_t>& out, const UdpMessage& m, std::uint8_t fragmentId,
                     std::uint8_t fragmentCount) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(m.sessionId >> shift));
  out.push_back(static_cast<std::uint8_t>(m.packetId >> 8));
  out.push_back(static_cast<std::uint8_t>(m.packetId));
  out.push_back(fragmentId);
  out.push_back(fragmentCount);
  appendVarint(out, m.address.size());
  appendBytes(out, m.address);
}
}  // namespace

std::vector<std::uint8_t> encodeUdpMessage(const UdpMessage& message) {
  std::vector<std::uint8_t> out;
  out.reserve(udpHeaderSize(message.address) + message.payload.size());
  appendUdpHeader(out, message, message.fragmentId, message.fragmentCount);
  out.insert(out.end(), message.payload.begin(), message.payload.end());
  return out;
}

// The fixed 8 bytes are checked first, so the indexing below stays in range. The fragment checks
// matter to Defragmenter, which uses fragmentId as an index without testing it. Whatever follows
// the address is payload, possibly none.
Result<UdpMessage> parseUdpMessage(std::span<const std::uint8_t> d) {
  if (d.size() < 8) return fail("udp message too short");
  UdpMessage m;
  m.sessionId = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  m.packetId = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
  m.fragmentId = d[6];
  m.fragmentCount = d[7];
  if (m.fragmentCount == 0) return fail("udp message with zero fragments");
  if (m.fragmentId >= m.fragmentCount) return fail("udp fragment id out of range");
  std::size_t pos = 8;
  auto address = readField(d, pos, kMaxAddressLength, "address");
  if (!address) return std::unexpected(address.error());
  if (!*address) return fail("udp message truncated");
  if ((*address)->empty()) return fail("udp message without address");
  m.address = std::string(**address);
  m.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.end());
  return m;
}

// Each fragment repeats the full header. With a limit of 1200 and a header of 19, a slice is 1181
// bytes, so a payload of 3000 becomes 1181, 1181 and 638.
Result<std::vector<std::vector<std::uint8_t>>> fragmentUdpMessage(const UdpMessage& message, std::size_t maxDatagram) {
  const std::size_t header = udpHeaderSize(message.address);
  std::vector<std::vector<std::uint8_t>> out;
  if (header + message.payload.size() <= maxDatagram) {
    // The caller's fragment fields are replaced, so a packet that fits is sent as fragment 0 of 1
    // whatever they held.
    UdpMessage whole = message;
    whole.fragmentId = 0;
    whole.fragmentCount = 1;
    out.push_back(encodeUdpMessage(whole));
    return out;
  }
  if (maxDatagram <= header) return fail("datagram too small for the udp header");
  const std::size_t slice = maxDatagram - header;
  // Rounds up, and the limit of 255 exists because the count travels in a single byte.
  const std::size_t count = (message.payload.size() + slice - 1) / slice;
  if (count > 255) return failf("udp packet of {} bytes needs too many fragments", message.payload.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> d;
    const std::size_t begin = i * slice;
    const std::size_t end = std::min(message.payload.size(), begin + slice);
    d.reserve(header + end - begin);
    appendUdpHeader(d, message, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count));
    d.insert(d.end(), message.payload.begin() + static_cast<std::ptrdiff_t>(begin),
             message.payload.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(d));
  }
  return out;
}

// Fragments may come in any order, but fragmentId must be below fragmentCount, as parseUdpMessage
// ensures. An unfragmented message passes straight through without disturbing a packet in
// progress.
std::optional<UdpMessage> Defragmenter::feed(UdpMessage f) {
  if (f.fragmentCount <= 1) return f;
  constexpr std::size_t kMaxBytes = 256 * 1024;
  // A count_ of 0 means no packet is in progress. A different fragment count under the same packet
  // id also starts over, so parts_ has a slot for each id the current count allows.
  if (count_ == 0 || f.packetId != packetId_ || f.fragmentCount != count_) {
    packetId_ = f.packetId;
    count_ = f.fragmentCount;
    received_ = 0;
    bytes_ = 0;
    parts_.assign(count_, std::nullopt);
    address_ = f.address;
  }
  auto& slot = parts_[f.fragmentId];
  if (slot) return std::nullopt;  // duplicate
  bytes_ += f.payload.size();
  // Going over the bound drops the whole packet, not just this fragment.
  if (bytes_ > kMaxBytes) {
    count_ = 0;
    parts_.clear();
    return std::nullopt;
  }
  slot = std::move(f.payload);
  // received_ grows only when an empty slot is filled, so on reaching count_ each slot holds a
  // value and the loop below can dereference them in order.
  if (++received_ < count_) return std::nullopt;
  UdpMessage whole;
  whole.sessionId = f.sessionId;
  whole.packetId = packetId_;
  whole.address = std::move(address_);
  whole.payload.reserve(bytes_);
  for (auto& part : parts_) whole.payload.insert(whole.payload.end(), part->begin(), part->end());
  count_ = 0;
  parts_.clear();
  return whole;
}

// The key goes in before the salt; both ends must hash in the same order to get the same mask.
std::array<std::uint8_t, 32> Salamander::mask(std::span<const std::uint8_t> salt) const {
  std::array<std::uint8_t, 32> hash{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&state, salt.data(), salt.size());
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

namespace {

// out[i] = in[i] ^ mask[i % 32], a whole block of the mask at a time (in may equal out).
void applyMask(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::array<std::uint8_t, 32>& m) {
  // memcpy allows unaligned buffers, and the host's byte order does not matter because data and
  // mask are loaded and stored the same way.
  std::uint64_t w[4];
  std::memcpy(w, m.data(), sizeof w);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t v;
      std::memcpy(&v, in + i + 8 * k, 8);
      v ^= w[k];
      std::memcpy(out + i + 8 * k, &v, 8);
    }
  }
  // i is now a multiple of 32, so the mask restarts at its first byte. For n = 70, two blocks
  // cover 64 bytes and the last 6 use m[0] to m[5].
  for (std::size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ m[j];
}

}  // namespace

// out must be a different buffer from the one in views, since resizing it and writing the salt
// would disturb the input.
void Salamander::obfuscate(std::span<const std::uint8_t> in, std::span<const std::uint8_t, kSaltSize> salt,
                           std::vector<std::uint8_t>& out) const {
  const auto m = mask(salt);
  out.resize(kSaltSize + in.size());
  std::memcpy(out.data(), salt.data(), kSaltSize);
  applyMask(in.data(), out.data() + kSaltSize, in.size(), m);
}

void Salamander::obfuscateInPlace(std::span<std::uint8_t> packet) const {
  if (packet.size() < kSaltSize) return;
  ensureSodium();
  // The salt has to be written before the mask is computed, because the mask depends on it and the
  // receiver derives it from these same bytes.
  randombytes_buf(packet.data(), kSaltSize);
  const auto m = mask(packet.first(kSaltSize));
  applyMask(packet.data() + kSaltSize, packet.data() + kSaltSize, packet.size() - kSaltSize, m);
}

// The result views the caller's buffer, 8 bytes in, and lives no longer than it. A packet of
// exactly the salt's size carries nothing and counts as too short.
std::span<std::uint8_t> Salamander::deobfuscateInPlace(std::span<std::uint8_t> packet) const {
  if (packet.size() <= kSaltSize) return {};
  const auto m = mask(packet.first(kSaltSize));
  auto body = packet.subspan(kSaltSize);
  applyMask(body.data(), body.data(), body.size(), m);
  return body;
}

void Salamander::obfuscate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const {
  ensureSodium();
  std::array<std::uint8_t, kSaltSize> salt;
  randombytes_buf(salt.data(), salt.size());
  obfuscate(in, salt, out);
}

bool Salamander::deobfuscate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const {
  if (in.size() <= kSaltSize) return false;
  const auto m = mask(in.first(kSaltSize));
  out.resize(in.size() - kSaltSize);
  applyMask(in.data() + kSaltSize, out.data(), out.size(), m);
  return true;
}

// Both ends are included: 10 and 20 give a span of 11 and results from 10 to 20. Reversed or equal
// bounds return minValue. The span is capped because randombytes_uniform takes a 32-bit bound.
std::size_t randomBetween(std::size_t minValue, std::size_t maxValue) {
  ensureSodium();
  if (maxValue <= minValue) return minValue;
  const auto span = static_cast<std::uint32_t>(std::min<std::size_t>(maxValue - minValue + 1, UINT32_MAX));
  return minValue + randombytes_uniform(span);
}

std::string randomPadding(std::size_t minLength, std::size_t maxLength) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // This call also initialises libsodium, so it must stay ahead of the random draws below.
  const std::size_t length = randomBetween(minLength, maxLength);
  std::string out(length, 'A');
  for (auto& c : out) c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return out;
}

}  // namespace velmora::engine::hysteria2
