/*
 * Sends HTTPS requests over HTTP/1.1 and returns either the answer or a failure that tells whether
 * it struck before the response head was read or during the body. send first tries an idle
 * connection for the same host and port; otherwise connectAndExchange resolves, dials and does the
 * TLS handshake, and both paths end in exchange, which puts a reusable connection back into the
 * pool. A connection has one owner at a time and does its I/O on its own strand, so the mutex
 * covers only the pool and the TLS context and is not held across a suspension. One deadline,
 * fixed when send begins, bounds all stages together.
 */
#include "cmd/velmora-core/direct_client.h"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#include <openssl/x509.h>
#endif

#include "common/log.h"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Outcome = std::expected<DirectResponse, DirectFailure>;

// Operations awaited with this token return their error code in a tuple instead of throwing, so
// each result can be checked in place.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One connection, either in use by a single exchange or parked in the pool. stream stays null
// until the host name has been resolved, so only connections that got through exchange may be
// parked: discard dereferences it.
struct Conn {
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<Stream> stream;
  std::string key;
  Clock::time_point idleSince{};
};

// OpenSSL's default paths name no store on Windows; the system roots live in the
// certificate store of the same name.
void addSystemRoots(ssl::context& ctx) {
#if defined(_WIN32)
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  // Passing the previous certificate back in lets the enumeration free it, so a loop that runs to
  // its end leaves none to release.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    // d2i_X509 advances the pointer it is given, hence the local copy. A certificate that does not
    // parse is skipped and the rest are still added.
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(x509Store, x);
      // The store takes its own reference, so this one has to be released.
      X509_free(x);
    }
  }
  ::CertCloseStore(store, 0);
#else
  (void)ctx;
#endif
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

class BeastDirectClient final : public DirectClient {
 public:
  BeastDirectClient(asio::any_io_executor ex, std::string caFile, DirectClientLimits limits)
      : ex_(std::move(ex)), caFile_(std::move(caFile)), limits_(limits) {}

  // Only parked connections are closed here. A send still in progress uses this object's limits
  // and pool, so the client must outlive it.
  ~BeastDirectClient() override { closeIdleConnections(); }

  asio::awaitable<Outcome> send(DirectRequest request) override {
    // Held in this coroutine until the end, because connectAndExchange receives the context by
    // reference.
    auto ctx = context();
    if (!ctx) co_return std::unexpected(DirectFailure{DirectFailure::Stage::NoResponse, ctxError_});
    const std::string key = fmt::format("{}:{}", request.host, request.port);
    // Both attempts share this deadline: with the default 20 s, a pooled attempt that fails after
    // 8 s leaves 12 s for the fresh connection.
    const auto deadline = Clock::now() + limits_.wholeRequest;

    // A pooled connection the server has meanwhile closed fails before any answer
    // arrives; such a failure is retried once on a fresh connection.
    if (auto pooled = takeIdle(key)) {
      bool retry = false;
      // Copied out first, since pooled is moved from in the same call that needs the strand. The
      // request is passed as a copy, so it is still whole for a second attempt.
      auto strand = pooled->strand;
      auto out =
          co_await asio::co_spawn(strand, exchange(std::move(pooled), request, deadline, &retry), asio::use_awaitable);
      if (!retry) co_return out;
    }
    auto conn = std::make_unique<Conn>(Conn{asio::make_strand(ex_), nullptr, key});
    auto strand = conn->strand;
    co_return co_await asio::co_spawn(strand, connectAndExchange(std::move(conn), *ctx, request, deadline),
                                      asio::use_awaitable);
  }

