#include "engine/dns/transport.h"

#include <array>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/x509v3.h>

#include "engine/config/dns.h"
#include "engine/constant/certificates.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns {

using boost::system::error_code;
using asio::ip::tcp;
using asio::ip::udp;

Result<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort) {
  HostPort out;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return failf("address {}: missing ']'", text);
    out.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return failf("address {}: bad port", text);
      portText = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      out.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
    } else {
      out.host = std::string(text);
    }
  }
  out.port = defaultPort;
  if (!portText.empty()) {
    unsigned value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return failf("address {}: bad port", text);
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return failf("address {}: bad port", text);
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.host.empty()) return failf("address {}: missing host", text);
  return out;
}

namespace detail {

asio::awaitable<Result<asio::ip::address>> resolveServerHost(const std::string& host,
                                                             const resolver::ResolverPtr& resolver) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal;
  auto r = resolver ? resolver : resolver::systemResolver();
  auto addresses = co_await r->LookupIP(host);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return failf("{}: {}", resolver::kCouldNotFindIP, host);
  co_return addresses->front();
}

Message upstreamCopy(const Message& query) {
  thread_local std::mt19937 gen(std::random_device{}());
  Message copy = query.Clone();
  copy.SetId(static_cast<std::uint16_t>(gen()));
  return copy;
}

}  // namespace detail

namespace {

// Two-byte length framing of DNS over a stream.
template <class Stream>
asio::awaitable<Result<Message>> streamExchange(Stream& stream, const std::vector<std::uint8_t>& wire,
                                                std::uint16_t id) {
  std::vector<std::uint8_t> framed(wire.size() + 2);
  framed[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return failf("write: {}", wec.message());
  for (;;) {
    std::array<std::uint8_t, 2> header{};
    auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return failf("read: {}", hec.message());
    const std::size_t size = (std::size_t{header[0]} << 8) | header[1];
    std::vector<std::uint8_t> body(size);
    auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (bec) co_return failf("read: {}", bec.message());
    auto answer = Message::Parse(body);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->Id() == id) co_return std::move(*answer);
  }
}

class TcpClient : public Client {
 public:
  TcpClient(HostPort hp, resolver::ResolverPtr r) : hp_(std::move(hp)), resolver_(std::move(r)) {}
  std::string Address() const override { return fmt::format("tcp://{}:{}", hp_.host, hp_.port); }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto ip = co_await detail::resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    co_return co_await exchangeAt(tcp::endpoint(*ip, hp_.port), query);
  }

  static asio::awaitable<Result<Message>> exchangeAt(tcp::endpoint endpoint, const Message& query) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return failf("dial tcp {}: {}", endpoint.address().to_string(), cec.message());
    Message upstream = detail::upstreamCopy(query);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());
    auto answer = co_await streamExchange(socket, *wire, upstream.Id());
    if (answer) answer->SetId(query.Id());
    co_return answer;
  }

 private:
  HostPort hp_;
  resolver::ResolverPtr resolver_;
};

class UdpClient : public Client {
 public:
  UdpClient(HostPort hp, resolver::ResolverPtr r) : hp_(std::move(hp)), resolver_(std::move(r)) {}
  std::string Address() const override { return fmt::format("udp://{}:{}", hp_.host, hp_.port); }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto ip = co_await detail::resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    const udp::endpoint endpoint(*ip, hp_.port);
    Message upstream = detail::upstreamCopy(query);
    // Ask for large answers so truncation (and the TCP retry) is the exception.
    if (!upstream.HasEdns()) upstream.SetEdns(kDefaultEdnsSize, false);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());

    udp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.connect(endpoint, ec);
    if (ec) co_return failf("dial udp {}: {}", endpoint.address().to_string(), ec.message());
    auto [sec, sn] = co_await socket.async_send(asio::buffer(*wire), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return failf("write udp: {}", sec.message());
    std::vector<std::uint8_t> buffer(kMaxMessageSize);
    for (;;) {
      auto [rec, n] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return failf("read udp: {}", rec.message());
      auto answer = Message::Parse(std::span(buffer.data(), n));
      if (!answer || answer->Id() != upstream.Id() || !answer->Response()) continue;  // stray datagram
      if (answer->Truncated()) {
        socket.close(ec);
        co_return co_await TcpClient::exchangeAt(tcp::endpoint(*ip, hp_.port), query);
      }
      answer->SetId(query.Id());
      co_return std::move(*answer);
    }
  }

 private:
  HostPort hp_;
  resolver::ResolverPtr resolver_;
};

