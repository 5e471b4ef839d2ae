#include "engine/dns/server.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "engine/dns/transport.h"

namespace velmora::engine::dns {

using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {
// Queries answered at once per UDP server; more are dropped, as a busy resolver would.
constexpr std::size_t kMaxUdpInFlight = 4096;
constexpr std::size_t kMaxTcpConnections = 1024;
constexpr std::chrono::seconds kTcpIdle{10};
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(asio::any_io_executor ex) : executor(ex), udpSocket(ex), acceptor(ex) {}
  asio::any_io_executor executor;
  udp::socket udpSocket;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> udpInFlight{0};
  std::atomic<std::size_t> tcpConnections{0};
  Server* owner = nullptr;  // guarded by closed: never read after Close
  std::atomic<ServicePtr>* service = nullptr;
  std::mutex mu;

  ServicePtr currentService() { return service->load(); }

  asio::awaitable<void> udpLoop(std::shared_ptr<Impl> self) {
    std::vector<std::uint8_t> buffer(kMaxMessageSize);
    for (;;) {
      udp::endpoint peer;
      auto [ec, n] = co_await udpSocket.async_receive_from(asio::buffer(buffer), peer, asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;  // an ICMP error for an earlier reply; the socket is fine
      }
      if (udpInFlight.load(std::memory_order_relaxed) >= kMaxUdpInFlight) continue;
      auto service = currentService();
      if (!service) continue;
      udpInFlight.fetch_add(1, std::memory_order_relaxed);
      std::vector<std::uint8_t> query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      asio::co_spawn(
          executor,
          [self, service, query = std::move(query), peer]() -> asio::awaitable<void> {
            auto reply = co_await service->HandleWire(query, true);
            if (reply) {
              std::lock_guard lock(self->mu);
              error_code sendEc;
              // Non-blocking and thread-safe at the system level; a full send buffer drops
              // the reply like a lost datagram.
              if (!self->closed) self->udpSocket.send_to(asio::buffer(*reply), peer, 0, sendEc);
            }
            self->udpInFlight.fetch_sub(1, std::memory_order_relaxed);
          },
          asio::detached);
    }
  }

  asio::awaitable<void> tcpLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (tcpConnections.load() >= kMaxTcpConnections) continue;  // closes the socket
      tcpConnections.fetch_add(1);
      asio::co_spawn(executor, serveTcp(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<Result<std::vector<std::uint8_t>>> readFrame(tcp::socket& socket) {
    std::array<std::uint8_t, 2> header{};
    auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return failf("read: {}", hec.message());
    std::vector<std::uint8_t> body((std::size_t{header[0]} << 8) | header[1]);
    auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (bec) co_return failf("read: {}", bec.message());
    co_return body;
  }

  static asio::awaitable<void> serveTcp(std::shared_ptr<Impl> self, tcp::socket socket) {
    for (;;) {
      auto frame = co_await withTimeout(readFrame(socket), kTcpIdle, "read");
      if (!frame || self->closed) break;
      auto service = self->currentService();
      if (!service) break;
      auto reply = co_await service->HandleWire(*frame, false);
      if (!reply) break;
      std::vector<std::uint8_t> framed(reply->size() + 2);
      framed[0] = static_cast<std::uint8_t>(reply->size() >> 8);
      framed[1] = static_cast<std::uint8_t>(reply->size());
      std::copy(reply->begin(), reply->end(), framed.begin() + 2);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    error_code ignored;
    socket.close(ignored);
    self->tcpConnections.fetch_sub(1);
  }
};

Server::Server(std::string address) : address_(std::move(address)) {}

Server::~Server() {
  Close();
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Server> Server::Start(const std::string& address, ServicePtr service) {
  auto hp = splitHostPort(address, 0);
  if (address.empty() || !hp) return nullptr;
  error_code ec;
  auto ip = asio::ip::make_address(hp->host == "*" ? "0.0.0.0" : hp->host, ec);
  if (ec) return nullptr;
  std::shared_ptr<Server> server(new Server(address));
  asio::any_io_executor executor = server->context_.get_executor();
  auto impl = std::make_shared<Impl>(executor);
  server->impl_ = impl;
  server->work_.emplace(server->context_.get_executor());
  server->service_.store(std::move(service));
  impl->service = &server->service_;

  const udp::endpoint udpEndpoint(ip, hp->port);
  impl->udpSocket.open(udpEndpoint.protocol(), ec);
  if (!ec) impl->udpSocket.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) log::error(fmt::format("Failed to Reuse UDP Address: {}", ec.message()));
  ec.clear();
  if (!impl->udpSocket.is_open()) impl->udpSocket.open(udpEndpoint.protocol(), ec);
  if (!ec) impl->udpSocket.bind(udpEndpoint, ec);
  if (!ec) impl->udpSocket.non_blocking(true, ec);
  if (ec) {
    log::error(fmt::format("Start DNS server(UDP) error: {}", ec.message()));
    error_code ignored;
    impl->udpSocket.close(ignored);
  } else {
    log::info(fmt::format("DNS server(UDP) listening at: {}", address));
    asio::co_spawn(executor, impl->udpLoop(impl), asio::detached);
  }

  ec.clear();
  const tcp::endpoint tcpEndpoint(ip, hp->port == 0 ? 0 : hp->port);
  impl->acceptor.open(tcpEndpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(tcpEndpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(fmt::format("Start DNS server(TCP) error: {}", ec.message()));
    error_code ignored;
    impl->acceptor.close(ignored);
  } else {
    log::info(fmt::format("DNS server(TCP) listening at: {}", address));
    asio::co_spawn(executor, impl->tcpLoop(impl), asio::detached);
  }
  server->thread_ = std::thread([server = server.get()] { server->context_.run(); });
  return server;
}

void Server::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  // Closing from here races with the loops' own operations, so it is posted to the
  // executor the loops run on.
  // Sockets are closed on the servers' thread, which then stops: open TCP connections
  // and answers still waiting on upstreams end with it.
  asio::post(impl_->executor, [impl = impl_, context = &context_] {
    {
      std::lock_guard lock(impl->mu);
      error_code ignored;
      impl->udpSocket.close(ignored);
      impl->acceptor.close(ignored);
    }
    context->stop();
  });
  work_.reset();
}

bool Server::udpRunning() const { return impl_ && !impl_->closed && impl_->udpSocket.is_open(); }
bool Server::tcpRunning() const { return impl_ && !impl_->closed && impl_->acceptor.is_open(); }

std::uint16_t Server::udpPort() const {
  error_code ec;
  auto ep = impl_->udpSocket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}
std::uint16_t Server::tcpPort() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
std::mutex gServerMu;
std::shared_ptr<Server> gServer;
}  // namespace

void ReCreateServer(const std::string& address, ServicePtr service) {
  std::lock_guard lock(gServerMu);
  if (gServer && service && gServer->address() == address) {
    gServer->SetService(std::move(service));
    return;
  }
  if (gServer) {
    gServer->Close();
    gServer.reset();
  }
  if (address.empty() || !service) return;
  auto hp = splitHostPort(address, 0);
  if (!hp || hp->port == 0) return;
  gServer = Server::Start(address, std::move(service));
}

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lock(gServerMu);
  return gServer;
}

}  // namespace velmora::engine::dns
