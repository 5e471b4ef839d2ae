// A bounds-checked reader of the protobuf wire format, enough for the list files: varints,
// length-delimited fields and skipping of everything else.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace velmora::engine::geodata {

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool AtEnd() const { return p_ == end_; }
  // The next field's number and wire type.
  Result<std::pair<std::uint32_t, std::uint32_t>> Tag();
  Result<std::uint64_t> Varint();
  Result<std::string_view> Bytes();
  Result<> Skip(std::uint32_t wireType);

 private:
  const char* p_;
  const char* end_;
};

inline constexpr std::uint32_t kWireVarint = 0;
inline constexpr std::uint32_t kWireFixed64 = 1;
inline constexpr std::uint32_t kWireBytes = 2;
inline constexpr std::uint32_t kWireFixed32 = 5;

}  // namespace velmora::engine::geodata
