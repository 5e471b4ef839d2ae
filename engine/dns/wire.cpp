/*
 * Parses and builds DNS messages directly as bytes, with each offset checked against the end of
 * the input before it is read. ParseQuery turns a query into a set of offsets and flags, which
 * BeginReply uses to copy the question into a reply. AppendAddress and AppendOpt then extend that
 * reply and raise the matching count in its header, so BeginReply has to come first and the OPT
 * record last. Index walks a whole answer once and notes where its TTLs and addresses lie. Nothing
 * is kept between calls: the state lives in the caller's buffers and the returned structs.
 */
#include "engine/dns/wire.h"

#include <cstring>

namespace velmora::engine::dns::wire {

namespace {

constexpr std::size_t kMaxName = 255;

// Past an uncompressed name starting at `at`; nothing when it is malformed, compressed or
// runs past the end.
std::optional<std::size_t> skipPlainName(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Counts length bytes as well as text; the root byte is added in the check below. For
  // example.com that is 8 + 4, plus 1, so 13 of the 255 allowed.
  std::size_t length = 0;
  for (;;) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t label = bytes[at];
    if (label == 0) return at + 1;
    if (label > 63) return std::nullopt;  // a pointer or an extended label type
    length += label + 1u;
    if (length + 1 > kMaxName) return std::nullopt;
    at += label + 1u;
  }
}

// Past a possibly compressed name (only this record's bytes are walked, not the target).
std::optional<std::size_t> skipName(std::span<const std::uint8_t> bytes, std::size_t at) {
  // A name of 255 bytes holds at most 127 one-byte labels and the root, so 128 rounds are enough
  // for any legal name.
  for (std::size_t labels = 0; labels < 128; ++labels) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t label = bytes[at];
    if (label == 0) return at + 1;
    // A pointer takes two bytes and always ends the name, so the record's fields start right after
    // it.
    if ((label & 0xC0) == 0xC0) {
      if (at + 2 > bytes.size()) return std::nullopt;
      return at + 2;
    }
    if (label > 63) return std::nullopt;
    at += label + 1u;
  }
  return std::nullopt;
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  append16(out, static_cast<std::uint16_t>(v >> 16));
  append16(out, static_cast<std::uint16_t>(v));
}

// Raises the 16-bit header count at offset `at`; the header must already be in `out`.
void bumpCount(std::vector<std::uint8_t>& out, std::size_t at) { put16(out.data() + at, get16(out.data() + at) + 1); }

}  // namespace

std::optional<Query> ParseQuery(std::span<const std::uint8_t> bytes) {
  // The shortest question is a root name of one byte plus type and class. This also covers the
  // fixed header reads below.
  if (bytes.size() < kHeaderSize + 5) return std::nullopt;
  const std::uint8_t* h = bytes.data();
  Query q;
  q.id = get16(h);
  q.flags = get16(h + 2);
  // A query (QR clear) with the standard opcode, one question and nothing else but an
  // optional OPT record.
  if ((q.flags & kFlagQR) != 0 || ((q.flags >> 11) & 0xF) != 0) return std::nullopt;
  if (get16(h + 4) != 1 || get16(h + 6) != 0 || get16(h + 8) != 0) return std::nullopt;
  const std::uint16_t additional = get16(h + 10);
  if (additional > 1) return std::nullopt;
  auto nameEnd = skipPlainName(bytes, kHeaderSize);
  if (!nameEnd || *nameEnd + 4 > bytes.size()) return std::nullopt;
  q.nameEnd = *nameEnd;
  q.type = get16(h + q.nameEnd);
  q.klass = get16(h + q.nameEnd + 2);
  q.questionEnd = q.nameEnd + 4;
  std::size_t at = q.questionEnd;
  if (additional == 1) {
    // Root name, type, class (the payload size), TTL (extended rcode, version, flags),
    // then options, which an answer does not echo.
    if (at + 11 > bytes.size() || h[at] != 0 || get16(h + at + 1) != kTypeOPT) return std::nullopt;
    q.edns = true;
    q.ednsSize = get16(h + at + 3);
    // The record's TTL field starts at offset 5, so offset 7 is its lower half, whose top bit is
    // DO.
    q.ednsDO = (get16(h + at + 7) & 0x8000) != 0;
    const std::size_t rdLength = get16(h + at + 9);
    at += 11 + rdLength;
    if (at > bytes.size()) return std::nullopt;
  }
  // Bytes left over after the question or the OPT record make the query a different shape.
  if (at != bytes.size()) return std::nullopt;
  return q;
}

