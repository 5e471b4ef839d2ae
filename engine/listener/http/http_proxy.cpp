#include "engine/listener/http/http_proxy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/common/text.h"
#include "engine/listener/pipe.h"
#include "engine/transport/tls/openssl_conn.h"

namespace velmora::engine::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kMaxIdleUpstreams = 100;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
constexpr std::chrono::seconds kUpgradeTlsHandshakeTimeout{5};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Copies one direction until end of stream, then half-closes the other side.
asio::awaitable<void> copyStream(Conn& from, Conn& to) {
  std::vector<char> buf(kRelayChunk);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // A read may deliver data together with an error, so the data is written before the error ends
    // the loop.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
  // Reached after a write error as well. Only the sending side is shut, so the opposite direction
  // can still finish.
  to.shutdownWrite();
}

void removeHopByHop(bhttp::fields& fields) {
  std::vector<std::string> named;
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection;
       ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      auto token = trim(value.substr(0, comma), " \t\n\v\f\r");
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) fields.erase(name);
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade", "Connection"}) {
    fields.erase(name);
  }
}

// The milder variant for upgrades, which must keep Connection and Upgrade for the other side to
// see.
void removeProxyHeaders(bhttp::fields& fields) {
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) fields.erase(name);
}

bool connectionLists(const bhttp::fields& fields, std::string_view token) {
  for (auto it = fields.find(bhttp::field::connection); it != fields.end() && it->name() == bhttp::field::connection;
       ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      if (asciiLower(trim(value.substr(0, comma), " \t\n\v\f\r")) == token) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// "host:80" → "host"; other ports stay.
std::string normaliseHost(std::string_view host) {
  if (host.ends_with(":80")) host.remove_suffix(3);
  return std::string(host);
}

// Collects six bits per character and emits a byte once eight are there. "YQ==" gives 24 and 16,
// together 1552 in 12 bits; shifted right by 4 that is 97, "a". Characters outside the alphabet,
// data after padding, more than two "=" and lengths not divisible by four give nullopt; empty
// input gives an empty string.
std::optional<std::string> decodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : in) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of the unsigned value, which does no harm: at most 12 low bits are
    // still needed.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  if ((in.size() % 4) != 0 || padding > 2) return std::nullopt;
  return out;
}

struct AuthOutcome {
  bool passed = false;
  std::string user;
  unsigned status = 0;  // 407 or 403 when not passed
};

AuthOutcome authenticate(const bhttp::fields& fields, const inbound::Authenticator* authenticator,
                         const std::string& source) {
  if (authenticator == nullptr) return {true, "", 0};
  auto it = fields.find(bhttp::field::proxy_authorization);
  if (it == fields.end()) return {false, "", 407};
  std::string_view value = it->value();
  if (value.size() < 6 || asciiLower(value.substr(0, 6)) != "basic ") {
    log::warning("Auth failed from " + source);
    return {false, "", 403};
  }
  auto decoded = decodeBase64(value.substr(6));
  const auto colon = decoded ? decoded->find(':') : std::string::npos;
  if (!decoded || colon == std::string::npos ||
      !authenticator->Verify(std::string_view(*decoded).substr(0, colon),
                             std::string_view(*decoded).substr(colon + 1))) {
    log::warning("Auth failed from " + source);
    return {false, "", 403};
  }
  return {true, decoded->substr(0, colon), 0};
}

// The state of one client connection over all its requests. The session owns the connection until
// a CONNECT moves it into handOver_, after which conn_ is null and the session must not touch it.
class ProxySession {
 public:
  // conn_ is declared before the endpoints and so is initialised first; they fall back to it when
  // the caller gave no address, seen by port 0. Bytes the caller has already read from the client
  // go into buffer_, so the first header read starts with them.
  ProxySession(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel, const inbound::AuthStore& store,
               inbound::Additions additions, inbound::ClientStart start)
      : conn_(std::move(conn)),
        tunnel_(tunnel),
        store_(store),
        additions_(std::move(additions)),
        source_(start.source.port() != 0 ? start.source : conn_->remoteEndpoint()),
        local_(start.local.port() != 0 ? start.local : conn_->localEndpoint()),
        onHandshakeDone_(std::move(start.onHandshakeDone)) {
    if (!start.first.empty()) {
      auto into = buffer_.prepare(start.first.size());
      std::memcpy(into.data(), start.first.data(), start.first.size());
      buffer_.commit(start.first.size());
    }
  }

