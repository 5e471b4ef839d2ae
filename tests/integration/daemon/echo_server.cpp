/*
 * Runs a small HTTPS server on a loopback port, with all socket work done by one background
 * thread. The constructor loads the certificate, starts listening, queues the accept loop and only
 * then starts the thread; each accepted socket gets its own coroutine, which serves requests until
 * an error or a request without keep-alive. The test's thread sees progress through two atomic
 * counters.
 */
#include "tests/integration/daemon/echo_server.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct EchoHttpsServer::Impl {
  // Declared first so that it is destroyed last: the acceptor is built on it and must be gone
  // before it.
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<int> accepted{0};
  std::atomic<int> slowEnded{0};

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx);
    // One deadline for the handshake and all later requests together; the loop does not renew it,
    // so a kept-alive connection also ends after 40 s.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(40));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // Lives outside the loop because a read may already have taken in bytes of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      const std::string target(req.target());
      if (target == "/big") {
        res.body().assign(9 * 1024 * 1024, 'a');
      } else if (target == "/status/418") {
        res.result(418);
        res.body() = "teapot";
      } else if (target == "/slow") {
        // Never answers; ends when the client goes away (or after 30 s).
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        char byte;
        // Reads beneath TLS, so a raw byte, a close or the expiry all complete it, and each is
        // counted below.
        co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(&byte, 1),
                                                                 asio::as_tuple(asio::use_awaitable));
        ++slowEnded;
        co_return;
      } else {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& f : req) {
          std::string name(f.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // A repeated header keeps only its last value.
          headers[name] = std::string(f.value());
        }
        res.body() = nlohmann::json{
            {"method", std::string(req.method_string())},
            {"target", target},
            {"headers", headers},
            {"body",
             req.body()}}.dump();
      }
      res.keep_alive(req.keep_alive());
      // Sets Content-Length, which lets the client find the end of the body on a kept-alive
      // connection.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the handshake, so a client that rejects the certificate counts too.
      ++accepted;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

EchoHttpsServer::EchoHttpsServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile)
    : impl_(std::make_unique<Impl>()) {
  // These overloads throw, so an unreadable file fails construction before the thread exists.
  impl_->ctx.use_certificate_chain_file(certFile.string());
  impl_->ctx.use_private_key_file(keyFile.string(), ssl::context::pem);
  // Port 0 lets the system pick a free one; port() reads it back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before run(), which would return at once without work.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

EchoHttpsServer::~EchoHttpsServer() {
  // The pending accept keeps run() going, so join() would hang without this.
  impl_->ioc.stop();
  impl_->thread.join();
}

int EchoHttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int EchoHttpsServer::connectionsAccepted() const { return impl_->accepted.load(); }
int EchoHttpsServer::slowRequestsEnded() const { return impl_->slowEnded.load(); }

bool makeSelfSignedCert(const std::filesystem::path& dir, const std::string& name) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
      " -addext subjectAltName=DNS:" + name + " -keyout '" + (dir / (name + ".key")).string() + "' -out '" +
      (dir / (name + ".pem")).string() + "' >/dev/null 2>&1";
  // openssl's output is discarded, so a failure shows only as false.
  return std::system(cmd.c_str()) == 0;
}

}  // namespace velmora::testing
