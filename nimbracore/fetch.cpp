/*
 * Downloads one URL into memory over HTTP or HTTPS. The loop in fetchUrl asks getOnce for a single
 * answer, follows a redirect by resolving its Location against the current URL, and accepts only
 * status 200. getOnce connects and, for https, completes the TLS handshake before it hands the
 * stream to exchange, which runs the request on an io_context private to that hop. Each hop opens
 * a fresh connection, and failures come back as error results.
 */
#include "nimbracore/fetch.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "engine/config/config.h"
#include "engine/constant/certificates.h"
#include "velmora/settings.h"

namespace velmora::nimbracore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr int kMaxRedirects = 5;

struct Answer {
  unsigned status = 0;
  // Stays empty when the header is absent, which fetchUrl takes as no redirect.
  std::string location;
  std::string body;
};

template <class Stream>
Result<Answer> exchange(Stream& stream, const std::string& host, const std::string& target,
                        const engine::geodata::FetchRequest& request, asio::io_context& io) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  std::string agent = engine::config::GlobalUserAgent();
  if (agent.empty()) agent = fmt::format("Velmora-{}/{}", settings::kPlatform, settings::kVersion);
  req.set(http::field::user_agent, agent);
  req.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  // A body over the cap makes the read fail, so the caller gets an error and not a shortened file.
  parser.body_limit(request.maxBytes);
  beast::flat_buffer buffer;
  // Keeps this value unless a handler overwrites it, so an exchange still unfinished when run_for
  // returns is reported as a timeout.
  error_code result = asio::error::timed_out;
  http::async_write(stream, req, [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(stream, buffer, parser, [&](error_code rec, std::size_t) { result = rec; });
  });
  io.restart();
  io.run_for(request.timeout);
  if (result == asio::error::timed_out) return fail("download timed out");
  if (result) return failf("download failed: {}", result.message());
  Answer answer;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) answer.location = it->value();
  answer.body = std::move(parser.get().body());
  return answer;
}

Result<Answer> getOnce(const std::string& url, const engine::geodata::FetchRequest& request) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failf("invalid download URL: {}", url);
  const std::string scheme(parsed->scheme());
  if (scheme != "https" && scheme != "http") return failf("unsupported download scheme: {}", scheme);
  const std::string host(parsed->host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
  std::string target(parsed->encoded_resource());
  // A URL with only a host has an empty resource, but the request line needs at least a slash.
  if (target.empty()) target = "/";

  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return failf("resolve {}: {}", host, ec.message());
  tcp::socket socket(io);
  asio::connect(socket, endpoints, ec);
  if (ec) return failf("connect {}: {}", host, ec.message());
  if (scheme == "http") return exchange(socket, host, target, request, io);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  (void)engine::applyEngineTrust(ctx.native_handle());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // Takes over the connected socket, so the plain http case has to return before this.
  asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  // Names the host in the handshake so that a server with several sites can pick the matching
  // certificate; the callback below checks the certificate against the same name.
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return failf("TLS handshake with {}: {}", host, ec.message());
  return exchange(tls, host, target, request, io);
}

}  // namespace

Result<std::string> fetchUrl(const engine::geodata::FetchRequest& request) {
  std::string url = request.url;
  // Hop 0 is the original URL, so at most six requests run; a redirect in the sixth answer ends in
  // the error after the loop.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto answer = getOnce(url, request);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status >= 300 && answer->status < 400 && !answer->location.empty()) {
      // getOnce has already parsed this same string, so base holds a value here.
      auto base = boost::urls::parse_uri(url);
      boost::urls::url next(*base);
      auto ref = boost::urls::parse_uri_reference(answer->location);
      // A relative Location works too: /b.dat received for /a/x.dat keeps the scheme and host and
      // asks for /b.dat.
      if (!ref || !next.resolve(*ref)) return failf("bad redirect from {}", url);
      url = std::string(next.buffer());
      continue;
    }
    // Also catches a 3xx answer without a Location.
    if (answer->status != 200) return failf("download {}: status {}", url, answer->status);
    return std::move(answer->body);
  }
  return failf("download {}: too many redirects", request.url);
}

}  // namespace velmora::nimbracore