bool NameText(std::span<const std::uint8_t> name, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t len = name[i++];
    if (len == 0) break;
    // `i` is already past the length byte, so the label's text is [i, i + len). Compression
    // pointers fail here too, being above 63.
    if (len > 63 || i + len > name.size()) {
      out.clear();
      return false;
    }
    for (std::size_t j = 0; j < len; ++j) {
      const unsigned char c = name[i + j];
      if (c == '.' || c == '\\' || c == '"' || c == ';' || c == '(' || c == ')' || c == '@' || c == '$') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c <= 0x20 || c >= 0x7f) {
        // Always three decimal digits: a space (32) becomes \032.
        const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                               static_cast<char>('0' + c % 10)};
        out.append(digits, sizeof digits);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    i += len;
  }
  // The root name has no labels and is written as a single dot.
  if (out.empty()) out.push_back('.');
  return true;
}

// `q` must come from these same `query` bytes, and `out` must be a different buffer. Old content
// is dropped but its capacity stays. A query with only RD set (0x0100) gets flags 0x8580.
void BeginReply(std::span<const std::uint8_t> query, const Query& q, std::vector<std::uint8_t>& out) {
  out.resize(kHeaderSize);
  put16(out.data(), q.id);
  const std::uint16_t flags = kFlagQR | kFlagAA | kFlagRA | (q.flags & (kFlagRD | kFlagCD));
  put16(out.data() + 2, flags);
  put16(out.data() + 4, 1);
  put16(out.data() + 6, 0);
  put16(out.data() + 8, 0);
  put16(out.data() + 10, 0);
  out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(q.questionEnd));
}

void AppendAddress(std::vector<std::uint8_t>& out, std::uint32_t ttl, const asio::ip::address& address) {
  // Gives 0xC00C, a pointer to offset 12, where BeginReply put the question's name.
  append16(out, 0xC000 | kHeaderSize);
  append16(out, address.is_v4() ? 1 : 28);
  append16(out, 1);
  append32(out, ttl);
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    append16(out, static_cast<std::uint16_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    append16(out, static_cast<std::uint16_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  // Offset 6 is the answer count, so this record must precede any from a later section.
  bumpCount(out, 6);
}

void AppendOpt(std::vector<std::uint8_t>& out, std::uint16_t payload, bool dnssecOK) {
  out.push_back(0);
  append16(out, kTypeOPT);
  append16(out, payload);
  out.push_back(0);  // extended rcode
  out.push_back(0);  // version
  append16(out, dnssecOK ? 0x8000 : 0);
  append16(out, 0);
  // Offset 10 is the additional count.
  bumpCount(out, 10);
}

std::optional<Indexed> Index(std::vector<std::uint8_t> bytes) {
  // The upper limit lets every TTL offset fit in 16 bits.
  if (bytes.size() < kHeaderSize || bytes.size() > 0xFFFF) return std::nullopt;
  const std::uint8_t* h = bytes.data();
  if (get16(h + 4) != 1) return std::nullopt;
  Indexed out;
  auto nameEnd = skipPlainName(bytes, kHeaderSize);
  if (!nameEnd || *nameEnd + 4 > bytes.size()) return std::nullopt;
  out.nameEnd = *nameEnd;
  std::size_t at = out.nameEnd + 4;
  const std::size_t answers = get16(h + 6);
  const std::size_t records = answers + get16(h + 8) + get16(h + 10);
  for (std::size_t i = 0; i < records; ++i) {
    auto end = skipName(bytes, at);
    // Ten fixed bytes follow the name: type, class, TTL and data length, at offsets 0, 2, 4 and 8.
    if (!end || *end + 10 > bytes.size()) return std::nullopt;
    const std::uint8_t* r = h + *end;
    const std::uint16_t type = get16(r);
    // OPT keeps its extended rcode and flags where other records have a TTL, so rewriting that
    // field would corrupt them.
    if (type == kTypeOPT) return std::nullopt;
    const std::size_t rdLength = get16(r + 8);
    const std::size_t rdata = *end + 10;
    if (rdata + rdLength > bytes.size()) return std::nullopt;
    const auto ttlOffset = static_cast<std::uint16_t>(*end + 4);
    out.ttlOffsets.push_back(ttlOffset);
    // Address records outside the answer section, or with an unexpected data length, still have
    // their TTL noted above but add no address.
    if (i < answers && type == 1 && rdLength == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), h + rdata, 4);
      out.addresses.push_back({ttlOffset, asio::ip::address_v4(b)});
    } else if (i < answers && type == 28 && rdLength == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), h + rdata, 16);
      out.addresses.push_back({ttlOffset, asio::ip::address_v6(b)});
    }
    at = rdata + rdLength;
  }
  if (at != bytes.size()) return std::nullopt;
  // Moved only at the end, because `h` points into this buffer throughout the walk.
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace velmora::engine::dns::wire
