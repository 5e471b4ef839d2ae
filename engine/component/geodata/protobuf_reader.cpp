/*
 * Decodes protobuf fields from a byte range through one cursor that moves forward. A caller loops
 * until AtEnd, calls Tag, then reads the value with Varint or Bytes, or passes the wire type to
 * Skip. A failed call does not restore the cursor, so reading can't resume after an error.
 */
#include "engine/component/geodata/protobuf_reader.h"

namespace velmora::engine::geodata {

Result<std::uint64_t> ProtoReader::Varint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) return fail("truncated varint");
    auto byte = static_cast<std::uint8_t>(*p_++);
    // Groups of seven bits arrive lowest first: the bytes AC 02 give 44 + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
  return fail("varint too long");
}

Result<std::pair<std::uint32_t, std::uint32_t>> ProtoReader::Tag() {
  auto tag = Varint();
  if (!tag) return std::unexpected(tag.error());
  auto field = *tag >> 3;
  if (field == 0 || field > 0x1FFFFFFF) return fail("invalid field number");
  return std::pair{static_cast<std::uint32_t>(field), static_cast<std::uint32_t>(*tag & 7)};
}

Result<std::string_view> ProtoReader::Bytes() {
  auto size = Varint();
  if (!size) return std::unexpected(size.error());
  // Comparing sizes, rather than forming p_ + size first, keeps a huge length from overflowing the
  // pointer.
  if (*size > static_cast<std::uint64_t>(end_ - p_)) return fail("truncated field");
  // The view points into the input, which must outlive it.
  std::string_view out(p_, static_cast<std::size_t>(*size));
  p_ += *size;
  return out;
}

Result<> ProtoReader::Skip(std::uint32_t wireType) {
  switch (wireType) {
    case kWireVarint:
      if (auto v = Varint(); !v) return std::unexpected(v.error());
      return {};
    case kWireFixed64:
    case kWireFixed32: {
      std::size_t size = wireType == kWireFixed64 ? 8 : 4;
      if (static_cast<std::size_t>(end_ - p_) < size) return fail("truncated field");
      p_ += size;
      return {};
    }
    case kWireBytes:
      if (auto b = Bytes(); !b) return std::unexpected(b.error());
      return {};
    default: return failf("unsupported wire type {}", wireType);
  }
}

}  // namespace velmora::engine::geodata
