// The built-in TLS 1.3 client against openssl s_server on loopback: each cipher suite,
// RSA-PSS, ECDSA and Ed25519 certificates, the certificate policies, and refusals.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/ssl.hpp>

#include "engine/transport/tls/client_hello.h"
#include "engine/transport/tls/hello_keys.h"
#include "engine/transport/tls/openssl_conn.h"
#include "tools/nodes/tls/support.h"
#include "engine/transport/tls/tls13_client.h"

namespace velmora::test {
namespace {

using namespace engine;

// One s_server per case; -rev answers every line reversed.
class SServer {
 public:
  SServer(const TempDir& dir, const CertFiles& cert, std::vector<std::string> extra) : port_(freePort()) {
    std::vector<std::string> argv = {"openssl", "s_server",         "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   cert.cert.string(), "-key",    cert.key.string(),
                                     "-rev",    "-tls1_3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir.path() / ("s_server" + std::to_string(port_) + ".log"));
    waitForPort(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

// An empty error means success and reply holds the answer; after a failure error has the text and
// reply is empty.
struct Outcome {
  std::string error;
  std::string reply;
};

// Connects, shakes hands, sends line and reads the answer. Handshake failures come back as the
// client's own message, while read failures carry a "read: " prefix, so a test can tell the stages
// apart.
Outcome roundTrip(std::uint16_t port, tls::Tls13Options o, std::string line) {
  return runAsync<Outcome>([&]() -> asio::awaitable<Outcome> {
    auto c = co_await tls::tls13Handshake(co_await dialTcp(port), o);
    if (!c) co_return Outcome{c.error().message(), ""};
    co_await asio::async_write(**c, asio::buffer(line), kTuple);
    // Reversing a line keeps its length, so the reply is exactly as long as what was sent and the
    // read can wait for that many bytes.
    std::string back(line.size(), '\0');
    auto [ec, n] = co_await asio::async_read(**c, asio::buffer(back), kTuple);
    if (ec) co_return Outcome{"read: " + ec.message(), ""};
    co_return Outcome{"", back};
  });
}

// Every line reversed, as s_server -rev answers.
std::string reversedLines(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    std::reverse(line.begin(), line.end());
    out += line + "\n";
    at = nl + 1;
  }
  return out;
}

// A root of our own, made trusted for this process through SSL_CERT_FILE (read when the
// system roots are first loaded), and a localhost certificate it signed.
class TestRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = new TempDir();
    auto p = [&](const char* f) { return (dir_->path() / f).string(); };
    std::ofstream(p("ext")) << "subjectAltName=DNS:localhost\n";
    std::string cmd =
        "cd " + dir_->path().string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Velmora-Test-Root"
        " -keyout ca.key -out ca.crt && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -subj /CN=localhost -keyout leaf.key -out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.crt"
        " -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out leaf.crt >/dev/null 2>&1";
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    setenv("SSL_CERT_FILE", p("ca.crt").c_str(), 1);
    leaf_ = {dir_->path() / "leaf.crt", dir_->path() / "leaf.key"};
  }
  void TearDown() override { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  static inline CertFiles leaf_;
};
// The initializer registers the environment during static initialization, before main runs the
// tests. GoogleTest takes ownership of the object and deletes it.
const auto* const kTestRoot = ::testing::AddGlobalTestEnvironment(new TestRoot);

class Tls13Client : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Tls13Client, SpeaksEachCipherSuiteAndKeyType) {
  struct Case {
    const char* keyAlg;
    const char* suite;
    const char* error;
  } cases[] = {
      {"ec", "TLS_AES_128_GCM_SHA256", ""},
      {"rsa:2048", "TLS_AES_256_GCM_SHA384", ""},
      {"ec", "TLS_CHACHA20_POLY1305_SHA256", ""},
      // The browser offers no Ed25519 signatures, so such a server has nothing to sign with.
      {"ed25519", "TLS_AES_128_GCM_SHA256", "tls: server sent handshake_failure"},
  };
  for (const auto& c : cases) {
    // "rsa:2048" is shortened to "rsa" because the name goes into file names, the subject and the
    // alternative name. Both ec cases share "host-ec"; that works because the previous server ends
    // with its loop iteration, before the files are rewritten.
    auto cert = makeSelfSigned(dir_, std::string("host-") + (c.keyAlg[0] == 'r' ? "rsa" : c.keyAlg), c.keyAlg);
    SServer server(dir_, cert, {"-ciphersuites", c.suite});
    tls::Tls13Options o;
    o.tls.serverName = "localhost";
    o.tls.skipCertVerify = true;
    // Long enough to span several records each way.
    std::string text;
    // Twelve lines of 4001 bytes make 48012 bytes, at least three full-size TLS records. Adding l
    // shifts the alphabet from line to line, so lines that were swapped or repeated would be
    // noticed.
    for (int l = 0; l < 12; ++l) {
      for (int i = 0; i < 4000; ++i) text.push_back(static_cast<char>('a' + (i * 7 + l) % 26));
      text.push_back('\n');
    }
    auto out = roundTrip(server.port(), o, text);
    EXPECT_EQ(out.error, c.error) << c.suite;
    if (!*c.error) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing both 48 KB texts.
      EXPECT_TRUE(out.reply == reversedLines(text)) << c.suite;
    }
  }
}

TEST_F(Tls13Client, ServerThatSpeaksFirstGetsOurFinished) {
  // Our last flight waits for the first write; a client that reads first must send it
  // anyway, or the server never finishes its handshake and the read never completes.
  auto cert = makeSelfSigned(dir_);
  asio::io_context serverIo;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert.cert.string());
  ctx.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
  tcp::acceptor acc(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      serverIo,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(kTuple);
        if (ec) co_return;
        asio::ssl::stream<tcp::socket> t(std::move(s), ctx);
        auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        co_await asio::async_write(t, asio::buffer(std::string_view("hello\n")), kTuple);
        char b[1];
        co_await t.async_read_some(asio::buffer(b), kTuple);  // until the client goes
      },
      asio::detached);
  std::thread serverThread([&] { serverIo.run(); });
  tls::Tls13Options o;
  o.tls.serverName = "localhost";
  o.tls.skipCertVerify = true;
  std::string greeting;
  try {
    greeting = runAsync<std::string>(
        [&]() -> asio::awaitable<std::string> {
          auto c = co_await tls::tls13Handshake(co_await dialTcp(acc.local_endpoint().port()), o);
          if (!c) co_return c.error().message();
          std::string line(6, '\0');
          auto [ec, n] = co_await asio::async_read(**c, asio::buffer(line), kTuple);
          co_return ec ? "read: " + ec.message() : line;
        },
        std::chrono::seconds(5));
  } catch (const std::exception& e) {
    greeting = e.what();
  }
  serverIo.stop();
  serverThread.join();
  EXPECT_EQ(greeting, "hello\n");
}

