// The one file of the adapter library that compiles the HTTP client and TLS streams.
#include "engine/adapter/url_test.h"
#include "engine/common/asio.h"
#include "engine/common/text.h"

#include <algorithm>
#include <limits>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "engine/constant/certificates.h"

namespace velmora::engine::adapter {
namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Bounds the TLS handshake alone. In a delay test it runs inside the first request's limit, so
// handshake and first answer together still have to fit into kRequestTimeout.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(30);

using Request = http::request<http::empty_body>;

// Boost's string view is a type of its own, so the bytes are copied by pointer and length.
std::string toStd(boost::core::string_view s) { return std::string(s.data(), s.size()); }

// The TLS settings of delay tests: system roots plus the engine's extra certificates.
// Loading the roots reads the system bundle, so the context is shared and rebuilt only
// when the extra certificates change.
Result<std::shared_ptr<ssl::context>> testTlsContext() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> cached;
  static std::uint64_t cachedGeneration = 0;
  // Taken before the roots are loaded: if the certificates change during the build, the context is
  // filed under the older number and the next call rebuilds it.
  const std::uint64_t generation = extraCertificatesGeneration();
  // Held during the build too, so callers that arrive together wait for one load instead of each
  // reading the bundle.
  std::lock_guard lock(mu);
  if (cached && cachedGeneration == generation) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (auto trust = applyEngineTrust(ctx->native_handle()); !trust) return std::unexpected(trust.error());
  ctx->set_verify_mode(ssl::verify_peer);
  // Stored only after every step succeeded, so a failure is not cached and the next call tries
  // again. Streams that use a replaced context are unaffected, as their callers hold a shared
  // pointer to it.
  cached = ctx;
  cachedGeneration = generation;
  return ctx;
}

// Ties the certificate check to the server this destination names; it must run before the
// handshake. Verifying the peer alone would accept a valid certificate issued for any other host.
Result<> prepareTls(SSL* ssl, const TestDestination& d) {
  if (d.serverIsAddress) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // since that TLS extension carries only DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), d.serverName.c_str()) != 1)
      return failf("tls: bad server address {}", d.serverName);
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, d.serverName.c_str()) != 1) return failf("tls: bad server name {}", d.serverName);
  // A wildcard must stand for a whole label: `*.example` can match, `w*.example` cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, d.serverName.c_str()) != 1) return failf("tls: bad server name {}", d.serverName);
  return {};
}

// Runs `op`, an operation on `conn`. When `limit` passes, or the caller cancels, before
// it ends, the connection is closed: that ends the pending operation even on a stream
// that does not honour per-operation cancellation.
template <class T>
asio::awaitable<Result<T>> guardedHere(Conn& conn, asio::awaitable<Result<T>> op, Clock::duration limit,
                                       std::string_view what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // These flags are shared by the two branches below and need no atomics, because the strand never
  // runs both branches at once.
  bool finished = false;
  bool expired = false;
  auto body = [&]() -> asio::awaitable<Result<T>> {
    auto r = co_await std::move(op);
    // Set before the group cancels the timer, so the watchdog that wakes up next leaves the
    // connection open for a following request.
    finished = true;
    co_return r;
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(kTuple);
    if (finished) co_return;
    // No error means the time ran out. An error means the wait was cancelled, here by the caller,
    // since `finished` is still false; the connection is closed in both cases, but only the first
    // is reported as a timeout.
    expired = !ec;
    conn.close();
  };
  // Both branches start on the executor they are spawned on: a strand keeps them off two
  // threads at once, where the group's cancellation of one races the other's set-up and
  // the process dies (seen with delay tests on the engine's thread pool).
  auto race = [&]() -> asio::awaitable<std::variant<Result<T>, std::monostate>> {
    co_return co_await (body() || watchdog());
  };
  auto result =
      co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), race(), asio::use_awaitable);
  // Checked ahead of the result, because closing the connection can also make the operation return
  // an error of its own, which would hide the timeout.
  if (expired) co_return failf("{} timed out", what);
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return failf("{} cancelled", what);
}

