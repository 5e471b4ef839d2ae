// The Vision flow: the first records of each direction travel in padded frames so the
// lengths of an inner TLS handshake do not show, and once the inner TLS 1.3 handshake is
// over each direction leaves the outer TLS and copies the inner records directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/error.h"
#include "engine/constant/conn.h"

namespace velmora::engine::vision {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kCommandContinue = 0, kCommandEnd = 1, kCommandDirect = 2;
inline constexpr std::size_t kMaxFrame = 8192;
inline constexpr std::size_t kFrameOverhead = 21;  // UUID and header of a first frame
inline constexpr int kInspectBudget = 8;           // packets per direction checked for TLS

// Moves a direction of the outer TLS stream to the bare transport. Empty functions mean
// the outer layer cannot do that; frames then end with kCommandEnd instead of Direct.
struct DirectSwitch {
  std::function<void()> writeDirect;
  std::function<void()> readDirect;
};

// Streaming parser of the peer's padded frames. feed() takes bytes in any split and
// appends content to `out`; it reports when padding has ended and with which command.
class FrameReader {
 public:
  explicit FrameReader(const Uuid& id) : id_(id) {}
  // Consumes as much of `in` as belongs to frames; returns how much was consumed. Once
  // finished() is true the rest of the stream is plain and not consumed here.
  Result<std::size_t> feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  bool finished() const { return finished_; }
  std::uint8_t finalCommand() const { return command_; }

 private:
  Uuid id_;
  std::size_t uuidSeen_ = 0;
  std::array<std::uint8_t, 5> head_{};
  std::size_t headSeen_ = 0;
  std::size_t contentLeft_ = 0, paddingLeft_ = 0;
  std::uint8_t command_ = 0;
  bool inFrame_ = false, finished_ = false;
};

// Appends one frame: [UUID when `first`][command][content length][padding length]
// [content][padding]. `longPadding` is for handshake-sized packets.
void appendFrame(std::vector<std::uint8_t>& out, const Uuid* first, std::uint8_t command,
                 std::span<const std::uint8_t> content, bool longPadding);

// The client waits briefly before a first read for its first write (the request must
// not travel alone); a node answers as soon as it has something to send.
enum class Role { Client, Server };

// The Vision stream over `inner` (the VLESS stream, or on a node the protected stream
// after the VLESS header). `tlsBelow` switches the outer TLS to the bare socket.
ConnPtr makeConn(ConnPtr inner, const Uuid& id, DirectSwitch tlsBelow, Role role = Role::Client);

// What a Vision stream did, for tests and logs.
struct State {
  bool innerTls = false, innerTls13 = false;
  bool writePadding = true, readPadding = true;
  bool wroteDirect = false, readDirect = false;
};
State stateOf(Conn& visionConn);

}  // namespace velmora::engine::vision
