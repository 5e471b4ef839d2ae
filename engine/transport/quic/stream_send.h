// Streams that each send one buffer and then FIN (a DNS query, or its answer), taken in
// turn from a queue by a send loop on ngtcp2_conn_writev_stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <ngtcp2/ngtcp2.h>

namespace velmora::engine::quic {

// S has `std::vector<std::uint8_t> tx`, `std::size_t txSent` and `bool queued`.

// What of `s.tx` is still to send, as ngtcp2 takes it.
template <class S>
ngtcp2_vec unsentOf(S& s) {
  return ngtcp2_vec{s.tx.data() + s.txSent, s.tx.size() - s.txSent};
}

// After a write from `s`, the front of `queue`: counts the `datalen` bytes ngtcp2 took and
// takes `s` off the queue once all is sent. A stream held by flow control (resumed by
// extend_max_stream_data) or shut for writing leaves the queue too; true then, and the
// send loop goes on to its next write.
template <class S>
bool afterQueuedWrite(std::deque<std::shared_ptr<S>>& queue, const std::shared_ptr<S>& s, ngtcp2_ssize datalen,
                      ngtcp2_ssize nwrite) {
  if (datalen >= 0) {
    s->txSent += static_cast<std::size_t>(datalen);
    if (s->txSent >= s->tx.size()) {
      queue.pop_front();
      s->queued = false;
    }
  }
  if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
    if (!queue.empty() && queue.front() == s) queue.pop_front();
    s->queued = false;
    return true;
  }
  return false;
}

}  // namespace velmora::engine::quic
