// Hysteria 2 wire formats that live above QUIC: the proxy stream request and response,
// UDP messages carried in QUIC datagrams (with fragmentation), and the Salamander packet
// obfuscation that sits below QUIC. Everything here is pure and bounds-checked, since every
// byte of it comes from the peer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::engine::hysteria2 {

inline constexpr std::uint64_t kTcpRequestId = 0x401;
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr int kAuthOkStatus = 233;
// Address strings are host:port texts; nothing legitimate comes close to this.
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 4096;
inline constexpr std::size_t kMaxPaddingLength = 4096;

// QUIC variable-length integers.
std::size_t varintSize(std::uint64_t value);
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Reads one varint at `pos` and advances it; nullopt when the input ends first.
std::optional<std::uint64_t> readVarint(std::span<const std::uint8_t> in, std::size_t& pos);

std::vector<std::uint8_t> encodeTcpRequest(std::string_view address, std::size_t paddingLength);
std::vector<std::uint8_t> encodeTcpResponse(bool ok, std::string_view message, std::size_t paddingLength);

// Incremental parsers for the stream headers: feed bytes as they arrive. `need more`
// is an empty optional with no error; a malformed header is an Error.
struct TcpRequest {
  std::string address;
  std::size_t consumed = 0;  // bytes of the header; the payload follows
};
struct TcpResponse {
  bool ok = false;
  std::string message;
  std::size_t consumed = 0;
};
Result<std::optional<TcpRequest>> parseTcpRequest(std::span<const std::uint8_t> in);
Result<std::optional<TcpResponse>> parseTcpResponse(std::span<const std::uint8_t> in);

struct UdpMessage {
  std::uint32_t sessionId = 0;
  std::uint16_t packetId = 0;
  std::uint8_t fragmentId = 0;
  std::uint8_t fragmentCount = 1;
  std::string address;
  std::vector<std::uint8_t> payload;
};

std::size_t udpHeaderSize(std::string_view address);
std::vector<std::uint8_t> encodeUdpMessage(const UdpMessage& message);
Result<UdpMessage> parseUdpMessage(std::span<const std::uint8_t> datagram);

// Splits a packet into datagrams of at most `maxDatagram` bytes each. Fails when even one
// payload byte does not fit beside the header, or when more than 255 fragments are needed.
Result<std::vector<std::vector<std::uint8_t>>> fragmentUdpMessage(const UdpMessage& message, std::size_t maxDatagram);

// Reassembles fragmented packets of one session. A new packet id supersedes an incomplete
// one (the sender moved on, the missing fragment is lost); the bound on buffered bytes
// keeps a hostile peer from holding memory.
class Defragmenter {
 public:
  // A whole packet, or nullopt while fragments are missing (or the fragment was dropped).
  std::optional<UdpMessage> feed(UdpMessage fragment);

 private:
  std::uint16_t packetId_ = 0;
  std::uint8_t count_ = 0;
  std::uint8_t received_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::optional<std::vector<std::uint8_t>>> parts_;
  std::string address_;
};

// Salamander: 8 random salt bytes, then the packet XORed with BLAKE2b-256(key || salt).
class Salamander {
 public:
  static constexpr std::size_t kSaltSize = 8;
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  // out = salt || obfuscated(in); `salt` comes from the caller so tests can fix it.
  void obfuscate(std::span<const std::uint8_t> in, std::span<const std::uint8_t, kSaltSize> salt,
                 std::vector<std::uint8_t>& out) const;
  void obfuscate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const;
  // false for a packet too short to carry anything.
  bool deobfuscate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const;
  // In place, for the packet paths: `packet` is kSaltSize free bytes followed by the
  // packet; a random salt goes in front and the rest is masked.
  void obfuscateInPlace(std::span<std::uint8_t> packet) const;
  // In place: the packet behind its salt, or an empty span for one too short.
  std::span<std::uint8_t> deobfuscateInPlace(std::span<std::uint8_t> packet) const;

 private:
  std::array<std::uint8_t, 32> mask(std::span<const std::uint8_t> salt) const;
  std::string key_;
};

// Random padding text of printable characters, so padding looks like an ordinary header.
std::string randomPadding(std::size_t minLength, std::size_t maxLength);
std::size_t randomBetween(std::size_t minValue, std::size_t maxValue);

}  // namespace velmora::engine::hysteria2
