// Names recovered from real first bytes: a ClientHello written by OpenSSL, a QUIC Initial
// written by the engine's QUIC client (ngtcp2 with GnuTLS), HTTP request heads; and the
// sniffer section's ports and skip lists.
#include "engine/component/sniffer/sniffer.h"

#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "engine/transport/hysteria2/client.h"

namespace velmora::engine::sniffer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first flight of an OpenSSL client: its ClientHello records.
Bytes clientHello(const char* serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  SSL_connect(ssl);  // wants the server's answer; the ClientHello is written
  Bytes hello(static_cast<std::size_t>(BIO_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(Sniffer, TlsServerNameFromARealClientHello) {
  const Bytes hello = clientHello("Video.Example.TEST");
  ASSERT_GT(hello.size(), 100u);
  EXPECT_EQ(sniffTLS(hello), "video.example.test");
  EXPECT_EQ(sniffTLS(clientHello(nullptr)), std::nullopt);
  // Cut before the name, or not a handshake at all: nothing, and no read past the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{60}})
    EXPECT_EQ(sniffTLS(std::span(hello).first(cut)), std::nullopt) << cut;
  Bytes alert = hello;
  alert[0] = 21;
  EXPECT_EQ(sniffTLS(alert), std::nullopt);
}

TEST(Sniffer, HttpHost) {
  struct Case {
    const char* head;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nUser-Agent: t\r\nHost: Web.Example.test:8080\r\n\r\n", "web.example.test"},
      {"POST / HTTP/1.0\r\nhost:a.test\r\n\r\n", "a.test"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"\x16\x03\x01 not http\r\n", std::nullopt},
      {"get / HTTP/1.1\r\nHost: a.test\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffHTTP(bytesOf(c.head)), c.host) << c.head;
}

// The first datagram the engine's QUIC client sends to a socket that never answers.
Bytes quicInitial(const std::string& serverName) {
  asio::io_context io;
  asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  hysteria2::ClientOptions o;
  o.server = "127.0.0.1";
  o.port = sink.local_endpoint().port();
  o.password = "x";
  o.serverName = serverName;
  o.skipCertVerify = true;
  o.handshakeTimeout = 1s;
  auto client = hysteria2::Client::create(o);
  if (!client) return {};
  asio::co_spawn(
      io, [c = *client]() -> asio::awaitable<void> { (void)co_await c->dialTcp("127.0.0.1:1"); }, asio::detached);
  // The dial fails after the handshake time-out and the context runs out of work.
  std::thread runner([&] { io.run_for(5s); });
  Bytes datagram(65536);
  sink.non_blocking(false);
  timeval tv{3, 0};
  ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recv(sink.native_handle(), datagram.data(), datagram.size(), 0);
  runner.join();
  datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return datagram;
}

TEST(Sniffer, QuicInitialServerName) {
  const Bytes initial = quicInitial("quic.example.test");
  ASSERT_GT(initial.size(), 1000u) << "the QUIC client sent no Initial";
  EXPECT_EQ(sniffQUIC(initial), "quic.example.test");
  // A damaged packet fails its authentication tag; a short header is no Initial.
  Bytes damaged = initial;
  damaged[damaged.size() - 20] ^= 0x40;
  EXPECT_EQ(sniffQUIC(damaged), std::nullopt);
  Bytes shortHeader = initial;
  shortHeader[0] = 0x40;
  EXPECT_EQ(sniffQUIC(shortHeader), std::nullopt);
  EXPECT_EQ(sniffQUIC(std::span(initial).first(30)), std::nullopt);
}

TEST(Sniffer, SectionPortsSkipListsAndOverride) {
  EXPECT_EQ(*Dispatcher::Parse(YAML::Load("{enable: false}")), nullptr);
  auto d = Dispatcher::Parse(YAML::Load(R"({enable: true, skip-domain: ["+.skip.test"],
      sniff: {TLS: {ports: [443, "9000-9100"], override-destination: true}, HTTP: {ports: [80]}}})"));
  ASSERT_TRUE(d) << d.error().message();
  const Dispatcher& s = **d;
  EXPECT_TRUE(s.WantsStream(9050));
  EXPECT_TRUE(s.WantsStream(80));
  EXPECT_FALSE(s.WantsStream(8443));
  EXPECT_FALSE(s.WantsQUIC(443));  // QUIC not listed
  auto tls = s.Stream(clientHello("a.test"), 443);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->host, "a.test");
  EXPECT_TRUE(tls->overrideDestination);
  EXPECT_FALSE(s.Stream(clientHello("www.skip.test"), 443));
  EXPECT_FALSE(s.Stream(clientHello("a.test"), 80));  // port 80 is for HTTP only
  auto http = s.Stream(bytesOf("GET / HTTP/1.1\r\nHost: h.test\r\n\r\n"), 80);
  ASSERT_TRUE(http);
  EXPECT_FALSE(http->overrideDestination);
  EXPECT_FALSE(Dispatcher::Parse(YAML::Load("{enable: true, sniff: {TLS: {ports: [\"9-1\"]}}}")));
}

}  // namespace
}  // namespace velmora::engine::sniffer
