// HTTP/3 (nghttp3) on a client's QUIC connection: starting it, and handing its outgoing
// data to ngtcp2 one packet at a time, for a send loop that also writes streams of its own.
#pragma once

#include <array>
#include <cstdint>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

namespace velmora::engine::quic {

// HTTP/3 on a client connection whose handshake is done: nghttp3 with `cb` and the user
// data `user`, no dynamic QPACK table, the control and QPACK streams opened and bound
// (their ids in `streams`). False when a step fails.
inline bool startH3Client(nghttp3_conn*& h3, ngtcp2_conn* conn, const nghttp3_callbacks& cb, void* user,
                          std::array<std::int64_t, 3>& streams) {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), user) != 0) return false;
  auto& [control, enc, dec] = streams;
  control = enc = dec = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
    return false;
  return nghttp3_conn_bind_control_stream(h3, control) == 0 && nghttp3_conn_bind_qpack_streams(h3, enc, dec) == 0;
}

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
  Done,    // on with the packet as written
  Next,    // the stream is blocked or shut for writing: go on to the next write
  Failed,  // nghttp3 refused the write offset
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
