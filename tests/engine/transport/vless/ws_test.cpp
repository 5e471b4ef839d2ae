// The WebSocket transport against a small loopback upgrade server that checks what the
// client sent: early data in the header or the path, the HTTP-upgrade variant, pings,
// and refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <istream>
#include <map>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "tools/nodes/tls/support.h"
#include "engine/transport/vless/ws.h"

namespace velmora::test {
namespace {

using namespace engine;

std::string unbase64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '=') s.pop_back(), out.pop_back();
  return out;
}

// One connection: records the request, answers `status`, then echoes frames (or raw
// bytes in upgrade mode), sending a ping first.
struct UpgradeServer {
  // status and raw are read by the thread, so they must be set before start().
  std::string status = "101 Switching Protocols";
  bool raw = false;
  // `early` collects the payloads of pongs, written as "[pong:hi]".
  std::string requestLine, early;
  std::map<std::string, std::string> headers;
  asio::io_context io;
  // Port 0 lets the system choose. The socket listens from construction, so a client may connect
  // before the thread reaches accept. io must be declared first, because the acceptor uses it.
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;

  void start() {
    t = std::thread([this] {
      tcp::socket s(io);
      acc.accept(s);
      asio::streambuf buf;
      error_code ec;
      // May read past the blank line. Those extra bytes stay in buf and are picked up as `pending`
      // below.
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::istream in(&buf);
      std::getline(in, requestLine);
      // getline removes the newline but leaves the carriage return.
      requestLine.pop_back();
      std::string line;
      while (std::getline(in, line) && line != "\r") {
        auto c = line.find(':');
        // Skips ": " and drops the final carriage return. "Host: cdn.example" plus that return has
        // 18 characters and its colon at 4, so 11 characters are taken from position 6.
        headers[line.substr(0, c)] = line.substr(c + 2, line.size() - c - 3);
      }
      std::string resp = "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (!raw) resp += "Sec-WebSocket-Accept: " + vless::wsAcceptFor(headers["Sec-WebSocket-Key"]) + "\r\n";
      resp += "\r\n";
      // 0x89 is a final ping frame and 0x02 its unmasked length. It leaves in the same write as
      // the response, so the client must keep bytes that arrive behind the headers.
      if (!raw) resp += std::string("\x89\x02hi", 4);  // a ping the client must answer
      asio::write(s, asio::buffer(resp), ec);
      if (status.substr(0, 3) != "101") return;
      std::vector<std::uint8_t> pending(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      // Uses up the bytes read along with the headers before touching the socket. On a failed read
      // the result is padded with zeros and ec is set, so callers check ec.
      auto readN = [&](std::size_t n) {
        std::vector<std::uint8_t> out;
        std::size_t take = std::min(n, pending.size());
        out.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
        if (out.size() < n) {
          std::vector<std::uint8_t> more(n - out.size());
          asio::read(s, asio::buffer(more), ec);
          out.insert(out.end(), more.begin(), more.end());
        }
        return out;
      };
      // At most 8 rounds, each a frame or, in raw mode, a single byte. The raw test sends 6 bytes,
      // which fits.
      for (int frames = 0; frames < 8 && !ec; ++frames) {
        if (raw) {
          auto b = readN(1);
          if (ec) return;
          asio::write(s, asio::buffer(b), ec);
          continue;
        }
        auto h = readN(2);
        if (ec) return;
        std::uint64_t len = h[1] & 0x7F;
        // 126 announces a 16-bit big-endian length: 300 arrives as 0x01 0x2C.
        if (len == 126) {
          auto l = readN(2);
          len = static_cast<std::uint64_t>(l[0] << 8 | l[1]);
        }
        if (!(h[1] & 0x80)) return;  // client frames must be masked
        auto mask = readN(4);
        auto body = readN(len);
        // The four mask bytes repeat over the payload.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i & 3];
        if ((h[0] & 0x0F) == 0xA) {
          early += "[pong:" + std::string(body.begin(), body.end()) + "]";
          continue;
        }
        // A final binary frame. Servers send unmasked, so the length byte has no high bit.
        std::vector<std::uint8_t> out = {0x82};
        if (body.size() < 126) {
          out.push_back(static_cast<std::uint8_t>(body.size()));
        } else {
          out.push_back(126);
          out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
          out.push_back(static_cast<std::uint8_t>(body.size()));
        }
        out.insert(out.end(), body.begin(), body.end());
        asio::write(s, asio::buffer(out), ec);
      }
    });
  }
  ~UpgradeServer() {
    if (t.joinable()) t.join();
  }
};

// Sends both parts in turn, reads each echo and returns them joined, or the error text. Closing at
// the end makes the server's next read fail, which lets its thread finish and be joined.
std::string exchange(UpgradeServer& server, vless::WsOptions o, const std::string& first, const std::string& second) {
  return runAsync<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await vless::wsConnect(co_await dialTcp(server.acc.local_endpoint().port()), o);
    if (!c) co_return c.error().message();
    // The first write's early part is not echoed: it reached the server in the upgrade.
    std::size_t early = o.maxEarlyData > 0 ? std::min(first.size(), o.maxEarlyData) : 0;
    std::string out;
    for (const std::string* part : {&first, &second}) {
      co_await asio::async_write(**c, asio::buffer(*part), kTuple);
      // With 10 bytes and a limit of 8, only the 2 bytes sent in a frame come back.
      std::string back(part->size() - (part == &first ? early : 0), '\0');
      // When the whole part went as early data no echo follows.
      if (back.empty()) continue;
      auto [ec, n] = co_await asio::async_read(**c, asio::buffer(back), kTuple);
      if (ec) co_return "read: " + ec.message();
      out += back;
    }
    (*c)->close();
    co_return out;
  });
}