  asio::awaitable<void> run();
  // The client and its metadata after a CONNECT, for the tunnel.
  std::unique_ptr<std::pair<ConnPtr, Metadata>> takeHandOver() { return std::move(handOver_); }

 private:
  // A pipe into the tunnel for `target`, or an idle one kept from an earlier request; with
  // `tls` the pipe carries TLS to the origin named `serverName`.
  asio::awaitable<Result<ConnPtr>> openUpstream(const inbound::Target& target, bool tls = false,
                                                const std::string& serverName = {},
                                                std::chrono::seconds tlsTimeout = kTlsHandshakeTimeout);
  // `proxyAuthenticate`, when set, goes out as the Proxy-Authenticate header.
  asio::awaitable<bool> writeSimple(unsigned version, bhttp::status status, bool keepOpen,
                                    std::string_view proxyAuthenticate = {});
  asio::awaitable<bool> forward(RequestParser& parser, bool keepAlive);
  asio::awaitable<void> upgrade(RequestParser& parser, const inbound::Target& target, bool tls,
                                const std::string& serverName);
  // Waits for the client to close while an upstream answer is pending; bytes the client
  // sends meanwhile (a pipelined request) are kept for the next read.
  asio::awaitable<void> watchClientClose();

  std::unique_ptr<dialer::TcpConn> conn_;
  // Held by reference, as is store_, so both must outlive the session.
  Tunnel& tunnel_;
  const inbound::AuthStore& store_;
  inbound::Additions additions_;
  asio::ip::tcp::endpoint source_;
  asio::ip::tcp::endpoint local_;
  // Client bytes that were read but not yet parsed. Header reads, body reads and watchClientClose
  // all add to it, and what one request leaves over begins the next.
  beast::flat_buffer buffer_;
  std::function<void()> onHandshakeDone_;
  std::string user_;
  // Set once the client has passed and never cleared: later requests on the same connection are
  // not checked again, even if the users change.
  bool trusted_ = false;
  std::unordered_multimap<std::string, ConnPtr> idle_;
  std::unique_ptr<std::pair<ConnPtr, Metadata>> handOver_;
};

// Not a coroutine: the hand-over moves into the tunnel's frame and is gone here.
asio::awaitable<void> serveHandOver(Tunnel& tunnel, std::unique_ptr<std::pair<ConnPtr, Metadata>> handOver) {
  return tunnel.ServeTCPConn(std::move(handOver->first), std::move(handOver->second));
}

// Keeps plain and TLS pipes to the same host and port apart, as one cannot stand in for the other.
std::string idleKey(const inbound::Target& target, bool tls) {
  return (tls ? "tls " : "") + joinHostPort(target.host, target.port);
}

// One TLS set-up for every origin: loading the roots reads the system bundle.
Result<std::shared_ptr<tls::OpensslContext>> originTlsContext() {
  static std::mutex mu;
  static std::shared_ptr<tls::OpensslContext> cached;
  // Held while the context is made, so simultaneous first callers load the roots once. A failure
  // is not remembered, and the next call tries again.
  std::lock_guard lock(mu);
  if (cached) return cached;
  auto made = tls::makeOpensslContext(tls::ClientOptions{});
  if (!made) return std::unexpected(made.error());
  cached = *made;
  return cached;
}

asio::awaitable<Result<ConnPtr>> ProxySession::openUpstream(const inbound::Target& target, bool tls,
                                                            const std::string& serverName,
                                                            std::chrono::seconds tlsTimeout) {
  const std::string key = idleKey(target, tls);
  if (auto it = idle_.find(key); it != idle_.end()) {
    ConnPtr reused = std::move(it->second);
    idle_.erase(it);
    co_return reused;
  }
  auto pipe = co_await inbound::makePipe(conn_->get_executor());
  if (!pipe) co_return std::unexpected(pipe.error());
  auto metadata = inbound::tcpMetadata(Type::HTTP, target, source_, local_, additions_, user_);
  tunnel_.HandleTCPConn(std::move(pipe->second), std::move(metadata));
  if (!tls) co_return std::move(pipe->first);

  auto context = originTlsContext();
  if (!context) co_return std::unexpected(context.error());
  tls::ClientOptions options;
  options.serverName = serverName;
  options.alpn = {"http/1.1"};
  asio::steady_timer limit(conn_->get_executor(), tlsTimeout);
  auto handshake = tls::opensslHandshake(std::move(pipe->first), *context, options);
  auto outcome = co_await serialised(std::move(handshake) || limit.async_wait(kTuple));
  if (outcome.index() == 1) co_return fail("tls handshake: i/o timeout");
  co_return std::move(std::get<0>(outcome));
}

