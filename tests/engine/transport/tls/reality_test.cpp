// REALITY: the token's wiring against worked values, and the whole handshake against the
// test node, which finishes only for a valid token and relays everything else to a decoy.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "engine/transport/tls/reality.h"
#include "tools/nodes/tls/reality_server.h"

namespace velmora::test {
namespace {

using namespace engine;

Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The fill is what gives the array a value: a std::array declared without an initializer holds
// indeterminate bytes.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

TEST(RealityToken, MatchesTheWorkedExample) {
  // Server key 32 x 0x22, client ephemeral key 32 x 0x11, random 00..1f, and a toy AAD.
  Bytes random(32);
  for (int i = 0; i < 32; ++i) random[i] = static_cast<std::uint8_t>(i);
  Bytes aad = unhex("0100002a0303");
  aad.insert(aad.end(), random.begin(), random.end());
  aad.push_back(0x20);
  aad.insert(aad.end(), 32, 0);
  auto serverPub = unhex("0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
  std::array<std::uint8_t, 32> pub;
  std::copy(serverPub.begin(), serverPub.end(), pub.begin());
  std::array<std::uint8_t, 8> sid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  auto t = tls::sealRealityToken(aad, random, filled(0x11), pub, sid, 1767225600, {26, 9, 9});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->authKey, unhex("f8248fa0d41d35ebabbe29b095788941bb71f1dfc0bdb70f4641412772351a48"));
  EXPECT_EQ(t->sessionId, unhex("d164660020da8682d869a0ea8b9e5c8d3a4db7237d240446c7730104fe24e0f0"));
  EXPECT_EQ(tls::hmac(EVP_sha512(), t->authKey, filled(0x33)),
            unhex("f9162b600b995c3618a35ab82a494206cf6ffc05df8c5763921c8d4479a6590a7142cea6362c63f64611220f8d213e09383a"
                  "07cffbcd3287fd4d477e0eea6856"));
}

// The leaf check reads the DER directly: only the node's certificate for this AuthKey
// yields its key, and nothing malformed gets past the walk.
TEST(RealityCertificate, OnlyTheNodesCertificateForTheAuthKeyGivesItsKey) {
  TemporaryCertificate node;
  const Bytes authKey(32, 0x5c), otherKey(32, 0x5d);
  const Bytes der = node.forAuthKey(authKey);
  auto key = tls::realityCertificateKey(der, authKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, node.publicKey());

  TempDir dir;
  auto pem = readFile(makeSelfSigned(dir, "www.example.com").cert);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  Bytes p256(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* out = p256.data();
  i2d_X509(x, &out);
  X509_free(x);

  auto changed = [&](std::function<void(Bytes&)> f) {
    Bytes d = der;
    f(d);
    return d;
  };
  struct Case {
    const char* name;
    Bytes der;
    Bytes authKey;
  } cases[] = {
      {"another AuthKey", der, otherKey},
      {"signature field changed", changed([](Bytes& d) { d.back() ^= 1; }), authKey},
      {"key changed", changed([&](Bytes& d) {
         auto at = std::search(d.begin(), d.end(), node.publicKey().begin(), node.publicKey().end());
         ASSERT_NE(at, d.end());
         *at ^= 1;
       }),
       authKey},
      {"truncated", changed([](Bytes& d) { d.pop_back(); }), authKey},
      {"trailing byte", changed([](Bytes& d) { d.push_back(0); }), authKey},
      {"length past the end", changed([](Bytes& d) { d[2] = 0xff; }), authKey},
      {"empty", {}, authKey},
      {"a P-256 certificate", p256, authKey},
  };
  for (const auto& c : cases) EXPECT_FALSE(tls::realityCertificateKey(c.der, c.authKey)) << c.name;
}

class RealityHandshake : public ::testing::Test {
 protected:
  RealityHandshake() : cert_(makeSelfSigned(dir_, "www.example.com")), decoyPort_(freePort()) {
    decoy_ = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(decoyPort_), "-cert",
                                 cert_.cert.string(), "-key", cert_.key.string(), "-rev"},
        dir_.path() / "decoy.log");
    waitForPort(decoyPort_);
  }

