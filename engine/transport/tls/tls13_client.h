// The built-in TLS 1.3 client: full control of the ClientHello (browser shape, REALITY's
// session id), libcrypto for every primitive.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/options.h"

typedef struct x509_st X509;

namespace velmora::engine::tls {

// Ways a caller shapes the handshake (REALITY uses both).
struct HandshakeHooks {
  // Given the hello with a zeroed session id, the hello's random and the X25519 private
  // key offered in it, returns the 32-byte session id to put in its place.
  std::function<Result<Bytes>(ByteView hello, ByteView random, ByteView x25519Private)> sessionId;
  // Given the leaf certificate as sent (DER), before anything parses it: an Ed25519 key
  // when the leaf is trusted without the PKI checks as a certificate of that key (the
  // CertificateVerify is then checked with it and the chain is never parsed); nothing to
  // run the ordinary checks; an error ends the handshake.
  std::function<Result<std::optional<std::array<std::uint8_t, 32>>>(ByteView leafDer)> trustLeaf;
};

struct Tls13Options {
  ClientOptions tls;
  bool offerX25519MLKEM768 = true;
  HandshakeHooks hooks;
};

// A TLS stream whose records can be bypassed: Vision moves each direction from TLS
// records to the bare socket once the inner handshake is over.
class RecordConn : public Conn {
 public:
  // The transport under the records.
  virtual Conn& raw() = 0;
  // From now on writes go to raw() unprotected.
  virtual void writeDirect() = 0;
  // From now on reads come from raw(): first any bytes already read but not yet
  // decrypted, then raw() itself. Decrypted bytes not yet read are delivered first.
  virtual void readDirect() = 0;
  // Number of decrypted bytes waiting to be read.
  virtual std::size_t buffered() const = 0;
  const std::string& alpn() const { return alpn_; }

 protected:
  std::string alpn_;
};

asio::awaitable<Result<std::unique_ptr<RecordConn>>> tls13Handshake(ConnPtr inner, const Tls13Options& options);

}  // namespace velmora::engine::tls