TEST_F(Tls13Client, CertificatePolicies) {
  auto cert = makeSelfSigned(dir_);
  SServer server(dir_, cert, {});
  std::string fpCmd = "openssl x509 -in " + cert.cert.string() + " -noout -fingerprint -sha256 | cut -d= -f2 > " +
                      (dir_.path() / "fp").string();
  ASSERT_EQ(std::system(fpCmd.c_str()), 0);
  std::string pin = readFile(dir_.path() / "fp");
  pin.erase(pin.find_last_not_of("\n") + 1);
  struct Case {
    bool skip;
    std::string fingerprint;
    std::string error;
  } cases[] = {
      {false, "", "tls: certificate verify failed: self-signed certificate"},
      {false, pin, ""},
      {true, std::string(64, '0'), "tls: certificate fingerprint mismatch"},
      {true, "", ""},
  };
  for (const auto& c : cases) {
    tls::Tls13Options o;
    o.tls.serverName = "localhost";
    o.tls.skipCertVerify = c.skip;
    o.tls.fingerprint = c.fingerprint;
    auto out = roundTrip(server.port(), o, "ping\n");
    EXPECT_EQ(out.error, c.error) << c.fingerprint;
    if (c.error.empty()) {
      EXPECT_EQ(out.reply, reversedLines("ping\n"));
    }
  }
}

