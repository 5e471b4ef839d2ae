// The engine's extra trusted CA certificates: the configuration's custom certificates,
// trusted in addition to the system roots wherever the engine checks a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX, kept out of this header

namespace velmora::engine {

// Drops every extra certificate (a new configuration starts from the system roots).
void resetExtraCertificates();
// Adds every certificate of a PEM text. Nothing is added when any of them is bad.
Result<> addExtraCertificate(std::string_view pem);
std::size_t extraCertificateCount();
// Changes with every reset and add, so that cached TLS contexts know to rebuild.
std::uint64_t extraCertificatesGeneration();

// Makes `ctx` trust the system roots and the extra certificates.
Result<> applyEngineTrust(ssl_ctx_st* ctx);

}  // namespace velmora::engine
