// The client side of the built-in TLS 1.3 handshake as a state machine over whole
// records: it never suspends, the coroutine around it does the I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/tls13_client.h"

namespace velmora::engine::tls {

class Handshaker {
 public:
  explicit Handshaker(const Tls13Options& options);
  ~Handshaker();
  Handshaker(const Handshaker&) = delete;
  Handshaker& operator=(const Handshaker&) = delete;

  // The first ClientHello record.
  Result<Bytes> start();
  // One record in; bytes to send out (possibly none). done() tells when it is over.
  Result<Bytes> onRecord(std::uint8_t type, Bytes record);
  bool done() const;

  // The application traffic keys and what was negotiated, once done().
  RecordCipher takeReadCipher();
  RecordCipher takeWriteCipher();
  const std::string& alpn() const;
  std::uint16_t suite() const;
  const Bytes& serverAppSecret() const;
  const Bytes& clientAppSecret() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::engine::tls