// The result tells whether the connection can take another request: the answer was written and
// keepOpen was asked for. The zero length lets the client see where the answer ends.
asio::awaitable<bool> ProxySession::writeSimple(unsigned version, bhttp::status status, bool keepOpen,
                                                std::string_view proxyAuthenticate) {
  bhttp::response<bhttp::empty_body> res{status, version};
  if (!proxyAuthenticate.empty()) res.set(bhttp::field::proxy_authenticate, proxyAuthenticate);
  res.content_length(0);
  res.keep_alive(keepOpen);
  auto [ec, n] = co_await bhttp::async_write(*conn_, res, kTuple);
  co_return !ec && keepOpen;
}

asio::awaitable<void> ProxySession::watchClientClose() {
  auto chunk = buffer_.prepare(4096);
  auto [ec, n] = co_await conn_->async_read_some(chunk, kTuple);
  // Committed before the error check, so bytes that did arrive are not lost to the next read.
  buffer_.commit(n);
  if (ec) co_return;  // the client went away: finishing first cancels the upstream side
  // Data arrived instead: keep watching nothing, the upstream answer decides.
  asio::steady_timer forever(conn_->get_executor(), std::chrono::steady_clock::time_point::max());
  // Returning here would end the race in forward as if the client had left, so this waits until
  // the upstream answer cancels it.
  co_await forever.async_wait(kTuple);
}

asio::awaitable<void> ProxySession::run() {
  // Only the authentication lines name the client; without users nothing needs the text.
  std::string sourceText;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [readEc, n] = co_await bhttp::async_read_header(*conn_, buffer_, parser, kTuple);
    if (readEc) break;
    if (onHandshakeDone_) std::exchange(onHandshakeDone_, nullptr)();
    auto& req = parser.get();

    bool keepAlive = false;
    if (auto it = req.find("Proxy-Connection"); it != req.end())
      keepAlive = asciiLower(trim(it->value(), " \t\n\v\f\r")) == "keep-alive";

    if (!trusted_) {
      const auto authenticator = store_.Get();
      if (authenticator != nullptr && sourceText.empty()) {
        sourceText = joinHostPort(source_.address().to_string(), source_.port());
      }
      auto outcome = authenticate(req, authenticator.get(), sourceText);
      if (!outcome.passed) {
        // A request body that would have to be skipped is not worth keeping the connection for.
        const bool bodyless = parser.is_done() || (parser.content_length() && *parser.content_length() == 0);
        const bool more = co_await writeSimple(req.version(), static_cast<bhttp::status>(outcome.status), bodyless,
                                               outcome.status == 407 ? "Basic" : "");
        if (!more) break;
        continue;
      }
      trusted_ = true;
      if (authenticator != nullptr && log::enabled(log::Level::Debug)) {
        log::debug("Auth success from " + sourceText + " -> " + std::string(req.target()));
      }
      if (outcome.user != user_) idle_.clear();
      user_ = std::move(outcome.user);
    }

    if (req.method() == bhttp::verb::connect) {
      auto target = inbound::parseTarget(req.target());
      const std::string status =
          fmt::format("HTTP/{}.{} 200 Connection established\r\n\r\n", req.version() / 10, req.version() % 10);
      const auto wec = co_await inbound::writeAll(*conn_, status.data(), status.size());
      if (wec || !target) break;
      auto metadata = inbound::tcpMetadata(Type::HTTPS, *target, source_, local_, additions_, user_);
      const auto leftover = buffer_.data();
      idle_.clear();
      // The caller serves the tunnel once this session (and its buffers) is gone.
      handOver_ = std::make_unique<std::pair<ConnPtr, Metadata>>(
          inbound::withPrefix(std::move(conn_),
                              std::string_view(static_cast<const char*>(leftover.data()), leftover.size())),
          std::move(metadata));
      co_return;
    }

    if (!co_await forward(parser, keepAlive)) break;
  }
  idle_.clear();
  if (conn_) conn_->close();
}

