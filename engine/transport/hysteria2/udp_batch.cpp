/*
 * Collects outgoing datagrams back to back in one buffer and reads incoming ones as runs of equal
 * segments. A writer calls reserve, fills the room and calls commit, or lets add do all three,
 * until the batch refuses a packet; then send empties it and the writer goes on. Boundaries are
 * not stored: they follow from the segment size set by the first packet, which is why a shorter
 * packet closes the batch. On Linux the kernel does the splitting and joining, with a loop of
 * single sends as the fallback.
 */
#include "engine/transport/hysteria2/udp_batch.h"

#include <cstring>

#include <boost/asio/error.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

namespace velmora::engine::hysteria2 {

namespace asio = boost::asio;
using boost::system::error_code;

UdpBatch::UdpBatch() : data_(new std::uint8_t[kMaxBytes]) {}

std::span<std::uint8_t> UdpBatch::reserve(std::size_t size) {
  if (size > kMaxBytes) return {};
  // An empty batch takes any size up to kMaxBytes, as its first packet sets the segment size.
  // After that a larger packet is refused, because it would not fit the fixed spacing.
  if (count_ > 0 && (closed_ || size > segment_ || count_ >= kMaxSegments || used_ + size > kMaxBytes)) return {};
  return {data_.get() + used_, size};
}

void UdpBatch::commit(std::size_t length) {
  // Committing 0 abandons the reserved room and leaves the batch as it was.
  if (length == 0) return;
  if (count_ == 0) {
    segment_ = length;
  } else if (length < segment_) {
    // After 1200, 1200 and 700 bytes the batch is closed: another packet would start at 3100,
    // which is not a multiple of 1200, and would be split in the wrong place.
    closed_ = true;
  }
  used_ += length;
  ++count_;
}

bool UdpBatch::add(std::span<const std::uint8_t> packet) {
  auto room = reserve(packet.size());
  // An empty packet counts as accepted although nothing is stored.
  if (room.size() < packet.size() || packet.empty()) return packet.empty();
  std::memcpy(room.data(), packet.data(), packet.size());
  commit(packet.size());
  return true;
}

void UdpBatch::clear() {
  used_ = 0;
  count_ = 0;
  segment_ = 0;
  closed_ = false;
}

error_code UdpBatch::send(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to) {
  if (count_ == 0) return {};
  error_code ec;
#ifdef __linux__
  // A single datagram needs no splitting and takes the plain path. offload_ is shared by all
  // batches, so one refusal switches every socket in the process to single sends.
  if (offload_ && count_ > 1) {
    msghdr msg{};
    iovec iov{data_.get(), used_};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    const auto n = ::sendmsg(socket.native_handle(), &msg, 0);
    if (n >= 0) {
      clear();
      return {};
    }
    // Nothing was taken by the kernel, so the batch stays complete for the retry.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
      clear();  // a loss
      return {};
    }
    offload_ = false;  // this kernel or device cannot segment: one by one from now on
  }
#endif
  std::size_t pos = 0;
  while (pos < used_) {
    // Recovers the boundaries from the segment size; just the last datagram can be shorter.
    const std::size_t n = std::min(segment_, used_ - pos);
    socket.send_to(asio::buffer(data_.get() + pos, n), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Drops the part already handled so a retry does not send it twice. If 1200, 1200, 700
      // blocks at the second, 1900 bytes move to the front and the count becomes (1900 + 1199) /
      // 1200 = 2. segment_ and closed_ stay valid for the rest.
      std::memmove(data_.get(), data_.get() + pos, used_ - pos);
      used_ -= pos;
      count_ = (used_ + segment_ - 1) / segment_;
      return asio::error::would_block;
    }
    // Other errors are passed over, and that datagram counts as lost while the following ones are
    // still tried.
    pos += n;
  }
  clear();
  return {};
}

void enableReceiveOffload(asio::ip::udp::socket& socket) {
#ifdef __linux__
  // The result is ignored because receiveRun copes either way: without the option no segment size
  // is attached and a read is reported as one datagram.
  int on = 1;
  (void)::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
#else
  (void)socket;
#endif
}

ReceivedRun receiveRun(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from,
                       error_code& ec) {
  ec.clear();
#ifdef __linux__
  msghdr msg{};
  iovec iov{buffer.data(), buffer.size()};
  sockaddr_storage addr{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const auto n = ::recvmsg(socket.native_handle(), &msg, 0);
  if (n < 0) {
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? error_code(asio::error::would_block)
                                                   : error_code(errno, boost::system::system_category());
    return {};
  }
  if (msg.msg_namelen <= sizeof addr) {
    std::memcpy(from.data(), &addr, msg.msg_namelen);
    from.resize(msg.msg_namelen);
  }
  // Starts as a single datagram, with the segment equal to the byte count. The loop replaces it
  // when the kernel reports a joined run: 3100 bytes with segment 1200 means 1200, 1200 and 700.
  ReceivedRun run{static_cast<std::size_t>(n), static_cast<std::size_t>(n)};
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) run.segment = static_cast<std::size_t>(seg);
    }
  }
  return run;
#else
  const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  return {n, n};
#endif
}

}  // namespace velmora::engine::hysteria2