TEST_F(Tls13Client, ChainsAreCheckedAgainstTheRootsAndTheName) {
  SServer server(dir_, TestRoot::leaf_, {});
  struct Case {
    std::string name, error;
  } cases[] = {
      {"localhost", ""},
      {"other.example", "tls: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    tls::Tls13Options o;
    o.tls.serverName = c.name;
    auto out = roundTrip(server.port(), o, "ping\n");
    EXPECT_EQ(out.error, c.error) << c.name;
    // OpenSSL's stack, used for plain `tls`, applies the same policy.
    auto viaOpenssl = runAsync<std::string>([&]() -> asio::awaitable<std::string> {
      auto r = co_await tls::opensslHandshake(co_await dialTcp(server.port()), o.tls);
      co_return r ? std::string() : r.error().message();
    });
    EXPECT_EQ(viaOpenssl, c.error) << c.name;
  }
}

TEST_F(Tls13Client, HelloRetryRequestGetsASecondHello) {
  // Groups we list without sending a share: the server asks again, the second hello
  // carries the share and the handshake completes.
  auto cert = makeSelfSigned(dir_);
  for (const char* group : {"P-256", "P-384"}) {
    // The server accepts only this one group, so the handshake cannot finish with the shares in
    // the first hello.
    SServer server(dir_, cert, {"-groups", group});
    tls::Tls13Options o;
    o.tls.serverName = "localhost";
    o.tls.skipCertVerify = true;
    auto out = roundTrip(server.port(), o, "retry\n");
    EXPECT_EQ(out.error, "") << group;
    EXPECT_EQ(out.reply, reversedLines("retry\n")) << group;
  }
}

TEST_F(Tls13Client, RefusalsAreClearErrors) {
  auto cert = makeSelfSigned(dir_);
  // No group in common at all.
  SServer ffdhe(dir_, cert, {"-groups", "ffdhe2048"});
  // Certificate checks are off, so the errors expected below can come only from the negotiation.
  // The same options serve both servers, with ALPN added for the second.
  tls::Tls13Options o;
  o.tls.serverName = "localhost";
  o.tls.skipCertVerify = true;
  EXPECT_EQ(roundTrip(ffdhe.port(), o, "x\n").error, "tls: server sent handshake_failure");
  // No shared ALPN protocol: the server's alert is reported.
  SServer alpn(dir_, cert, {"-alpn", "imap"});
  // The client offers only h2 and the server knows only imap, so the lists have nothing in common.
  o.tls.alpn = {"h2"};
  auto out = roundTrip(alpn.port(), o, "x\n");
  EXPECT_EQ(out.error, "tls: server sent no_application_protocol");
}

TEST_F(Tls13Client, PendingReadIsCancellable) {
  auto cert = makeSelfSigned(dir_);
  SServer server(dir_, cert, {});
  tls::Tls13Options o;
  o.tls.serverName = "localhost";
  o.tls.skipCertVerify = true;
  // The server sends nothing unasked: only cancellation can end this read. Were it
  // ignored, the race below would never finish and runAsync would time out.
  auto which = runAsync<std::size_t>([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await tls::tls13Handshake(co_await dialTcp(server.port()), o);
    if (!c) throw std::runtime_error(c.error().message());
    char b[16];
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto r =
        co_await ((*c)->async_read_some(asio::buffer(b), asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);
}

TEST(ChromeHello, FollowsTheBrowserLayout) {
  tls::HelloParams p;
  p.serverName = "www.example.com";
  p.keyShares = {{tls::kGroupX25519MLKEM768, tls::Bytes(1216, 7)}, {tls::kGroupX25519, tls::Bytes(32, 9)}};
  auto a = tls::buildChromeHello(p).message;
  auto b = tls::buildChromeHello(p).message;
  auto u16 = [](const tls::Bytes& m, std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); };
  ASSERT_EQ(a[0], 1);
  std::size_t at = 4 + 2 + 32;
  ASSERT_EQ(a[at], 32);
  at += 33;
  ASSERT_EQ(u16(a, at), 32);  // 16 cipher suites
  EXPECT_TRUE(tls::isGrease(u16(a, at + 2)));
  EXPECT_EQ(u16(a, at + 4), 0x1301);
  EXPECT_EQ(u16(a, at + 32), 0x0035);
  at += 34;
  EXPECT_EQ(a[at], 1);
  EXPECT_EQ(a[at + 1], 0);
  at += 2;
  auto extensions = [&](const tls::Bytes& m, std::size_t from) {
    std::vector<std::pair<std::uint16_t, tls::Bytes>> out;
    std::size_t end = from + 2 + u16(m, from);
    EXPECT_EQ(end, m.size());
    for (std::size_t i = from + 2; i < end;) {
      std::uint16_t t = u16(m, i), len = u16(m, i + 2);
      out.emplace_back(t, tls::Bytes(m.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                     m.begin() + static_cast<std::ptrdiff_t>(i + 4 + len)));
      i += 4 + len;
    }
    return out;
  };
  auto ea = extensions(a, at), eb = extensions(b, at);
  ASSERT_EQ(ea.size(), 18u);  // 16 + two GREASE
  EXPECT_TRUE(tls::isGrease(ea.front().first));
  EXPECT_TRUE(ea.front().second.empty());
  EXPECT_TRUE(tls::isGrease(ea.back().first));
  EXPECT_EQ(ea.back().second, tls::Bytes{0});
  EXPECT_NE(ea.front().first, ea.back().first);
  std::set<std::uint16_t> types;
  for (auto& [t, body] : ea)
    if (!tls::isGrease(t)) types.insert(t);
  std::set<std::uint16_t> expected = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                                      0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d};
  EXPECT_EQ(types, expected);
  for (auto& [t, body] : ea) {
    if (t == 0x0033) {
      // GREASE share (one zero byte), then the hybrid share before X25519.
      EXPECT_TRUE(tls::isGrease(u16(body, 2)));
      EXPECT_EQ(u16(body, 4), 1);
      EXPECT_EQ(u16(body, 7), tls::kGroupX25519MLKEM768);
      EXPECT_EQ(u16(body, 9), 1216);
      EXPECT_EQ(u16(body, 11 + 1216), tls::kGroupX25519);
    }
    if (t == 0x000a) {
      EXPECT_TRUE(tls::isGrease(u16(body, 2)));
      EXPECT_EQ(u16(body, 4), 0x11ec);
      EXPECT_EQ(u16(body, 6), 0x001d);
    }
    if (t == 0x0010) {
      EXPECT_EQ(body, (tls::Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
    }
    if (t == 0x000d) {
      EXPECT_EQ(body.size(), 18u);
    }
  }
  // The order is shuffled per hello (same set); with 16 extensions, equal orders twice
  // in a row are vanishingly rare unless the shuffle is missing.
  bool sameOrder = true;
  for (std::size_t i = 0; i < ea.size(); ++i)
    sameOrder = sameOrder && (i >= eb.size() ||
                              (tls::isGrease(ea[i].first) ? tls::isGrease(eb[i].first) : ea[i].first == eb[i].first));
  EXPECT_FALSE(sameOrder);
  // An IP address as server name sends no SNI.
  p.serverName = "192.0.2.1";
  auto ip = tls::buildChromeHello(p).message;
  for (auto& [t, body] : extensions(ip, at)) EXPECT_NE(t, 0x0000);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

TEST(HelloKeys, EverySetIsFreshAndItsHalvesMatch) {
  // More sets than the stock holds, taken from two threads at once: none is handed out
  // twice, and each private key belongs to its public key.
  std::vector<std::unique_ptr<engine::tls::HelloKeys>> a, b;
  std::thread other([&] {
    for (int i = 0; i < 24; ++i) b.push_back(engine::tls::takeHelloKeys());
  });
  for (int i = 0; i < 24; ++i) a.push_back(engine::tls::takeHelloKeys());
  other.join();
  std::set<std::array<std::uint8_t, 32>> publics;
  const std::array<std::uint8_t, 32> base = {9};
  for (auto* list : {&a, &b}) {
    for (const auto& k : *list) {
      EXPECT_TRUE(publics.insert(k->x25519.pub).second);
      EXPECT_TRUE(publics.insert(k->hybridX25519.pub).second);
      EXPECT_EQ(*engine::tls::x25519(k->x25519.priv, base), k->x25519.pub);
      EXPECT_EQ(*engine::tls::x25519(k->hybridX25519.priv, base), k->hybridX25519.pub);
      std::vector<std::uint8_t> ct(engine::tls::mlkem::kCiphertextSize);
      std::array<std::uint8_t, 32> sent{}, got{};
      ASSERT_TRUE(engine::tls::mlkem::encapsulate(k->kem.ek.data(), ct.data(), sent.data()));
      engine::tls::mlkem::decaps(k->kem.dk.data(), ct.data(), got.data());
      EXPECT_EQ(sent, got);
    }
  }
}

}  // namespace
}  // namespace velmora::test