class TlsClient : public Client {
 public:
  TlsClient(HostPort hp, resolver::ResolverPtr r, bool skipVerify)
      : hp_(std::move(hp)), resolver_(std::move(r)), skipVerify_(skipVerify) {}
  std::string Address() const override { return fmt::format("tls://{}:{}", hp_.host, hp_.port); }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto ip = co_await detail::resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (skipVerify_) {
      ctx.set_verify_mode(asio::ssl::verify_none);
    } else {
      if (auto trust = applyEngineTrust(ctx.native_handle()); !trust) co_return std::unexpected(trust.error());
      ctx.set_verify_mode(asio::ssl::verify_peer);
    }
    asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, ctx);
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
    const tcp::endpoint endpoint(*ip, hp_.port);
    auto [cec] = co_await stream.next_layer().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return failf("dial tcp {}: {}", endpoint.address().to_string(), cec.message());
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return failf("tls handshake with {}: {}", hp_.host, hec.message());
    Message upstream = detail::upstreamCopy(query);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());
    auto answer = co_await streamExchange(stream, *wire, upstream.Id());
    if (answer) answer->SetId(query.Id());
    co_return answer;
  }

 private:
  HostPort hp_;
  resolver::ResolverPtr resolver_;
  bool skipVerify_;
};

// The operating system's resolver, for A and AAAA questions. It reports no TTL; the
// answer carries a short one so the cache does not pin a changed address for long.
class SystemClient : public Client {
 public:
  static constexpr std::uint32_t kTTL = 20;
  std::string Address() const override { return "system"; }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto q = query.FirstQuestion();
    if (!q) co_return fail("at least one question is required");
    if (q->type != kTypeA && q->type != kTypeAAAA) {
      co_return failf("system resolver answers only A and AAAA questions, not {}", TypeName(q->type));
    }
    const auto family = q->type == kTypeA ? resolver::Family::V4 : resolver::Family::V6;
    auto addresses = co_await resolver::systemResolver()->Lookup(std::string(TrimDot(q->name)), family);
    Message reply = EmptyReply(query);
    reply.SetAuthoritative(false);
    if (!addresses) {
      if (addresses.error().message().starts_with(resolver::kCouldNotFindIP)) {
        reply.SetRcode(kRcodeNameError);
        co_return reply;
      }
      co_return std::unexpected(addresses.error());
    }
    for (const auto& a : *addresses) reply.AddAnswer(Record{q->name, q->type, kTTL, a, {}});
    co_return reply;
  }
};

class RcodeClient : public Client {
 public:
  RcodeClient(std::string name, std::uint8_t rcode) : name_(std::move(name)), rcode_(rcode) {}
  std::string Address() const override { return "rcode://" + name_; }
  std::optional<std::uint8_t> FixedRcode() const override { return rcode_; }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    Message reply = EmptyReply(query);
    reply.SetAuthoritative(false);
    reply.SetRcode(rcode_);
    co_return reply;
  }

 private:
  std::string name_;
  std::uint8_t rcode_;
};

bool truthy(const config::NameServer& server, const std::string& key) {
  auto it = server.Params.find(key);
  return it != server.Params.end() && (it->second == "true" || it->second == "1");
}

}  // namespace

Result<ClientPtr> MakeClient(const config::NameServer& server, resolver::ResolverPtr hostResolver) {
  // Dialing through a named proxy or the rules needs the tunnel's dialer, which this
  // client does not reach; refusing the server keeps its queries from silently going
  // out directly.
  if (!server.ProxyName.empty() && server.ProxyName != "DIRECT") {
    return failf("DNS server {} through proxy {} is not supported", server.Addr, server.ProxyName);
  }
  if (server.Net.empty() || server.Net == "udp" || server.Net == "tcp" || server.Net == "tls") {
    const std::uint16_t port = server.Net == "tls" ? 853 : 53;
    auto hp = splitHostPort(server.Addr, port);
    if (!hp) return std::unexpected(hp.error());
    if (server.Net == "tcp") return std::make_shared<TcpClient>(std::move(*hp), std::move(hostResolver));
    if (server.Net == "tls") {
      return std::make_shared<TlsClient>(std::move(*hp), std::move(hostResolver), truthy(server, "skip-cert-verify"));
    }
    return std::make_shared<UdpClient>(std::move(*hp), std::move(hostResolver));
  }
  if (server.Net == "https") {
    return detail::makeHttpsClient(server.Addr, std::move(hostResolver), truthy(server, "skip-cert-verify"));
  }
  if (server.Net == "system") return std::make_shared<SystemClient>();
  if (server.Net == "rcode") {
    auto rcode = RcodeFromName(server.Addr);
    if (!rcode) return failf("unsupported RCode type: {}", server.Addr);
    return std::make_shared<RcodeClient>(server.Addr, *rcode);
  }
  return failf("DNS server scheme {} is not supported by this build", server.Net);
}

}  // namespace velmora::engine::dns