// The body and its watchdog take turns on a strand: see serialised().
template <class T>
asio::awaitable<Result<T>> guarded(Conn& conn, asio::awaitable<Result<T>> op, Clock::duration limit,
                                   std::string_view what) {
  co_return co_await serialised(guardedHere(conn, std::move(op), limit, what));
}

template <class Stream>
asio::awaitable<Result<unsigned>> headOnce(Stream& stream, const Request& request, boost::beast::flat_buffer& buffer,
                                           bool& keepAlive, const std::string& url) {
  // Errors arrive as values through kTuple, so a failed write or read becomes a message with the
  // URL instead of an exception.
  auto [wec, written] = co_await http::async_write(stream, request, kTuple);
  if (wec) co_return failf("HEAD {}: {}", url, wec.message());
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a HEAD answer has no body whatever its length header says
  // `buffer` belongs to the caller because a read may take in bytes beyond this answer, and the
  // next read on the connection has to start with them.
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return failf("HEAD {}: {}", url, rec.message());
  // Tells `exchange` whether the connection may carry a second request; it is left untouched when
  // the request fails.
  keepAlive = parser.get().keep_alive();
  co_return parser.get().result_int();
}

// Casting drops the fraction, so 0.4 ms becomes 0 and is raised to 1, while 70000 ms is cut to
// 65535.
std::uint16_t delaySince(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // 0 would read as "failed" in the histories; beyond 65535 ms the figure saturates.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 1, 0xFFFF));
}

