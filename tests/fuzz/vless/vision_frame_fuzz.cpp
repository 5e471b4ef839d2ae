// The Vision frame reader: the first byte picks a split size, the rest is the stream.
// Fed whole or in pieces, the reader must agree on content, consumption and outcome.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/transport/vision/vision.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 32 + 1;
  vision::Uuid id{};
  std::memcpy(id.data(), data + 1, std::min<std::size_t>(16, size - 1));  // often a matching prefix
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  vision::FrameReader whole(id);
  std::vector<std::uint8_t> a;
  auto usedWhole = whole.feed(stream, a);

  vision::FrameReader pieces(id);
  std::vector<std::uint8_t> b;
  std::size_t at = 0;
  bool failed = false;
  while (at < stream.size() && !pieces.finished()) {
    auto used = pieces.feed(stream.subspan(at, std::min(step, stream.size() - at)), b);
    if (!used) {
      failed = true;
      break;
    }
    if (*used == 0) break;
    at += *used;
  }
  if (failed != !usedWhole) __builtin_trap();
  if (!failed) {
    if (at != *usedWhole || a != b || whole.finished() != pieces.finished()) __builtin_trap();
    if (whole.finished() && whole.finalCommand() != pieces.finalCommand()) __builtin_trap();
  }
  return 0;
}
