// The OpenSSL client against an in-process OpenSSL server that reports what each
// handshake was: the key exchange group chosen, and whether a ticket resumed it.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine/transport/tls/openssl_conn.h"
#include "tools/nodes/tls/support.h"

namespace velmora::test {
namespace {

using namespace engine;

struct Handshake {
  std::string group;
  bool resumed = false;
};

class ReportingServer {
 public:
  // With a `greeting` the server speaks first once its handshake is done.
  ReportingServer(const CertFiles& cert, const char* groups, std::string greeting = {})
      : ctx_(asio::ssl::context::tls_server),
        acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        greeting_(std::move(greeting)) {
    ctx_.use_certificate_chain_file(cert.cert.string());
    ctx_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_.native_handle(), groups);
    // One ticket per handshake, so a test can count them.
    SSL_CTX_set_num_tickets(ctx_.native_handle(), 1);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReportingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  std::vector<Handshake> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    auto t = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s), ctx_);
    auto [hec] = co_await t->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    SSL* h = t->native_handle();
    {
      std::lock_guard l(mu_);
      seen_.push_back({OBJ_nid2sn(SSL_get_negotiated_group(h)), SSL_session_reused(h) == 1});
    }
    if (!greeting_.empty()) {
      auto [gec, gn] = co_await asio::async_write(*t, asio::buffer(greeting_), kTuple);
      if (gec) co_return;
    }
    char b[64];
    for (;;) {
      auto [ec, n] = co_await t->async_read_some(asio::buffer(b), kTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(*t, asio::buffer(b, n), kTuple);
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acc_;
  std::string greeting_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Handshake> seen_;
};

// Hex SHA-256 of a PEM certificate file, as the `fingerprint` option takes it.
std::string certificateSha256(const std::filesystem::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char md[32];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

class OpensslClient : public ::testing::Test {
 protected:
  tls::ClientOptions options(std::string serverName = "localhost") const {
    tls::ClientOptions o;
    o.serverName = std::move(serverName);
    o.skipCertVerify = true;
    return o;
  }
  TempDir dir_;
  CertFiles cert_ = makeSelfSigned(dir_);
};

// One round trip over a fresh connection.
asio::awaitable<ConnPtr> echoOnce(std::uint16_t port, std::shared_ptr<tls::OpensslContext> ctx,
                                  const tls::ClientOptions& o) {
  auto c = co_await tls::opensslHandshake(co_await dialTcp(port), std::move(ctx), o);
  if (!c) throw std::runtime_error(c.error().message());
  char b = 'x';
  co_await asio::async_write(**c, asio::buffer(&b, 1), kTuple);
  auto [ec, n] = co_await asio::async_read(**c, asio::buffer(&b, 1), kTuple);
  if (ec) throw std::runtime_error("read: " + ec.message());
  co_return std::move(*c);
}

TEST_F(OpensslClient, SharesX25519FirstWhateverTheSystemPrefers) {
  // The server takes the client's share when it can and asks for another group when it
  // cannot; either way the handshake completes on the first group both support.
  struct Case {
    const char* serverGroups;
    const char* chosen;
  } cases[] = {{"P-384:P-256:X25519", "X25519"}, {"P-256", "prime256v1"}, {"P-384", "secp384r1"}};
  for (const auto& c : cases) {
    ReportingServer server(cert_, c.serverGroups);
    auto ctx = tls::makeOpensslContext(options());
    ASSERT_TRUE(ctx) << ctx.error().message();
    runAsync<int>([&]() -> asio::awaitable<int> {
      co_await echoOnce(server.port(), *ctx, options());
      co_return 0;
    });
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u) << c.serverGroups;
    EXPECT_EQ(seen[0].group, c.chosen) << c.serverGroups;
  }
}

TEST_F(OpensslClient, ResumesWithEachTicketOnce) {
  ReportingServer server(cert_, "X25519");
  auto o = options();
  o.fingerprint = certificateSha256(cert_.cert);  // the pin holds on resumed connections too
  auto ctx = tls::makeOpensslContext(o);
  ASSERT_TRUE(ctx) << ctx.error().message();
  runAsync<int>([&]() -> asio::awaitable<int> {
    co_await echoOnce(server.port(), *ctx, o);  // full: brings a ticket
    co_await echoOnce(server.port(), *ctx, o);  // resumed: uses it, brings the next
    // Resumed, but its own new ticket is not read yet: the connection after it finds none.
    // (A write sends our Finished, so the server completes this handshake too.)
    auto held = co_await tls::opensslHandshake(co_await dialTcp(server.port()), *ctx, o);
    if (!held) throw std::runtime_error(held.error().message());
    co_await asio::async_write(**held, asio::buffer(std::string_view("x")), kTuple);
    co_await echoOnce(server.port(), *ctx, o);
    co_await echoOnce(server.port(), *ctx, options("other.example"));  // tickets are per name
    co_return 0;
  });
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  std::vector<bool> resumed;
  for (const auto& h : seen) resumed.push_back(h.resumed);
  // The held connection and the one after it finish their handshakes in either order on
  // the server; one of the two resumed.
  EXPECT_EQ(resumed[0], false);
  EXPECT_EQ(resumed[1], true);
  EXPECT_NE(resumed[2], resumed[3]);
  EXPECT_EQ(resumed[4], false);
}

TEST_F(OpensslClient, ATicketTheServerCannotReadCostsOnlyAFullHandshake) {
  auto ctx = tls::makeOpensslContext(options());
  ASSERT_TRUE(ctx) << ctx.error().message();
  ReportingServer first(cert_, "X25519");
  // Another server under the same name has ticket keys of its own.
  ReportingServer second(cert_, "X25519");
  runAsync<int>([&]() -> asio::awaitable<int> {
    co_await echoOnce(first.port(), *ctx, options());
    co_await echoOnce(second.port(), *ctx, options());
    co_await echoOnce(second.port(), *ctx, options());
    co_return 0;
  });
  auto seen = second.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].resumed);
  EXPECT_TRUE(seen[1].resumed);
}

TEST_F(OpensslClient, OurFinishedReachesAServerThatSpeaksFirst) {
  // Our last flight waits for the first write; reading first must send it, or the server
  // never completes its handshake and never speaks. Writing first must carry it too.
  ReportingServer server(cert_, "X25519", "hello\n");
  auto ctx = tls::makeOpensslContext(options());
  ASSERT_TRUE(ctx) << ctx.error().message();
  std::string got;
  try {
    got = runAsync<std::string>(
        [&]() -> asio::awaitable<std::string> {
          auto c = co_await tls::opensslHandshake(co_await dialTcp(server.port()), *ctx, options());
          if (!c) co_return c.error().message();
          std::string line(6, '\0');
          auto [ec, n] = co_await asio::async_read(**c, asio::buffer(line), kTuple);
          if (ec) co_return "read: " + ec.message();
          // And a write after the flight went out alone: echoed after the greeting.
          co_await asio::async_write(**c, asio::buffer(std::string_view("x")), kTuple);
          char b = 0;
          auto [ec2, n2] = co_await asio::async_read(**c, asio::buffer(&b, 1), kTuple);
          co_return ec2 ? "echo: " + ec2.message() : line + b;
        },
        std::chrono::seconds(5));
  } catch (const std::exception& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "hello\nx");
}

}  // namespace
}  // namespace velmora::test