// Sends one or two HEAD requests over a connection that is already dialled and computes the delay.
// `start` is the moment before the dial, so without unified delay the figure covers dial,
// handshake and first answer. If those take 120, 80 and 50 ms the result is 250; with unified
// delay and a second answer after 50 ms it is 50.
template <class Stream, class Handshake>
asio::awaitable<Result<TestOutcome>> exchange(Conn& conn, Stream& stream, Handshake& handshake,
                                              const TestDestination& d, Clock::time_point start,
                                              std::string_view proxyName, bool unifiedDelay) {
  Request request{http::verb::head, d.target, 11};
  request.set(http::field::host, d.hostHeader);
  boost::beast::flat_buffer buffer;
  bool keepAlive = false;

  auto firstRequest = [&]() -> asio::awaitable<Result<unsigned>> {
    // The handshake is part of the first guarded operation, so a failure in it ends the test
    // before anything is sent.
    if (auto shaken = co_await handshake(); !shaken) co_return std::unexpected(shaken.error());
    co_return co_await headOnce(stream, request, buffer, keepAlive, d.url);
  };
  auto first = co_await guarded(conn, firstRequest(), kRequestTimeout, "request");
  if (!first) co_return std::unexpected(first.error());
  TestOutcome outcome{0, *first};

  if (unifiedDelay) {
    // The second request reuses the connection, so its time leaves out the dial and the
    // TLS set-up: what remains is the round trip through the proxy.
    const auto secondStart = Clock::now();
    // This error stands when the first answer ruled out keeping the connection, in which case no
    // second request is sent.
    Result<unsigned> second = fail("the server closed the connection");
    if (keepAlive) {
      auto secondRequest = [&]() -> asio::awaitable<Result<unsigned>> {
        co_return co_await headOnce(stream, request, buffer, keepAlive, d.url);
      };
      second = co_await guarded(conn, secondRequest(), kRequestTimeout, "request");
    }
    if (second) {
      // Status and start move together, so the reported status belongs to the request that was
      // timed. If the second request fails, the first one's values stay and the test still
      // succeeds.
      outcome.status = *second;
      start = secondStart;
    } else if (d.url.starts_with("http://")) {
      log::error(fmt::format("{} failed to get the second response from {}: {}", proxyName, d.url, second.error()));
      log::warning(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
          "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
          "repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }
  outcome.delay = delaySince(start);
  co_return outcome;
}

}  // namespace

// Splits a test or download URL into what the adapter dials, what TLS verifies and what the
// request carries. A URL ending in `host:8443/a?b=1#x` gives port 8443, Host `host:8443` and
// target `/a?b=1`; the fragment is not sent.
Result<TestDestination> urlToDestination(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return failf("parse \"{}\": {}", url, parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  TestDestination d;
  d.url = std::string(url);
  // Schemes are case-insensitive, so `HTTPS` is accepted as well. Each scheme also sets the port
  // used when the URL names none.
  const std::string scheme = asciiLower(toStd(u.scheme()));
  std::uint16_t port = 0;
  if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
    d.https = true;
  } else {
    return failf("{} scheme not Support", url);
  }
  if (!u.has_authority() || u.encoded_host().empty()) return failf("parse \"{}\": missing host", url);
  // The parser stops a bad port at its first non-digit and reads the rest as the path.
  if (const auto path = u.encoded_path(); !path.empty() && path.front() != '/')
    return failf("parse \"{}\": invalid port", url);

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      // An address literal fills DstIP and a name fills Host, so a name reaches the adapter
      // unresolved.
      d.metadata.DstIP = asio::ip::address_v4(u.host_ipv4_address().to_uint());
      d.serverName = d.metadata.DstIP.to_string();
      d.serverIsAddress = true;
      break;
    case boost::urls::host_type::ipv6:
      d.metadata.DstIP = asio::ip::address_v6(u.host_ipv6_address().to_bytes());
      d.serverName = d.metadata.DstIP.to_string();
      d.serverIsAddress = true;
      break;
    case boost::urls::host_type::name:
      d.serverName = toStd(u.host_address());
      d.metadata.Host = d.serverName;
      break;
    default: return failf("parse \"{}\": unsupported host", url);
  }

  // The encoded form keeps the brackets around an IPv6 address, which the Host header needs;
  // `serverName` holds the address without them.
  std::string hostHeader = toStd(u.encoded_host());
  // A colon with nothing after it counts as no port: the scheme's default stays and the header
  // gets no suffix.
  if (u.has_port() && !u.port().empty()) {
    const auto text = u.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number up to 65535. The range is checked on the wider type, since
    // 65536 would become 0 in the cast below.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 0xFFFF)
      return failf("parse \"{}\": invalid port \"{}\"", url, toStd(text));
    port = static_cast<std::uint16_t>(value);
    hostHeader += ':';
    hostHeader += toStd(text);
  }
  d.hostHeader = std::move(hostHeader);
  d.target = toStd(u.encoded_path());
  // A request line needs a path, so an empty one becomes `/`, and a bare query such as `?q`
  // becomes `/?q`.
  if (d.target.empty()) d.target = "/";
  if (u.has_query()) d.target += "?" + toStd(u.encoded_query());

  d.metadata.NetWork = NetWork::TCP;
  d.metadata.Type = engine::Type::HTTP;
  d.metadata.DstPort = port;
  return d;
}

asio::awaitable<Result<TestOutcome>> headThroughAdapter(ProxyAdapter& adapter, std::string_view proxyName,
                                                        const TestDestination& d, bool unifiedDelay) {
  // Taken before the dial, so that the connection set-up counts towards the delay unless a second
  // request replaces it.
  const auto start = Clock::now();
  auto dialed = co_await adapter.DialContext(d.metadata);
  if (!dialed) co_return std::unexpected(dialed.error());
  if (!*dialed) co_return fail("dial returned no connection");
  ConnPtr conn = std::move(*dialed);
  // Closes the connection on every way out, including exceptions. Being declared after `conn`, it
  // is destroyed first, while the connection still exists.
  struct Closer {
    Conn& conn;
    ~Closer() { conn.close(); }
  } closer{*conn};

  if (!d.https) {
    // Lets `exchange` treat plain HTTP like HTTPS: this step succeeds at once.
    auto noHandshake = []() -> asio::awaitable<Result<>> { co_return Result<>{}; };
    co_return co_await exchange(*conn, *conn, noHandshake, d, start, proxyName, unifiedDelay);
  }

  auto ctx = testTlsContext();
  if (!ctx) co_return failWrap("tls", ctx.error());
  // The TLS stream only refers to the connection, which must outlive it; the order of declaration
  // sees to that.
  ssl::stream<Conn&> tls(*conn, **ctx);
  if (auto prepared = prepareTls(tls.native_handle(), d); !prepared) co_return std::unexpected(prepared.error());
  auto handshake = [&]() -> asio::awaitable<Result<>> {
    auto shake = [&]() -> asio::awaitable<Result<>> {
      auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (ec) co_return failf("tls handshake: {}", ec.message());
      co_return Result<>{};
    };
    // Has a limit of its own, so a server that accepts the connection but stays silent in the
    // handshake is given up after 10 seconds instead of 30.
    co_return co_await guarded(*conn, shake(), kTlsHandshakeTimeout, "tls handshake");
  };
  co_return co_await exchange(*conn, tls, handshake, d, start, proxyName, unifiedDelay);
}

namespace {

constexpr int kMaxRedirects = 5;

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// The connection of the request going on, closed by the deadline: that ends a pending
// read or write on any stream, whether or not it honours cancellation.
struct ExchangeSlot {
  std::mutex mu;
  Conn* conn = nullptr;  // while its exchange runs
  bool expired = false;
  // A connection that arrives after the deadline is closed on the spot, so its exchange fails at
  // the first read or write instead of running on without a watchdog.
  void set(Conn* c) {
    std::lock_guard lock(mu);
    conn = c;
    if (expired && conn) conn->close();
  }
  // Closes under the lock: `set(nullptr)` has to wait for it, so the connection cannot be
  // destroyed during the call. The flag stays set for later connections.
  void expire() {
    std::lock_guard lock(mu);
    expired = true;
    if (conn) conn->close();
  }
};

// Sends one GET and reads the whole answer into memory. Any status counts as success here;
// redirects and errors are judged by `getFollowing`.
template <class Stream>
asio::awaitable<Result<Answer>> getOn(Stream& stream, const TestDestination& d, const FetchOptions& o) {
  http::request<http::empty_body> request{http::verb::get, d.target, 11};
  request.set(http::field::host, d.hostHeader);
  request.set(http::field::user_agent, o.userAgent);
  // Each request gets a new connection, so the server is told not to keep this one open.
  request.set(http::field::connection, "close");
  auto [wec, written] = co_await http::async_write(stream, request, kTuple);
  if (wec) co_return failf("GET {}: {}", d.url, wec.message());
  http::response_parser<http::string_body> parser;
  // Set before the read, because the parser has a default limit of its own and stops with
  // body_limit as soon as the answer exceeds the figure.
  parser.body_limit(o.maxBytes);
  boost::beast::flat_buffer buffer;
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec == http::error::body_limit) co_return failf("GET {}: the answer is larger than {} bytes", d.url, o.maxBytes);
  if (rec) co_return failf("GET {}: {}", d.url, rec.message());
  Answer answer;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end())
    answer.location = toStd(it->value());
  answer.body = std::move(parser.get().body());
  co_return answer;
}

