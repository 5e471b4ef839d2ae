// DNS over HTTPS (HTTP/1.1, POST of the wire message). The only file of this directory
// that includes Beast.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509v3.h>

#include "engine/constant/certificates.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns::detail {

namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class HttpsClient : public Client {
 public:
  HttpsClient(std::string url, bool tls, HostPort hp, std::string target, resolver::ResolverPtr r, bool skipVerify)
      : url_(std::move(url)),
        tls_(tls),
        hp_(std::move(hp)),
        target_(std::move(target)),
        resolver_(std::move(r)),
        skipVerify_(skipVerify) {}

  std::string Address() const override { return url_; }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto ip = co_await resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    // The id is zero on the wire so HTTP caches can share answers; ours is restored.
    Message upstream = query.Clone();
    upstream.SetId(0);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());

    http::request<http::vector_body<std::uint8_t>> request(http::verb::post, target_, 11);
    const bool defaultPort = (tls_ && hp_.port == 443) || (!tls_ && hp_.port == 80);
    const bool v6 = hp_.host.find(':') != std::string::npos;
    const std::string hostText = v6 ? "[" + hp_.host + "]" : hp_.host;
    request.set(http::field::host, defaultPort ? hostText : fmt::format("{}:{}", hostText, hp_.port));
    request.set(http::field::content_type, "application/dns-message");
    request.set(http::field::accept, "application/dns-message");
    request.body() = std::move(*wire);
    request.prepare_payload();

    const tcp::endpoint endpoint(*ip, hp_.port);
    auto executor = co_await asio::this_coro::executor;
    Result<std::vector<std::uint8_t>> body = fail("no answer");
    if (tls_) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      if (skipVerify_) {
        ctx.set_verify_mode(asio::ssl::verify_none);
      } else {
        if (auto trust = applyEngineTrust(ctx.native_handle()); !trust) co_return std::unexpected(trust.error());
        ctx.set_verify_mode(asio::ssl::verify_peer);
      }
      asio::ssl::stream<tcp::socket> stream(executor, ctx);
      error_code literalEc;
      asio::ip::make_address(hp_.host, literalEc);
      if (literalEc) SSL_set_tlsext_host_name(stream.native_handle(), hp_.host.c_str());
      if (!skipVerify_) {
        X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
        if (literalEc) {
          X509_VERIFY_PARAM_set1_host(param, hp_.host.c_str(), 0);
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(param, hp_.host.c_str());
        }
      }
      auto [cec] = co_await stream.next_layer().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return failf("dial tcp {}: {}", endpoint.address().to_string(), cec.message());
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return failf("tls handshake with {}: {}", hp_.host, hec.message());
      body = co_await roundTrip(stream, request);
    } else {
      tcp::socket socket(executor);
      auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return failf("dial tcp {}: {}", endpoint.address().to_string(), cec.message());
      body = co_await roundTrip(socket, request);
    }
    if (!body) co_return std::unexpected(body.error());
    auto answer = Message::Parse(*body);
    if (!answer) co_return std::unexpected(answer.error());
    answer->SetId(query.Id());
    co_return std::move(*answer);
  }

 private:
  template <class Stream>
  static asio::awaitable<Result<std::vector<std::uint8_t>>> roundTrip(
      Stream& stream, http::request<http::vector_body<std::uint8_t>>& request) {
    auto [wec, wn] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return failf("write request: {}", wec.message());
    boost::beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(kMaxMessageSize);
    parser.header_limit(16 * 1024);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return failf("read response: {}", rec.message());
    auto& response = parser.get();
    if (response.result() != http::status::ok) {
      co_return failf("DoH server answered HTTP {}", static_cast<unsigned>(response.result_int()));
    }
    co_return std::move(response.body());
  }

  std::string url_;
  bool tls_;
  HostPort hp_;
  std::string target_;
  resolver::ResolverPtr resolver_;
  bool skipVerify_;
};

}  // namespace

Result<ClientPtr> makeHttpsClient(const std::string& url, resolver::ResolverPtr hostResolver, bool skipVerify) {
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
  const auto slash = rest.find_first_of("/?");
  std::string target = slash == std::string_view::npos ? "/dns-query" : std::string(rest.substr(slash));
  if (target.front() == '?') target = "/" + target;
  auto hp = splitHostPort(rest.substr(0, slash), tls ? 443 : 80);
  if (!hp) return std::unexpected(hp.error());
  return std::make_shared<HttpsClient>(url, tls, std::move(*hp), std::move(target), std::move(hostResolver),
                                       skipVerify);
}

}  // namespace velmora::engine::dns::detail
