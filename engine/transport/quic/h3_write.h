// Handing nghttp3's outgoing data to ngtcp2, one packet at a time, for a send loop that
// also writes streams of its own.
#pragma once

#include <array>
#include <cstdint>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

namespace velmora::engine::quic {

// The HTTP/3 data nghttp3 wants sent next, as ngtcp2 takes it.
struct H3Data {
  std::int64_t id = -1;  // -1: nothing to send
  std::size_t count = 0;
  bool fin = false;
  std::array<ngtcp2_vec, 16> vec{};
};

// Asks nghttp3 for its next data; negative is an nghttp3 error.
inline nghttp3_ssize nextH3Data(nghttp3_conn* h3, H3Data& out) {
  std::array<nghttp3_vec, 16> hv{};
  int fin = 0;
  const auto n = nghttp3_conn_writev_stream(h3, &out.id, &fin, hv.data(), hv.size());
  if (n < 0) return n;
  out.fin = fin != 0;
  out.count = out.id >= 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < out.count; ++i) out.vec[i] = {hv[i].base, hv[i].len};
  return n;
}

enum class H3Written {
  Done,     // on with the packet as written
  Next,     // the stream is blocked or shut for writing: go on to the next write
  Failed,   // nghttp3 refused the write offset
};

// Tells nghttp3 what ngtcp2 made of `data`: `datalen` bytes taken, `nwrite` the result.
inline H3Written afterH3Write(nghttp3_conn* h3, const H3Data& data, ngtcp2_ssize datalen, ngtcp2_ssize nwrite) {
  if (datalen >= 0 && nghttp3_conn_add_write_offset(h3, data.id, static_cast<std::size_t>(datalen)) != 0)
    return H3Written::Failed;
  if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    nghttp3_conn_block_stream(h3, data.id);
    return H3Written::Next;
  }
  if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
    nghttp3_conn_shutdown_stream_write(h3, data.id);
    return H3Written::Next;
  }
  return H3Written::Done;
}

}  // namespace velmora::engine::quic
