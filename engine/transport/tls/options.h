// Client-side TLS settings shared by every layer that wraps a Conn in TLS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::engine::tls {

struct ClientOptions {
  std::string serverName;  // SNI and the name the certificate must carry
  std::string verifyName;  // when set, the certificate is checked against this name instead
  std::vector<std::string> alpn;
  bool skipCertVerify = false;
  std::string fingerprint;        // SHA-256 of the leaf certificate, hex (colons allowed)
  std::string certificate;        // client certificate: PEM text or a file path
  std::string privateKey;         // its key: PEM text or a file path
  std::string clientFingerprint;  // browser hello to imitate ("chrome"); empty: plain hello
};

// Parses a SHA-256 pin; an empty text is an empty result.
Result<std::vector<std::uint8_t>> parseFingerprint(std::string_view text);

}  // namespace velmora::engine::tls