asio::awaitable<Result<Answer>> getOnce(ProxyAdapter& adapter, const TestDestination& d, const FetchOptions& o,
                                        ExchangeSlot& slot) {
  auto dialed = co_await adapter.DialContext(d.metadata);
  if (!dialed) co_return std::unexpected(dialed.error());
  if (!*dialed) co_return fail("dial returned no connection");
  ConnPtr conn = std::move(*dialed);
  // From here on the deadline can close this connection, which covers the handshake as well as the
  // request.
  slot.set(conn.get());
  struct Closer {
    Conn& conn;
    ExchangeSlot& slot;
    ~Closer() {
      // The slot is cleared before the connection goes away; otherwise a deadline passing later
      // would close a dangling pointer.
      slot.set(nullptr);
      conn.close();
    }
  } closer{*conn, slot};
  if (!d.https) co_return co_await getOn(*conn, d, o);

  auto ctx = testTlsContext();
  if (!ctx) co_return failWrap("tls", ctx.error());
  ssl::stream<Conn&> tls(*conn, **ctx);
  if (auto prepared = prepareTls(tls.native_handle(), d); !prepared) co_return std::unexpected(prepared.error());
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return failf("tls handshake with {}: {}", d.serverName, ec.message());
  co_return co_await getOn(tls, d, o);
}