  RealityServerConfig serverConfig() {
    RealityServerConfig c;
    // Pairs with the public key in clientConfig(). Change one and the other has to follow, or the
    // two sides no longer agree and the hello is refused.
    c.privateKey = filled(0x22);
    c.shortIds = {"aa1234", ""};
    c.decoyPort = decoyPort_;
    return c;
  }
  tls::RealityConfig clientConfig() {
    tls::RealityConfig c;
    auto pub = unhex("0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
    std::copy(pub.begin(), pub.end(), c.publicKey.begin());
    // The node's "aa1234" written as eight bytes: 0xaa, 0x12, 0x34, then zero padding.
    c.shortId = {0xaa, 0x12, 0x34, 0, 0, 0, 0, 0};
    c.x25519MLKEM768 = true;
    return c;
  }
  // Handshake, then one echoed message; the error text when anything fails.
  std::string run(std::uint16_t port, tls::RealityConfig cfg) {
    // Capturing by reference is fine here because runAsync blocks until the coroutine has
    // finished, so port and cfg outlive it.
    return runAsync<std::string>([&]() -> asio::awaitable<std::string> {
      tls::ClientOptions o;
      o.serverName = "www.example.com";
      auto c = co_await tls::realityHandshake(co_await dialTcp(port), o, cfg);
      if (!c) co_return c.error().message();
      // A TLS record carries at most 16384 bytes of plaintext, so 50000 bytes need at least four
      // records in each direction.
      std::string msg(50000, 'r');
      co_await asio::async_write(**c, asio::buffer(msg), kTuple);
      std::string back(msg.size(), '\0');
      auto [ec, n] = co_await asio::async_read(**c, asio::buffer(back), kTuple);
      if (ec) co_return "read: " + ec.message();
      co_return back == msg ? "echoed" : "garbled";
    });
  }

  // Declaration order matters: the certificate is written into dir_ and the decoy uses both.
  // Destruction runs backwards, so the decoy is stopped before its directory is removed.
  TempDir dir_;
  CertFiles cert_;
  std::uint16_t decoyPort_;
  std::unique_ptr<Child> decoy_;
};

TEST_F(RealityHandshake, AuthenticatedHelloGetsTheTemporaryCertificate) {
  RealityTestServer server(serverConfig(), echoHandler);
  EXPECT_EQ(run(server.port(), clientConfig()), "echoed");
  EXPECT_EQ(server.authenticated(), 1);
  // An empty short id the node lists works too.
  auto cfg = clientConfig();
  cfg.shortId = {};
  EXPECT_EQ(run(server.port(), cfg), "echoed");
}

TEST_F(RealityHandshake, OtherHellosReachTheDecoyAndFail) {
  RealityTestServer server(serverConfig(), echoHandler);
  const std::string refused =
      "reality: the server answered with another certificate (authentication failed or the connection was redirected)";
  struct Case {
    const char* name;
    std::function<void(tls::RealityConfig&)> change;
    const char* serverSays;
  } cases[] = {
      {"short id", [](tls::RealityConfig& c) { c.shortId[0] = 0xbb; }, "invalid short id"},
      {"public key", [](tls::RealityConfig& c) { c.publicKey[5] ^= 1; }, "authentication failed"},
      {"no hybrid share", [](tls::RealityConfig& c) { c.x25519MLKEM768 = false; },
       "no X25519MLKEM768 share before X25519"},
  };
  int forwarded = 0;
  for (const auto& c : cases) {
    auto cfg = clientConfig();
    c.change(cfg);
    EXPECT_EQ(run(server.port(), cfg), refused) << c.name;
    EXPECT_EQ(server.lastRefusal(), c.serverSays) << c.name;
    EXPECT_EQ(server.forwarded(), ++forwarded);
  }
  EXPECT_EQ(server.authenticated(), 0);
}

TEST_F(RealityHandshake, CompressedCertificateIsAccepted) {
  auto sc = serverConfig();
  sc.compressCertificate = true;
  RealityTestServer server(sc, echoHandler);
  EXPECT_EQ(run(server.port(), clientConfig()), "echoed");
}

TEST_F(RealityHandshake, PlainX25519WorksWhereTheNodeAllowsIt) {
  auto sc = serverConfig();
  // Both ends have to change: with the default node configuration a hello without the hybrid share
  // is refused, as the "no hybrid share" case above shows.
  sc.requireMlkem = false;
  RealityTestServer server(sc, echoHandler);
  auto cfg = clientConfig();
  cfg.x25519MLKEM768 = false;
  EXPECT_EQ(run(server.port(), cfg), "echoed");
}

}  // namespace
}  // namespace velmora::test
