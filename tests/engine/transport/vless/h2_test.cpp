// The h2 transport against a loopback HTTP/2 peer that records what the client sent:
// the request's pseudo-headers in order, the settings and the connection window it
// opens, and the body, which it echoes back.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport/vless/h2.h"
#include "tools/nodes/tls/support.h"

namespace velmora::test {
namespace {

using namespace engine;

// Serves one HTTP/2 connection on a thread of its own, records what the client sends and echoes
// the body. Bytes read from the socket go into an nghttp2 session, whose callbacks fill the record
// fields and the echo buffer; the next round of the loop pulls that buffer out again as response
// data. The acceptor listens from construction on, so a client may dial right after start(). The
// fields carry no lock, so a test must call join() before it reads them. join() returns once the
// client has connected and gone away, or the round limit is reached.
struct H2Peer {
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::int32_t, std::uint32_t> settings;  // of the client's first SETTINGS
  std::int32_t connWindowIncrement = 0;
  std::vector<std::uint8_t> received;

  asio::io_context io;
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;

  // Body bytes still waiting to be sent back; `received` keeps the full copy for the test.
  std::vector<std::uint8_t> echo;
  bool settingsSeen = false;
  nghttp2_session* ng = nullptr;

  void start() {
    t = std::thread([this] { run(); });
  }
  void join() {
    if (t.joinable()) t.join();
  }
  ~H2Peer() { join(); }

  // nghttp2 takes plain function pointers, so the callbacks below cannot capture anything and get
  // the peer back from the user pointer given to nghttp2_session_server_new.
  static H2Peer& self(void* user) { return *static_cast<H2Peer*>(user); }

  void run() {
    tcp::socket s(io);
    acc.accept(s);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
               std::size_t vl, std::uint8_t, void* user) {
          self(user).headers.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                                          std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* ng, const nghttp2_frame* f, void* user) {
          auto& p = self(user);
          // Acknowledgements are also SETTINGS frames, so they are skipped, and the flag keeps a
          // later SETTINGS from overwriting the first.
          if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK) && !p.settingsSeen) {
            p.settingsSeen = true;
            for (std::size_t i = 0; i < f->settings.niv; ++i)
              p.settings[f->settings.iv[i].settings_id] = f->settings.iv[i].value;
          }
          // Stream 0 stands for the whole connection; updates for single streams are not counted.
          if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->hd.stream_id == 0)
            p.connWindowIncrement += f->window_update.window_size_increment;
          // Stream 1 is the first stream a client opens. The response is submitted as soon as the
          // request headers are in, before the body has ended, so both bodies can flow at the same
          // time.
          if (f->hd.type == NGHTTP2_HEADERS && f->hd.stream_id == 1) {
            const std::array<nghttp2_nv, 1> status{
                {{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE}}};
            nghttp2_data_provider body{};
            body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t*,
                                    nghttp2_data_source*, void* user) -> ssize_t {
              auto& e = self(user).echo;
              // Deferring parks the response without ending it. Since the callback does not set
              // the EOF flag, the stream stays open until the client leaves.
              if (e.empty()) return NGHTTP2_ERR_DEFERRED;
              const std::size_t n = std::min(len, e.size());
              std::copy_n(e.begin(), n, buf);
              e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(n));
              return static_cast<ssize_t>(n);
            };
            // nghttp2 copies the header fields and the provider struct here, so both may be
            // locals.
            nghttp2_submit_response(ng, 1, status.data(), status.size(), &body);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* user) {
          auto& p = self(user);
          p.received.insert(p.received.end(), d, d + n);
          p.echo.insert(p.echo.end(), d, d + n);
          // Wakes the response if it was deferred. Without this, the echoed bytes would stay in
          // the buffer; the result is ignored because the response may not be parked at that
          // moment.
          nghttp2_session_resume_data(ng, id);
          return 0;
        });
    nghttp2_session_server_new(&ng, cb, this);
    // The session has taken its own copy of the callbacks.
    nghttp2_session_callbacks_del(cb);
    // A server has to open with a SETTINGS frame, even an empty one.
    nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::array<std::uint8_t, 16384> buf{};
    error_code ec;
    // Until the client goes away; bounded in case it never does.
    for (int round = 0; round < 1000 && !ec; ++round) {
      const std::uint8_t* out = nullptr;
      // Everything pending is flushed before the blocking read. Otherwise the client could wait
      // for the echo while this thread waits for the client.
      for (ssize_t n; (n = nghttp2_session_mem_send(ng, &out)) > 0;) asio::write(s, asio::buffer(out, n), ec);
      const std::size_t got = s.read_some(asio::buffer(buf), ec);
      if (!ec && nghttp2_session_mem_recv(ng, buf.data(), got) < 0) break;
    }
    nghttp2_session_del(ng);
  }
};

// Failures inside the coroutine are returned as text in place of the echo, so a mismatch on `back`
// shows the cause.
TEST(H2Transport, ServerSeesTheRequestAndSettingsAndGetsTheBodyBothWays) {
  H2Peer peer;
  peer.start();
  const std::string sent = "ping through h2";
  auto back = runAsync<std::string>([&]() -> asio::awaitable<std::string> {
    vless::H2Options o;
    o.host = "a.example";
    o.path = "/h2";
    auto c = co_await vless::h2Connect(co_await dialTcp(peer.acc.local_endpoint().port()), o);
    if (!c) co_return c.error().message();
    auto [wec, w] = co_await asio::async_write(**c, asio::buffer(sent), kTuple);
    if (wec) co_return wec.message();
    std::string got(sent.size(), '\0');
    auto [rec, r] = co_await asio::async_read(**c, asio::buffer(got), kTuple);
    if (rec) co_return rec.message();
    co_return got;
  });
  // The client's coroutine has finished by now, and the end of its connection is what ends the
  // peer's loop.
  peer.join();
  EXPECT_EQ(back, sent);
  EXPECT_EQ(std::string(peer.received.begin(), peer.received.end()), sent);
  const std::vector<std::pair<std::string, std::string>> want{
      {":method", "PUT"}, {":scheme", "https"}, {":path", "/h2"}, {":authority", "a.example"}};
  // Comparing vectors checks the order too, and that no further header was sent.
  EXPECT_EQ(peer.headers, want);
  EXPECT_EQ(peer.settings, (std::map<std::int32_t, std::uint32_t>{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16u << 20}}));
  // HTTP/2 starts the connection window at 65535 bytes and SETTINGS cannot change that, so
  // reaching 16 MiB takes an update of 16777216 - 65535 = 16711681.
  EXPECT_EQ(peer.connWindowIncrement, (16 << 20) - 65535);
}

}  // namespace
}  // namespace velmora::test