// Takes the adapter, options and slot by value, so the coroutine owns what it uses across all
// hops. A single deadline, kept by the caller, covers the whole chain.
asio::awaitable<Result<std::string>> getFollowing(ProxyAdapterPtr adapter, FetchOptions o,
                                                  std::shared_ptr<ExchangeSlot> slot) {
  std::string url = o.url;
  // Hop 0 is the original request, so up to six requests follow five redirects; a sixth redirect
  // ends in the error after the loop.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto d = urlToDestination(url);
    if (!d) co_return std::unexpected(d.error());
    // Replaces the HTTP type that `urlToDestination` sets for delay tests.
    d->metadata.Type = engine::Type::Inner;
    auto answer = co_await getOnce(*adapter, *d, o, *slot);
    if (!answer) co_return std::unexpected(answer.error());
    // A 3xx answer without a Location header is no redirect to follow and ends below as an
    // unexpected status.
    if (answer->status >= 300 && answer->status < 400 && !answer->location.empty()) {
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(answer->location);
      if (!base || !ref) co_return failf("GET {}: bad redirect to {}", url, answer->location);
      boost::urls::url next(*base);
      // Location may be relative, so it is resolved against the current URL: from path `/a/b`, a
      // reference to `c` leads to `/a/c`.
      if (!next.resolve(*ref)) co_return failf("GET {}: bad redirect to {}", url, answer->location);
      // A download that began protected stays protected.
      if (d->https && next.scheme() != "https") co_return failf("GET {}: refused redirect to {}", url, next.buffer());
      url = std::string(next.buffer());
      continue;
    }
    if (answer->status != 200) co_return failf("GET {}: status {}", url, answer->status);
    co_return std::move(answer->body);
  }
  co_return failf("GET {}: too many redirects", o.url);
}

// The download against its deadline; runs serialised, as the watchdog races it.
asio::awaitable<Result<std::string>> getWithin(ProxyAdapterPtr adapter, FetchOptions options) {
  auto slot = std::make_shared<ExchangeSlot>();
  asio::steady_timer timer(co_await asio::this_coro::executor, options.timeout);
  // Copied first, as `options` is moved into the download below and the error message still needs
  // both values.
  const std::string url = options.url;
  const auto limit = options.timeout;
  auto watchdog = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(kTuple);
    // When the download ends first, the timer is cancelled with an error, and the deadline must
    // not count as passed.
    if (!ec) slot->expire();
  };
  // The first to end cancels the other: a dial in progress stops at the deadline, and a
  // stream in use is closed by it.
  auto result = co_await (getFollowing(std::move(adapter), std::move(options), slot) || watchdog());
  // The flag is checked as well as the index, so a result that arrives once the deadline has
  // closed the stream is reported as a timeout.
  if (result.index() == 0 && !slot->expired) co_return std::get<0>(std::move(result));
  co_return failf("GET {}: no answer within {} ms", url, limit.count());
}

}  // namespace

asio::awaitable<Result<std::string>> getThroughAdapter(ProxyAdapterPtr adapter, FetchOptions options) {
  if (!adapter) co_return fail("no adapter to download through");
  // Zero means no limit. It is turned into the largest size because the parser would take zero
  // literally and refuse any body.
  if (options.maxBytes == 0) options.maxBytes = std::numeric_limits<std::size_t>::max();
  co_return co_await serialised(getWithin(std::move(adapter), std::move(options)));
}

}  // namespace velmora::engine::adapter