  // Empties the pool under the lock and closes outside it. Connections in the middle of an
  // exchange are not in the pool, so they carry on and may be parked again afterwards.
  void closeIdleConnections() override {
    std::deque<std::unique_ptr<Conn>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(idle_);
    }
    for (auto& c : dropped) discard(std::move(c));
  }

 private:
  // Closes and destroys the connection on its own strand, where its other I/O ran. The posted
  // handler owns it, so the caller need not wait.
  static void discard(std::unique_ptr<Conn> c) {
    auto strand = c->strand;
    asio::post(strand, [c = std::move(c)]() mutable {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*c->stream).socket().close(ignored);
      c.reset();
    });
  }

  std::shared_ptr<ssl::context> context() {
    std::lock_guard lock(mu_);
    // Both outcomes are remembered: a built context is shared by later requests, and after a CA
    // file failure each later call returns null without trying again.
    if (ctx_ || !ctxError_.empty()) return ctx_;
    // Built on first use: an idle daemon that never relays keeps no trust store in memory.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    // A missing default store is only logged, because roots can still come from addSystemRoots or
    // the extra CA file. A CA file that was asked for but cannot be loaded fails the request
    // instead.
    ctx->set_default_verify_paths(ec);
    if (ec) log::warning("system certificate store unavailable", {{"error", ec.message()}});
    addSystemRoots(*ctx);
    if (!caFile_.empty()) {
      ctx->load_verify_file(caFile_, ec);
      if (ec) {
        ctxError_ = fmt::format("load CA file: {}", ec.message());
        return nullptr;
      }
    }
    ctx->set_verify_mode(ssl::verify_peer);
    ctx_ = ctx;
    return ctx_;
  }

  // Walks the whole pool even after a match, so that each lookup also clears out expired
  // connections, whatever host they belong to. Age is tested before the key, so an expired
  // connection is not handed out.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::unique_ptr<Conn> found;
    std::deque<std::unique_ptr<Conn>> stale;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idleSince > limits_.idleConnection) {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
        } else if (!found && (*it)->key == key) {
          found = std::move(*it);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : stale) discard(std::move(c));
    return found;
  }

  // Parks a connection within two limits. With the defaults, a ninth idle connection for one key
  // is itself dropped, while a seventeenth overall pushes out the front one, which has been idle
  // longest because entries are appended as they come back.
  void putIdle(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> evicted;
    {
      std::lock_guard lock(mu_);
      std::size_t perHost = 0;
      for (const auto& i : idle_) perHost += i->key == c->key ? 1 : 0;
      if (perHost >= limits_.maxIdlePerHost) {
        evicted = std::move(c);
      } else {
        if (idle_.size() >= limits_.maxIdle) {
          evicted = std::move(idle_.front());
          idle_.pop_front();
        }
        c->idleSince = Clock::now();
        idle_.push_back(std::move(c));
      }
    }
    if (evicted) discard(std::move(evicted));
  }

  // Caps a stage's own limit by the whole request's deadline: with 3 s left and a 10 s stage
  // limit, the stage gets 3 s.
  Clock::time_point until(Clock::time_point deadline, std::chrono::milliseconds stage) {
    return std::min(deadline, Clock::now() + stage);
  }

  asio::awaitable<Outcome> connectAndExchange(std::unique_ptr<Conn> conn, ssl::context& ctx, DirectRequest request,
                                              Clock::time_point deadline) {
    auto fail = [](std::string m) {
      return std::unexpected(DirectFailure{DirectFailure::Stage::NoResponse, std::move(m)});
    };
    const std::string port = std::to_string(request.port);

    tcp::resolver resolver(conn->strand);
    asio::steady_timer resolveTimer(conn->strand, until(deadline, limits_.connect));
    using namespace asio::experimental::awaitable_operators;
    // The first operation to finish cancels the other. Errors arrive as values, so a failed lookup
    // also counts as finished: it gives index 0 with rec set, while index 1 means the timer ran
    // out.
    auto resolved =
        co_await (resolver.async_resolve(request.host, port, kUseTuple) || resolveTimer.async_wait(kUseTuple));
    if (resolved.index() == 1) co_return fail(fmt::format("lookup {}: i/o timeout", request.host));
    auto [rec, endpoints] = std::get<0>(std::move(resolved));
    if (rec) co_return fail(fmt::format("lookup {}: {}", request.host, rec.message()));

    conn->stream = std::make_unique<Stream>(conn->strand, ctx);
    auto& lowest = beast::get_lowest_layer(*conn->stream);
    // Dialling gets a new limit of its own, so lookup and connect may each take up to
    // limits_.connect. The one expiry covers all resolved endpoints, which are tried in turn.
    lowest.expires_at(until(deadline, limits_.connect));
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kUseTuple);
    if (cec) co_return fail(fmt::format("dial tcp {}: {}", request.host + ":" + port, describe(cec)));
    setKeepAlive(lowest.socket());

    // The name has to be set before the handshake, as it travels in the client's first message;
    // servers with several certificates choose by it.
    if (!SSL_set_tlsext_host_name(conn->stream->native_handle(), request.host.c_str())) {
      co_return fail("tls: cannot set server name");
    }
    // verify_peer checks the chain only. Without this callback a valid certificate issued for some
    // other host would be accepted.
    conn->stream->set_verify_callback(ssl::host_name_verification(request.host));
    lowest.expires_at(until(deadline, limits_.tlsHandshake));
    auto [hec] = co_await conn->stream->async_handshake(ssl::stream_base::client, kUseTuple);
    if (hec) {
      co_return fail(hec == beast::error::timeout ? std::string("net/http: TLS handshake timeout")
                                                  : fmt::format("tls handshake: {}", describe(hec)));
    }
    co_return co_await exchange(std::move(conn), request, deadline, nullptr);
  }

  static void setKeepAlive(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(__linux__)
    const int secs = 30;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
  }

  // Writes the request and reads the answer. `retry` (pooled connections only) is set
  // when the connection failed before anything of an answer came back.
  asio::awaitable<Outcome> exchange(std::unique_ptr<Conn> conn, DirectRequest request, Clock::time_point deadline,
                                    bool* retry) {
    auto noResponse = [](std::string m) {
      return std::unexpected(DirectFailure{DirectFailure::Stage::NoResponse, std::move(m)});
    };
    auto& stream = *conn->stream;
    auto& lowest = beast::get_lowest_layer(stream);

    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    // set replaces, so of two headers with the same name the last one wins. No Host header is
    // derived from request.host; it has to be among these.
    for (const auto& [k, v] : request.headers) req.set(k, v);
    if (!request.body.empty()) req.body() = request.body;
    // Comes after the body is assigned because Content-Length is computed from it.
    req.prepare_payload();

    lowest.expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
    if (wec) {
      if (retry) *retry = true;
      co_return noResponse(describe(wec));
    }

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // The parser's own limit would turn a long body into an error; the loop below stops at maxBody
    // instead.
    parser.body_limit(boost::none);
    lowest.expires_at(until(deadline, limits_.responseHeader));
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (hec) {
      // An empty buffer shows that no part of an answer arrived, and only errors that mean a
      // closed connection count. A timeout is not retried.
      if (retry && buffer.size() == 0 &&
          (hec == http::error::end_of_stream || hec == asio::error::eof || hec == asio::error::connection_reset ||
           hec == ssl::error::stream_truncated)) {
        *retry = true;
      }
      co_return noResponse(hec == beast::error::timeout ? std::string("timeout awaiting response headers")
                                                        : describe(hec));
    }

    DirectResponse out;
    out.status = static_cast<int>(parser.get().result_int());
    lowest.expires_at(deadline);
    // Grows the body by up to 64 KiB per round and returns a longer answer cut at maxBody, without
    // an error.
    while (!parser.is_done() && out.body.size() < limits_.maxBody) {
      const std::size_t chunk = std::min<std::size_t>(64 * 1024, limits_.maxBody - out.body.size());
      const std::size_t old = out.body.size();
      out.body.resize(old + chunk);
      parser.get().body().data = out.body.data() + old;
      parser.get().body().size = chunk;
      parser.get().body().more = true;
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      // The parser leaves the unused room in size: if 65,000 of 65,536 bytes remain free, 536 were
      // written and the string shrinks to old + 536.
      out.body.resize(old + (chunk - parser.get().body().size));
      // need_buffer only says that the chunk is full, so the loop goes on with a new one.
      if (bec == http::error::need_buffer) bec = {};
      if (bec) {
        co_return std::unexpected(DirectFailure{DirectFailure::Stage::Body, describe(bec)});
      }
    }
    // Only a connection whose answer was read to the end can carry the next request.
    if (parser.is_done() && parser.get().keep_alive() && buffer.size() == 0) {
      // Takes this request's deadline off the parked connection; the next exchange sets its own.
      // The read buffer is local, which is why a connection with bytes left in it is not kept:
      // they would be lost. A connection that is not parked closes when conn is destroyed.
      lowest.expires_never();
      putIdle(std::move(conn));
    }
    co_return out;
  }

  asio::any_io_executor ex_;
  std::string caFile_;
  DirectClientLimits limits_;
  std::mutex mu_;
  std::shared_ptr<ssl::context> ctx_;
  std::string ctxError_;
  // In order of return, longest idle at the front; guarded by mu_.
  std::deque<std::unique_ptr<Conn>> idle_;
};

}  // namespace

std::unique_ptr<DirectClient> newDirectClient(asio::any_io_executor executor, std::string extraCaFile,
                                              DirectClientLimits limits) {
  return std::make_unique<BeastDirectClient>(std::move(executor), std::move(extraCaFile), limits);
}

}  // namespace velmora::core