asio::awaitable<bool> ProxySession::forward(RequestParser& parser, bool keepAlive) {
  auto& req = parser.get();
  const unsigned version = req.version();

  auto url = boost::urls::parse_uri(req.target());
  std::string host;
  if (auto it = req.find(bhttp::field::host); it != req.end()) host = std::string(it->value());
  if (!url || !url->has_scheme() || url->encoded_host().empty()) {
    co_return co_await writeSimple(version, bhttp::status::bad_request, false);
  }
  if (host.empty()) host = std::string(url->encoded_host_and_port());
  const std::string scheme = asciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") {
    co_return co_await writeSimple(version, bhttp::status::bad_gateway, false);
  }
  const bool tls = scheme == "https";

  const bool isUpgrade = connectionLists(req, "upgrade");
  auto target = inbound::parseTarget(host, tls ? 443 : 80);
  if (!target) co_return co_await writeSimple(version, bhttp::status::bad_request, false);
  // The certificate must carry the name the client asked for, not a Host header's.
  std::string serverName(url->host());
  if (serverName.size() > 2 && serverName.front() == '[' && serverName.back() == ']') {
    serverName = serverName.substr(1, serverName.size() - 2);
  }

  std::string originForm(url->encoded_resource());
  if (originForm.empty()) originForm = "/";
  req.target(originForm);

  if (isUpgrade) {
    removeProxyHeaders(req);
    req.set(bhttp::field::host, normaliseHost(host));
    co_await upgrade(parser, *target, tls, serverName);
    co_return false;
  }

  removeHopByHop(req);
  req.set(bhttp::field::host, normaliseHost(host));
  req.version(11);

  // Dialling (and the TLS set-up of an https:// request) can take its full time limit; a
  // client that gives up meanwhile ends it at once instead of holding the connection.
  auto opened = co_await (openUpstream(*target, tls, serverName) || watchClientClose());
  if (opened.index() == 1) co_return false;
  auto upstreamResult = std::move(std::get<0>(opened));
  if (!upstreamResult) {
    log::debug("HTTP proxy upstream failed", {{"target", host}, {"error", upstreamResult.error()}});
    co_return co_await writeSimple(version, bhttp::status::bad_gateway, false);
  }
  ConnPtr upstream = std::move(*upstreamResult);

  // Request: header, then the body as it arrives.
  std::vector<char> chunk(kRelayChunk);
  {
    bhttp::serializer<true, bhttp::buffer_body> sr{req};
    const bool chunkedIn = parser.chunked();
    if (chunkedIn) req.chunked(true);
    bool failed = false;
    do {
      if (!parser.is_done()) {
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read(*conn_, buffer_, parser, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          failed = true;
          break;
        }
        req.body().size = chunk.size() - req.body().size;
        req.body().data = chunk.data();
        req.body().more = !parser.is_done();
      } else {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      auto [wec, w] = co_await bhttp::async_write(*upstream, sr, kTuple);
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) {
        failed = true;
        break;
      }
    } while (!parser.is_done() || !sr.is_done());
    if (failed) {
      upstream->close();
      co_return co_await writeSimple(version, bhttp::status::bad_gateway, false);
    }
  }

  // Answer header, while watching for the client giving up.
  std::optional<ResponseParser> resParser;
  beast::flat_buffer upBuffer;
  error_code headerEc;
  for (;;) {
    resParser.emplace();
    resParser->header_limit(kHeaderLimit);
    resParser->body_limit(boost::none);
    if (req.method() == bhttp::verb::head) resParser->skip(true);
    auto outcome = co_await ([&]() -> asio::awaitable<error_code> {
      auto [ec, n] = co_await bhttp::async_read_header(*upstream, upBuffer, *resParser, kTuple);
      co_return ec;
    }() || watchClientClose());
    if (outcome.index() == 1) {
      upstream->close();
      co_return false;
    }
    headerEc = std::get<0>(outcome);
    if (headerEc) break;
    const unsigned code = resParser->get().result_int();
    // An interim answer (100 Continue) is dropped: the body went out already.
    if (code < 100 || code >= 200 || code == 101) break;
  }
  if (headerEc) {
    upstream->close();
    co_return co_await writeSimple(version, bhttp::status::bad_gateway, false);
  }

  auto& res = resParser->get();
  const bool upstreamReusable = res.keep_alive();
  const auto length = resParser->content_length();
  const bool keepOpen = keepAlive && length && *length > 0;
  removeHopByHop(res);
  res.version(version == 10 ? 10 : 11);
  if (keepOpen) {
    res.set("Proxy-Connection", "keep-alive");
    res.set(bhttp::field::connection, "keep-alive");
    res.set("Keep-Alive", "timeout=4");
  } else {
    res.set(bhttp::field::connection, "close");
  }
  if (length) res.content_length(*length);

  bool failed = false;
  {
    bhttp::serializer<false, bhttp::buffer_body> sr{res};
    do {
      if (!resParser->is_done()) {
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read(*upstream, upBuffer, *resParser, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        // A body delimited by the end of the stream ends with the stream.
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) ec = {};
        if (ec) {
          failed = true;
          break;
        }
        res.body().size = chunk.size() - res.body().size;
        res.body().data = chunk.data();
        res.body().more = !resParser->is_done();
      } else {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
      }
      auto [wec, w] = co_await bhttp::async_write(*conn_, sr, kTuple);
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) {
        failed = true;
        break;
      }
    } while (!resParser->is_done() || !sr.is_done());
  }

  if (!failed && upstreamReusable && resParser->is_done() && idle_.size() < kMaxIdleUpstreams) {
    idle_.emplace(idleKey(*target, tls), std::move(upstream));
  } else {
    upstream->close();
  }
  co_return !failed && keepOpen;
}

