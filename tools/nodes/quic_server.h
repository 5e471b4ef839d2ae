// The QUIC server plumbing the test servers share (ngtcp2 with GnuTLS): a self-signed
// certificate, the server's crypto callbacks, its TLS session, the transport parameters
// every test server starts from, and the bookkeeping of connection ids.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/transport/quic/client_tls.h"
#include "engine/transport/quic/connection.h"
#include "engine/transport/quic/quic_util.h"

namespace velmora::test::quic {

namespace equic = velmora::engine::quic;

// A self-signed ECDSA certificate for "localhost" (and 127.0.0.1 when `loopbackAddress`),
// valid from an hour ago for a day, loaded into a credential.
struct SelfSignedCertificate {
  gnutls_certificate_credentials_t cred = nullptr;
  std::string sha256;  // of the DER certificate, lower-case hex
  std::string pem;

  SelfSignedCertificate(std::span<const unsigned char> serial, bool loopbackAddress) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    const auto t = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, t - 3600);
    gnutls_x509_crt_set_expiration_time(crt, t + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    if (loopbackAddress) {
      const unsigned char loopback[] = {127, 0, 0, 1};
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND);
    }
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t pemDatum{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pemDatum);
    pem.assign(reinterpret_cast<char*>(pemDatum.data), pemDatum.size);
    gnutls_free(pemDatum.data);
    gnutls_datum_t der{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest.data());
    gnutls_free(der.data);
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : digest) {
      sha256.push_back(kHex[b >> 4]);
      sha256.push_back(kHex[b & 15]);
    }
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_certificate_set_x509_key(cred, &crt, 1, key);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;
  ~SelfSignedCertificate() { gnutls_certificate_free_credentials(cred); }
};

// A connection id as a map key.
inline std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The server's crypto callbacks and random bytes; a new connection id goes to
// `Conn::onNewConnectionId(const ngtcp2_cid&)` (the user data is the Conn).
template <class Conn>
void setServerCallbacks(ngtcp2_callbacks& cb) {
  equic::setCryptoCallbacks(cb);
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
    equic::randomCid(*cid, len);
    equic::randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    static_cast<Conn*>(user)->onNewConnectionId(*cid);
    return 0;
  };
}

// What a test server's connection for the client's first packet `hd` starts from: a fresh
// id of `scidLength` bytes, ngtcp2's default settings (starting now), and transport
// parameters with the client's original id, a stateless reset token, 100 client streams
// and 3 unidirectional ones (an HTTP/3 peer's control and QPACK streams) and a 30 s idle
// timeout. The caller adds its packet size and windows.
struct ServerStart {
  ngtcp2_cid scid;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
};

inline ServerStart serverStart(const ngtcp2_pkt_hd& hd, std::size_t scidLength) {
  ServerStart start;
  equic::randomCid(start.scid, scidLength);
  ngtcp2_settings_default(&start.settings);
  start.settings.initial_ts = equic::now();
  auto& params = start.params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  equic::randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  return start;
}

// The server side TLS session of a connection: `ref` for ngtcp2, `alpn` the one protocol
// it accepts, `priority` what it offers (the clients' list by default).
inline void initServerSession(gnutls_session_t& tls, ngtcp2_conn* conn, ngtcp2_crypto_conn_ref* ref,
                              gnutls_certificate_credentials_t cred, std::string_view alpn,
                              const char* priority = equic::kPriority) {
  gnutls_init(&tls, GNUTLS_SERVER);
  gnutls_priority_set_direct(tls, priority, nullptr);
  ngtcp2_crypto_gnutls_configure_server_session(tls);
  gnutls_session_set_ptr(tls, ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
}

// Whether `conn` may still send a CONNECTION_CLOSE: it is neither closing nor draining.
inline bool canSendClose(ngtcp2_conn* conn) {
  return conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn);
}

// HTTP/3 on a server connection once its handshake is done: nghttp3 with `cb` and the user
// data `user`, up to 100 client request streams, the server's control and QPACK streams
// opened and bound. 0, or NGTCP2_ERR_CALLBACK_FAILURE (for the handshake callback).
inline int startH3Server(nghttp3_conn*& h3, ngtcp2_conn* conn, const nghttp3_callbacks& cb, void* user) {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), user) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_conn_set_max_client_streams_bidi(h3, 100);
  std::int64_t c, e, d;
  if (ngtcp2_conn_open_uni_stream(conn, &c, nullptr) || ngtcp2_conn_open_uni_stream(conn, &e, nullptr) ||
      ngtcp2_conn_open_uni_stream(conn, &d, nullptr))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_conn_bind_control_stream(h3, c);
  nghttp3_conn_bind_qpack_streams(h3, e, d);
  return 0;
}

// A CONNECTION_CLOSE (no error) for `conn` in `buf`, its path in `ps`; its length, or 0
// when it did not come out.
inline std::size_t writeConnectionClose(ngtcp2_conn* conn, ngtcp2_path_storage& ps, std::span<std::uint8_t> buf) {
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, equic::now());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Drops from `byCid` the ids of `cids` that still lead to `self`.
template <class Map, class Ptr>
void forgetConnectionIds(Map& byCid, const std::vector<std::string>& cids, const Ptr& self) {
  for (const auto& c : cids) {
    auto it = byCid.find(c);
    if (it != byCid.end() && it->second == self) byCid.erase(it);
  }
}

// The base of a test server's connection class Conn: its QUIC handles, and the ids it goes
// by, entered in the server's `Shared::byCid` as ngtcp2 issues them and dropped from it
// when the connection ends.
template <class Conn, class Shared>
class ServerConnection : public std::enable_shared_from_this<Conn>, protected equic::ConnectionHandles {
 public:
  explicit ServerConnection(Shared& shared) : equic::ConnectionHandles(static_cast<Conn*>(this)), shared_(shared) {}

  // ngtcp2 issued another id for this connection (see setServerCallbacks).
  void onNewConnectionId(const ngtcp2_cid& cid) {
    shared_.byCid[cidKey(cid.data, cid.datalen)] = this->shared_from_this();
    cids_.push_back(cidKey(cid.data, cid.datalen));
  }
  const std::vector<std::string>& cids() const { return cids_; }

 protected:
  void forgetConnectionIds() { quic::forgetConnectionIds(shared_.byCid, cids_, this->shared_from_this()); }

  Shared& shared_;
  std::vector<std::string> cids_;
};

}  // namespace velmora::test::quic
