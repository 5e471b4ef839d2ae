// DNS over HTTPS: POST of the wire message. Over TLS the client offers "h2" and
// "http/1.1"; a server that picks HTTP/2 gets all queries as concurrent streams of one
// kept connection, otherwise queries go over kept HTTP/1.1 connections, one request at a
// time each. Plain "http://" servers speak HTTP/1.1. The only file of this directory
// that includes Beast.
#include <deque>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/dns/shared_result.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// An HTTP/1.1 round trip on a connection that may be kept. `reusable` tells whether the
// connection may carry another request afterwards; `lost` whether it failed before any
// answer came (a kept connection the server had closed meanwhile).
asio::awaitable<Result<std::vector<std::uint8_t>>> http1RoundTrip(
    Conn& conn, http::request<http::vector_body<std::uint8_t>>& request, bool& reusable, bool& lost) {
  reusable = false;
  lost = false;
  auto [wec, wn] = co_await http::async_write(conn, request, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    lost = true;
    co_return failf("write request: {}", wec.message());
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(kMaxMessageSize);
  parser.header_limit(16 * 1024);
  auto [rec, rn] = co_await http::async_read(conn, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    lost = rec == http::error::end_of_stream || rec == asio::error::eof || rec == asio::error::connection_reset;
    co_return failf("read response: {}", rec.message());
  }
  auto& response = parser.get();
  reusable = response.keep_alive() && buffer.size() == 0;
  if (response.result() != http::status::ok) {
    co_return failf("DoH server answered HTTP {}", static_cast<unsigned>(response.result_int()));
  }
  co_return std::move(response.body());
}

// The :authority / Host value: the host, with the port unless it is the scheme's own.
std::string authorityFor(bool tls, const HostPort& hp) {
  const bool defaultPort = (tls && hp.port == 443) || (!tls && hp.port == 80);
  const bool v6 = hp.host.find(':') != std::string::npos;
  const std::string hostText = v6 ? "[" + hp.host + "]" : hp.host;
  return defaultPort ? hostText : fmt::format("{}:{}", hostText, hp.port);
}

class HttpsClient : public Client {
 public:
  HttpsClient(std::string url, bool tls, HostPort hp, std::string target, resolver::ResolverPtr r, bool skipVerify,
              ServerPath path, const TransportOptions& options)
      : url_(std::move(url)),
        tls_(tls),
        hp_(std::move(hp)),
        target_(std::move(target)),
        resolver_(std::move(r)),
        skipVerify_(skipVerify),
        path_(std::move(path)),
        idle_(options.idleTimeout) {
    tlsSetup_.host = hp_.host;
    tlsSetup_.skipVerify = skipVerify_;
    tlsSetup_.alpn = {"h2", "http/1.1"};
  }

  ~HttpsClient() override { ResetConnection(); }

  std::string Address() const override { return path_.direct() ? url_ : url_ + "#" + path_.proxy(); }

  void ResetConnection() override {
    std::shared_ptr<H2Session> h2;
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mu_);
      h2 = std::move(h2_);
      idle.swap(idle_conns_);
    }
    if (h2) h2Close(*h2);
    for (auto& i : idle) i.conn->close();
  }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    // The id is zero on the wire so HTTP caches can share answers; ours is restored.
    Message upstream = query.Clone();
    upstream.SetId(0);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());
    auto body = co_await post(std::move(*wire));
    if (!body) co_return std::unexpected(body.error());
    auto answer = Message::Parse(*body);
    if (!answer) co_return std::unexpected(answer.error());
    answer->SetId(query.Id());
    co_return std::move(*answer);
  }

 private:
  static constexpr std::size_t kMaxIdleConnections = 8;

  struct Idle {
    ConnPtr conn;
    Clock::time_point since;
  };

  // A fresh connection: HTTP/2 when the server chose it (the session is then shared).
  struct Fresh {
    ConnPtr conn;
    std::shared_ptr<H2Session> h2;
  };

  asio::awaitable<Result<Fresh>> dial() {
    auto ip = co_await resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    auto conn = co_await path_.dialStream(*ip, hp_.port, hp_.host);
    if (!conn) co_return std::unexpected(conn.error());
    Fresh fresh;
    if (!tls_) {
      fresh.conn = std::move(*conn);
      co_return fresh;
    }
    std::string negotiated;
    auto secured = co_await tlsHandshake(std::move(*conn), tlsSetup_, &negotiated);
    if (!secured) co_return std::unexpected(secured.error());
    if (negotiated == "h2") {
      fresh.h2 = startH2Session(std::move(*secured), authority(), idle_);
    } else {
      fresh.conn = std::move(*secured);
    }
    co_return fresh;
  }

  std::string authority() const { return authorityFor(tls_, hp_); }

  // A kept HTTP/2 session or HTTP/1.1 connection when there is one, else a new dial.
  // While the first dial runs (and the protocol is not known yet) other queries wait for
  // it rather than dialling too, so an HTTP/2 server sees one connection.
  asio::awaitable<Result<std::vector<std::uint8_t>>> post(std::vector<std::uint8_t> body) {
    int waits = 0;
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<H2Session> h2;
      ConnPtr kept;
      std::shared_ptr<SharedResult<std::optional<Error>>> pendingDial;
      std::shared_ptr<SharedResult<std::optional<Error>>> ownDial;
      {
        std::lock_guard lock(mu_);
        if (h2_ && h2Usable(*h2_)) {
          h2 = h2_;
        } else {
          h2_.reset();
          while (!idle_conns_.empty() && !kept) {
            Idle i = std::move(idle_conns_.back());
            idle_conns_.pop_back();
            if (Clock::now() - i.since < idle_) {
              kept = std::move(i.conn);
            } else {
              i.conn->close();
            }
          }
          if (!kept) {
            if (dialing_ && !http1Known_) {
              pendingDial = dialing_;
            } else if (!http1Known_) {
              dialing_ = std::make_shared<SharedResult<std::optional<Error>>>();
              ownDial = dialing_;
            }
          }
        }
      }
      if (pendingDial) {
        auto dialled = co_await pendingDial->Wait();
        if (!dialled) co_return fail("cancelled");
        if (*dialled) co_return std::unexpected(**dialled);  // the dial's error
        // Take the session now (or dial an own HTTP/1.1 connection).
        if (++waits > 3) co_return fail("DoH connection closed");
        --attempt;
        continue;
      }
      const bool reused = h2 || kept;
      if (!reused) {
        // Waiters are released however this dial ends, a cancelled one included.
        struct Release {
          HttpsClient& self;
          std::shared_ptr<SharedResult<std::optional<Error>>> dial;
          std::optional<Error> outcome = Error("DoH dial abandoned");
          ~Release() {
            if (!dial) return;
            {
              std::lock_guard lock(self.mu_);
              if (self.dialing_ == dial) self.dialing_.reset();
            }
            dial->Set(outcome);
          }
        } release{*this, ownDial};
        auto fresh = co_await dial();
        if (!fresh) {
          release.outcome = fresh.error();
          co_return std::unexpected(fresh.error());
        }
        {
          std::lock_guard lock(mu_);
          if (fresh->h2) {
            if (h2_ && h2Usable(*h2_)) {
              // Another query opened a session meanwhile (no shared dial then): use that.
              h2Close(*fresh->h2);
              h2 = h2_;
            } else {
              h2_ = fresh->h2;
              h2 = fresh->h2;
            }
          } else {
            http1Known_ = true;
            kept = std::move(fresh->conn);
          }
        }
        release.outcome.reset();
      }
      bool lost = false;
      Result<std::vector<std::uint8_t>> result = fail("no answer");
      if (h2) {
        auto copy = body;
        result = co_await h2Post(h2, target_, std::move(copy), &lost);
      } else {
        result = co_await http1(std::move(kept), body, lost);
      }
      // A kept connection the server had closed meanwhile: once more on a new one.
      if (!result && lost && reused && attempt == 0) continue;
      co_return result;
    }
  }

  asio::awaitable<Result<std::vector<std::uint8_t>>> http1(ConnPtr conn, const std::vector<std::uint8_t>& body,
                                                           bool& lost) {
    http::request<http::vector_body<std::uint8_t>> request(http::verb::post, target_, 11);
    request.set(http::field::host, authority());
    request.set(http::field::content_type, "application/dns-message");
    request.set(http::field::accept, "application/dns-message");
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    bool reusable = false;
    auto result = co_await http1RoundTrip(*conn, request, reusable, lost);
    if (reusable) {
      std::lock_guard lock(mu_);
      // The oldest kept connections go first: those past the idle time, and any beyond
      // the few a burst of queries may leave behind.
      const auto now = Clock::now();
      while (!idle_conns_.empty() &&
             (idle_conns_.size() >= kMaxIdleConnections || now - idle_conns_.front().since >= idle_)) {
        idle_conns_.front().conn->close();
        idle_conns_.pop_front();
      }
      idle_conns_.push_back(Idle{std::move(conn), now});
    } else {
      conn->close();
    }
    co_return result;
  }

  std::string url_;
  bool tls_;
  HostPort hp_;
  std::string target_;
  resolver::ResolverPtr resolver_;
  bool skipVerify_;
  ServerPath path_;
  Clock::duration idle_;
  TlsSetup tlsSetup_;  // its TLS context is shared by every dial

  mutable std::mutex mu_;
  std::shared_ptr<H2Session> h2_;
  std::deque<Idle> idle_conns_;
  std::shared_ptr<SharedResult<std::optional<Error>>> dialing_;  // the dial others wait for
  bool http1Known_ = false;                                      // the server chose HTTP/1.1
};

}  // namespace

Result<ClientPtr> makeHttpsClient(const std::string& url, resolver::ResolverPtr hostResolver, bool skipVerify,
                                  ServerPath path, const TransportOptions& options, bool preferH3) {
  bool tls = true;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    tls = false;
    rest.remove_prefix(7);
  } else {
    return failf("DoH server {}: not an http(s) URL", url);
  }
  const auto slash = rest.find_first_of("/?#");
  std::string target = slash == std::string_view::npos ? "/dns-query" : std::string(rest.substr(slash));
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty()) target = "/dns-query";
  if (target.front() == '?') target = "/" + target;
  auto hp = splitHostPort(rest.substr(0, slash), tls ? 443 : 80);
  if (!hp) return std::unexpected(hp.error());
  ClientPtr tcp = std::make_shared<HttpsClient>(url, tls, *hp, target, hostResolver, skipVerify, path, options);
  if (!preferH3 || !tls) return tcp;
  return makeH3Client(url, *hp, authorityFor(tls, *hp), target, std::move(hostResolver), skipVerify, std::move(path),
                      options, std::move(tcp));
}

}  // namespace velmora::engine::dns::detail