// Sends the request with its Upgrade headers and, after a 101, copies bytes both ways until both
// sides have ended. forward returns false afterwards, so the client connection is closed in each
// case.
asio::awaitable<void> ProxySession::upgrade(RequestParser& parser, const inbound::Target& target, bool tls,
                                            const std::string& serverName) {
  auto& req = parser.get();
  auto upstreamResult = co_await openUpstream(target, tls, serverName, kUpgradeTlsHandshakeTimeout);
  if (!upstreamResult) {
    co_await writeSimple(req.version(), bhttp::status::bad_gateway, false);
    co_return;
  }
  ConnPtr upstream = std::move(*upstreamResult);
  // Carries only the header; bytes the client sent behind it remain in buffer_ until the upstream
  // has agreed.
  bhttp::request<bhttp::empty_body> out{req.method(), req.target(), req.version()};
  for (const auto& field : req) out.insert(field.name_string(), field.value());
  auto [wec, w] = co_await bhttp::async_write(*upstream, out, kTuple);
  if (wec) {
    upstream->close();
    co_await writeSimple(req.version(), bhttp::status::bad_gateway, false);
    co_return;
  }
  beast::flat_buffer upBuffer;
  bhttp::response_parser<bhttp::empty_body> resParser;
  resParser.header_limit(kHeaderLimit);
  // Ends parsing at the header, so that what follows stays in upBuffer as raw data of the new
  // protocol.
  resParser.skip(true);
  auto [rec, r] = co_await bhttp::async_read_header(*upstream, upBuffer, resParser, kTuple);
  if (rec) {
    upstream->close();
    co_await writeSimple(req.version(), bhttp::status::bad_gateway, false);
    co_return;
  }
  auto res = resParser.release();
  removeProxyHeaders(res);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  auto [hec, h] = co_await bhttp::async_write_header(*conn_, sr, kTuple);
  // Relaying begins only after a 101; with any other status both connections end here.
  if (hec || res.result() != bhttp::status::switching_protocols) {
    upstream->close();
    co_return;
  }
  // Bytes either side already sent past the headers go first.
  if (buffer_.size() > 0) {
    co_await asio::async_write(*upstream, buffer_.data(), kTuple);
    buffer_.consume(buffer_.size());
  }
  if (upBuffer.size() > 0) {
    co_await asio::async_write(*conn_, upBuffer.data(), kTuple);
    upBuffer.consume(upBuffer.size());
  }
  // Waits for both directions, so one side finishing its sending does not cut off what the other
  // still has to send.
  co_await (copyStream(*conn_, *upstream) && copyStream(*upstream, *conn_));
  upstream->close();
}

}  // namespace

asio::awaitable<void> HandleConn(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel, const inbound::AuthStore& store,
                                 inbound::Additions additions, inbound::ClientStart start) {
  // The session on the heap: a CONNECT tunnel runs on this task after it, and this frame
  // keeps nothing of it meanwhile.
  auto session = std::make_unique<ProxySession>(std::move(conn), tunnel, store, std::move(additions), std::move(start));
  co_await session->run();
  auto tunnelled = session->takeHandOver();
  session.reset();
  if (tunnelled) co_await serveHandOver(tunnel, std::move(tunnelled));
}

}  // namespace velmora::engine::http
