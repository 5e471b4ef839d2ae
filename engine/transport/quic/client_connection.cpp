/*
 * Gets a QUIC client connection onto the wire and ends it. A socket is opened, then open() builds
 * the ngtcp2 connection, then the TLS session, and ties the two together last. Both handles are
 * stored in the inherited members as they are created, so after a failed open() releaseHandles()
 * still frees what exists. localAddr_ and remoteAddr_ must be filled in before open(), which takes
 * the path from them.
 */
#include "engine/transport/quic/client_connection.h"

#include "engine/component/dialer/dialer.h"

namespace velmora::engine::quic {

using asio::ip::udp;

Result<udp::socket> openUdpSocket(const asio::any_io_executor& executor, const udp::endpoint& remote) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  // Skipped when open failed, so that ec still holds the first cause and not the error of a bind
  // on a closed socket. Each early return closes the socket through its destructor.
  if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
  if (ec) return fail(ec.message());
  if (auto bound = dialer::BindToDefaultInterface(socket.native_handle(), remote.address().is_v6()); !bound)
    return std::unexpected(bound.error());
  socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  return socket;
}

Result<void> ClientConnectionBase::open(const ngtcp2_callbacks& callbacks, const ClientStart& start,
                                        const ClientTls& tls) {
  ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
  const int rv = ngtcp2_conn_client_new(&conn_, &start.dcid, &start.scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &start.settings, &start.params, nullptr, ref_.user_data);
  if (rv != 0) return failf("quic: {}", ngtcp2_strerror(rv));
  if (auto r = initClientSession(tls_, &ref_, tls.cred); !r) return r;
  if (!tls.alpn.empty()) {
    std::vector<gnutls_datum_t> alpn;
    alpn.reserve(tls.alpn.size());
    for (const auto p : tls.alpn)
      alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), 0);
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(tls.serverName), ec);
  // An error from make_address means the name is no IP literal, and only then does it go out as
  // SNI.
  if (ec) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.serverName.data(), tls.serverName.size());
  if (tls.verifyName) gnutls_session_set_verify_cert(tls_, tls.verifyName, 0);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// A successful write moves ngtcp2 into its closing period, so a second call returns 0 and the
// close is produced once. A negative result from ngtcp2 also becomes 0: the caller just has
// nothing to send.
std::size_t ClientConnectionBase::writeClose(std::span<std::uint8_t> buf, std::optional<std::uint64_t> appError) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (appError) ngtcp2_connection_close_error_set_application_error(&ccerr, *appError, nullptr, 0);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string_view ClientConnectionBase::tlsAlertName() const {
  const char* alert =
      gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
  // GnuTLS returns null for an alert number it doesn't know, and a string_view must not be built
  // from null.
  return alert ? alert : "alert";
}

}  // namespace velmora::engine::quic