TEST(WebSocket, EarlyDataRidesInTheNamedHeader) {
  UpgradeServer server;
  server.start();
  vless::WsOptions o;
  o.host = "cdn.example";
  o.path = "/ws";
  o.maxEarlyData = 8;
  o.earlyDataHeader = "Sec-WebSocket-Protocol";
  o.headers = {{"X-Custom", "1"}};
  // The first write gives up to 8 bytes to the upgrade; the rest travel in frames.
  EXPECT_EQ(exchange(server, o, "0123456789", "abc"), "89abc");
  // The join makes the recorded fields complete and readable from this thread.
  server.t.join();
  EXPECT_EQ(server.requestLine, "GET /ws HTTP/1.1");
  EXPECT_EQ(unbase64url(server.headers["Sec-WebSocket-Protocol"]), "01234567");
  EXPECT_EQ(server.headers["Host"], "cdn.example");
  EXPECT_EQ(server.headers["X-Custom"], "1");
  EXPECT_EQ(server.early, "[pong:hi]");
}

TEST(WebSocket, EarlyDataWithoutHeaderNameGoesInThePath) {
  UpgradeServer server;
  server.start();
  vless::WsOptions o;
  o.host = "h";
  o.path = "/p";
  o.maxEarlyData = 2048;
  EXPECT_EQ(exchange(server, o, "hello", std::string(300, 'z')), std::string(300, 'z'));
  server.t.join();
  EXPECT_EQ(server.requestLine.substr(0, 6), "GET /p");
  // Cuts "GET /p" (6 characters) and " HTTP/1.1" (9), leaving the encoded data directly behind the
  // path.
  EXPECT_EQ(unbase64url(server.requestLine.substr(6, server.requestLine.size() - 6 - 9)), "hello");
}

TEST(WebSocket, HttpUpgradeModeCarriesRawBytes) {
  UpgradeServer server;
  server.raw = true;
  server.start();
  vless::WsOptions o;
  o.host = "h";
  o.httpUpgrade = true;
  EXPECT_EQ(exchange(server, o, "abcd", "ef"), "abcdef");
  server.t.join();
  // Upgrade mode has no WebSocket handshake, so the key must be absent.
  EXPECT_EQ(server.headers.count("Sec-WebSocket-Key"), 0u);
  EXPECT_EQ(server.headers["Upgrade"], "websocket");
}

TEST(WebSocket, RefusedUpgradeIsAnError) {
  UpgradeServer server;
  server.status = "403 Forbidden";
  server.start();
  vless::WsOptions o;
  o.host = "h";
  EXPECT_EQ(exchange(server, o, "x", "y"), "websocket: upgrade refused: HTTP/1.1 403 Forbidden");
  EXPECT_EQ(exchange(server, {.host = "h", .headers = {{"Bad\r\nHeader", "v"}}}, "x", "y"),
            "websocket: invalid header Bad\r\nHeader");
}

}  // namespace
}  // namespace velmora::test
