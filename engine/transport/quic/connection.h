// The native handles of one QUIC connection (with HTTP/3 on top where it carries that),
// as the clients and the test servers hold them.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace velmora::engine::quic {

// A base of the class that runs the connection. ref_ is what the TLS session points at:
// ngtcp2's crypto callbacks find conn_ through it, while its user_data is the owner, for
// the owner's own TLS callbacks.
class ConnectionHandles {
 protected:
  ngtcp2_crypto_conn_ref ref_{};  // first member: get_conn turns it back into the handles
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;

  explicit ConnectionHandles(void* owner) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return reinterpret_cast<ConnectionHandles*>(r)->conn_; };
    ref_.user_data = owner;
  }
  ConnectionHandles(const ConnectionHandles&) = delete;
  ConnectionHandles& operator=(const ConnectionHandles&) = delete;
  ~ConnectionHandles() { releaseHandles(); }

  // HTTP/3 first, then QUIC, then TLS. The owner calls this from its own destructor, before
  // what the handles refer to (credentials, streams) goes.
  void releaseHandles() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    h3_ = nullptr;
    conn_ = nullptr;
    tls_ = nullptr;
  }
};

}  // namespace velmora::engine::quic
