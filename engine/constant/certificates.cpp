/*
 * Keeps one process-wide list of extra CA certificates and loads it, after the system roots, into
 * an OpenSSL context. Adding parses the whole text before taking the lock, so the list receives
 * all of its certificates or none. A reset or a successful add raises the generation; contexts
 * filled earlier do not change and need the trust applied again.
 */
#include "engine/constant/certificates.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::engine {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::shared_ptr<X509>;

struct Registry {
  // Guards certs. The generation is atomic so that it can be read without the lock.
  std::mutex mu;
  std::vector<X509Ptr> certs;
  std::atomic<std::uint64_t> generation{0};
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string opensslError(std::string_view fallback) {
  // Takes the oldest queued error, then empties the queue so that leftovers are not blamed on a
  // later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void resetExtraCertificates() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.certs.clear();
  r.generation.fetch_add(1, std::memory_order_relaxed);
}

Result<> addExtraCertificate(std::string_view pem) {
  // The memory BIO takes its length as an int, so a larger size would not survive the cast.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return fail("certificate text too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("out of memory");
  std::vector<X509Ptr> parsed;
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) parsed.emplace_back(x, X509Free{});
  // The loop ends with "no start line" at the end of the text; anything else is a bad block.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return fail(opensslError("bad certificate"));
  ERR_clear_error();
  if (parsed.empty()) return fail("no certificate found in PEM text");

  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.certs.insert(r.certs.end(), parsed.begin(), parsed.end());
  r.generation.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::size_t extraCertificateCount() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.certs.size();
}

std::uint64_t extraCertificatesGeneration() { return registry().generation.load(std::memory_order_relaxed); }

Result<> applyEngineTrust(ssl_ctx_st* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(opensslError("load system roots"));
  std::vector<X509Ptr> certs;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Copying the shared pointers keeps the certificates alive if another thread resets the list,
    // and frees the lock before the OpenSSL work.
    certs = r.certs;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : certs) {
    // A certificate that is already in the store (a system root added again) is fine.
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
  }
  return {};
}

}  // namespace velmora::engine
