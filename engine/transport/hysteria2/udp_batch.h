// Sends a run of equal-sized UDP datagrams (the last may be shorter) in one system call
// where the kernel can split them itself (Linux UDP segmentation offload); elsewhere, or
// when the kernel refuses, one datagram at a time. Per-packet system calls are most of
// the cost of QUIC on a fast path. Packets are written straight into the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::engine::hysteria2 {

class UdpBatch {
 public:
  // 64 KiB is the most one segmented send may carry.
  static constexpr std::size_t kMaxBytes = 65000;
  static constexpr std::size_t kMaxSegments = 48;

  UdpBatch();

  bool empty() const { return count_ == 0; }
  // Room for one more packet of at most `size` bytes at the end of the batch, or an empty
  // span when this batch cannot take such a packet (send it first). Write the packet
  // there, then commit() its length.
  std::span<std::uint8_t> reserve(std::size_t size);
  void commit(std::size_t length);
  // reserve + copy + commit; false when the batch cannot take the packet.
  bool add(std::span<const std::uint8_t> packet);

  // Sends everything. On would_block the batch stays for a retry; other errors drop it
  // (losses for QUIC to recover).
  boost::system::error_code send(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& to);
  void clear();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;  // a short packet ends a batch
  static inline bool offload_ = true;
};

// Lets the kernel hand over runs of datagrams from one sender in one read (Linux receive
// offload). Harmless where unsupported.
void enableReceiveOffload(boost::asio::ip::udp::socket& socket);

// One non-blocking read into `buffer`: the bytes and the size of each datagram in them
// (every datagram but the last has that size; equal to the byte count for a single one).
struct ReceivedRun {
  std::size_t bytes = 0;
  std::size_t segment = 0;
};
ReceivedRun receiveRun(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                       boost::asio::ip::udp::endpoint& from, boost::system::error_code& ec);

}  // namespace velmora::engine::hysteria2
