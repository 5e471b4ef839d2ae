// The part of a QUIC client connection that the engine's clients (Hysteria 2, DNS over
// QUIC and over HTTP/3) share: the UDP socket it starts from, the ngtcp2 connection with
// its TLS session, reading a received packet in and what a failed read means, the expiry
// timer, and the CONNECTION_CLOSE at the end. Each client keeps its own packet I/O (batches
// and obfuscation, or a proxied path), streams, sending and state.
//
// ClientConnection<Owner> is a base of the owning class (CRTP), which befriends it and
// provides, all on the connection's own executor:
//   bool closed() const;                            the connection has ended
//   void die(Error reason, bool sendClose);         ends it
//   void flush();                                   writes what is due, re-arms the timer
//   Error remoteCloseError();                       the server closed it, in the owner's words
//   Error handshakeFailure(std::string_view alert); TLS failed with that alert
//   Error callbackFailure();                        one of the owner's callbacks failed
//   static constexpr const char* kIdleReason, kHandshakeTimeoutReason;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/error.h"
#include "engine/common/asio.h"
#include "engine/transport/quic/client_tls.h"
#include "engine/transport/quic/connection.h"
#include "engine/transport/quic/quic_util.h"

namespace velmora::engine::quic {

// A UDP socket for `remote`'s family on an ephemeral port, bound to the default interface
// (beside a TUN adapter the QUIC packets leave by it), non-blocking. The error is the cause
// alone; callers say what failed in their own words.
Result<asio::ip::udp::socket> openUdpSocket(const asio::any_io_executor& executor,
                                            const asio::ip::udp::endpoint& remote);

// How a connection ended, and whether a CONNECTION_CLOSE should still go out.
struct ConnectionEnd {
  Error reason;
  bool sendClose = true;
};

// The TLS side of a new client connection.
struct ClientTls {
  gnutls_certificate_credentials_t cred = nullptr;
  std::span<const std::string_view> alpn;  // offered in this order; nothing when empty
  std::string_view serverName;             // sent as SNI unless it is an IP literal
  const char* verifyName = nullptr;        // the certificate's name to check; null: no check. Outlives the session
};

class ClientConnectionBase : protected ConnectionHandles {
 protected:
  ClientConnectionBase(void* owner, const asio::any_io_executor& executor)
      : ConnectionHandles(owner), expiryTimer_(executor) {}

  // The connection on the path localAddr_ -> remoteAddr_, with `callbacks` (whose user
  // data is the owner), the ids, settings and transport parameters of `start`, and its TLS
  // session.
  Result<void> open(const ngtcp2_callbacks& callbacks, const ClientStart& start, const ClientTls& tls);

  // Writes the CONNECTION_CLOSE into `buf`: an application close with `appError`, a
  // transport one without. 0 when there is nothing to send (no connection, or it is
  // closing or draining already).
  std::size_t writeClose(std::span<std::uint8_t> buf, std::optional<std::uint64_t> appError);

  // The TLS alert that failed the handshake, by name.
  std::string_view tlsAlertName() const;

  static Error quicError(int rv) { return Error(fmt::format("quic: {}", ngtcp2_strerror(rv))); }

  SockAddr localAddr_, remoteAddr_;
  asio::steady_timer expiryTimer_;
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;
};

template <class Owner>
class ClientConnection : public ClientConnectionBase {
 protected:
  ClientConnection(Owner* owner, const asio::any_io_executor& executor) : ClientConnectionBase(owner, executor) {}

  // Feeds one received packet to the connection; how the connection ended if it did.
  std::optional<ConnectionEnd> readPacket(std::span<const std::uint8_t> packet) {
    ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now());
    if (rv == 0) [[likely]]
      return std::nullopt;
    return readFailure(rv);
  }

  // Wakes at `expiry` (the library's, or an earlier one of the owner's) to let the library
  // handle its timers, then flushes. A timer armed for no later than that stays: waking
  // early is harmless, re-arming on every packet is not.
  void armExpiry(ngtcp2_tstamp expiry) {
    if (expiry == UINT64_MAX) {
      expiryTimer_.cancel();
      armedExpiry_ = UINT64_MAX;
      return;
    }
    if (armedExpiry_ <= expiry && armedExpiry_ > now()) return;
    armedExpiry_ = expiry;
    expiryTimer_.expires_at(toTimePoint(expiry));
    expiryTimer_.async_wait([weak = owner().weak_from_this(), expiry](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto& base = static_cast<ClientConnection&>(*self);
      if (self->closed() || base.armedExpiry_ != expiry) return;
      base.armedExpiry_ = UINT64_MAX;
      base.handleExpiry();
    });
  }

  // The connection is over: no timer any more.
  void stopExpiry() {
    expiryTimer_.cancel();
    armedExpiry_ = UINT64_MAX;
  }

 private:
  Owner& owner() { return static_cast<Owner&>(*this); }

  ConnectionEnd readFailure(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
      case NGTCP2_ERR_CLOSING: return {owner().remoteCloseError(), false};
      case NGTCP2_ERR_DROP_CONN: return {Error("quic: connection dropped"), false};
      case NGTCP2_ERR_CALLBACK_FAILURE: return {owner().callbackFailure(), true};
      case NGTCP2_ERR_CRYPTO: return {owner().handshakeFailure(tlsAlertName()), true};
      default: return {quicError(rv), true};
    }
  }

  void handleExpiry() {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return owner().die(Error(Owner::kIdleReason), false);
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return owner().die(Error(Owner::kHandshakeTimeoutReason), false);
    if (rv != 0) return owner().die(quicError(rv), true);
    owner().flush();
  }
};

}  // namespace velmora::engine::quic
