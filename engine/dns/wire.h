// Reading and writing DNS messages on the wire without the codec, for the shapes the
// listener sees nearly always: a query with one plain question and at most an OPT
// record, answered from the fake-address pool or from a cached answer kept in wire form.
// Everything else goes through Message. Nothing here allocates per query once the
// caller's buffers have grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velmora::engine::dns::wire {

namespace asio = boost::asio;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kTypeOPT = 41;

// Header flag bits.
inline constexpr std::uint16_t kFlagQR = 0x8000;
inline constexpr std::uint16_t kFlagAA = 0x0400;
inline constexpr std::uint16_t kFlagTC = 0x0200;
inline constexpr std::uint16_t kFlagRD = 0x0100;
inline constexpr std::uint16_t kFlagRA = 0x0080;
inline constexpr std::uint16_t kFlagCD = 0x0010;

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A standard query with exactly one question whose name is written out (no compression),
// no answer or authority records, and nothing in the additional section but one OPT
// record at the root; the bytes end with it.
struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::size_t nameEnd = 0;      // the question's name is bytes [12, nameEnd)
  std::size_t questionEnd = 0;  // past its type and class
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  bool edns = false;
  std::uint16_t ednsSize = 0;
  bool ednsDO = false;
};

// Nothing for bytes of any other shape (including responses and other opcodes).
std::optional<Query> ParseQuery(std::span<const std::uint8_t> bytes);

// The presentation form of an uncompressed wire name ("example.com."), escaped as
// Message writes names, into `out` (replaced). False for a malformed name.
bool NameText(std::span<const std::uint8_t> name, std::string& out);

// The reply skeleton for `query`: the header with the query's id, QR, AA and RA set, its
// RD and CD bits echoed, rcode success, and the question copied; no records.
void BeginReply(std::span<const std::uint8_t> query, const Query& q, std::vector<std::uint8_t>& out);
// An A or AAAA record for the question's name (a pointer to it) at the end of `out`.
void AppendAddress(std::vector<std::uint8_t>& out, std::uint32_t ttl, const asio::ip::address& address);
// An OPT record with the payload size and the DNSSEC-OK bit at the end of `out`.
void AppendOpt(std::vector<std::uint8_t>& out, std::uint16_t payload, bool dnssecOK);

// An answer in wire form with the places an answer from the cache changes: every record's
// TTL, and the A and AAAA records of the answer section with their addresses.
struct Indexed {
  std::vector<std::uint8_t> bytes;
  std::size_t nameEnd = 0;  // the only question's name is bytes [12, nameEnd)
  std::vector<std::uint16_t> ttlOffsets;
  struct Address {
    std::uint16_t ttlOffset = 0;
    asio::ip::address ip;
  };
  std::vector<Address> addresses;
};

// Nothing when the answer holds anything but one question, or an OPT record.
std::optional<Indexed> Index(std::vector<std::uint8_t> bytes);

}  // namespace velmora::engine::dns::wire
