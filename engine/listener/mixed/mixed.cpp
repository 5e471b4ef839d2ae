#include "engine/listener/mixed/mixed.h"

#include <array>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/event_loops.h"
#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/common/accept_guard.h"
#include "engine/common/connection_budget.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/http/http_proxy.h"
#include "engine/listener/socks/socks.h"

namespace velmora::engine::mixed {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// How long Close waits for the listener's own executor (it may be stopped already).
constexpr std::chrono::seconds kCloseWait{1};

std::string endpointText(const asio::ip::address& ip, std::uint16_t port) {
  return joinHostPort(resolver::unmap(ip).to_string(), port);
}

// Opens `socket` on `endpoint`; an any-address IPv6 endpoint also takes IPv4 clients,
// and falls back to IPv4 alone where the host has no IPv6.
template <class Socket, class Endpoint>
error_code openDualStack(Socket& socket, Endpoint& endpoint) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    endpoint = Endpoint(asio::ip::address_v4::any(), endpoint.port());
    socket.open(endpoint.protocol(), ec);
  } else if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    error_code ignored;
    socket.set_option(asio::ip::v6_only(false), ignored);
  }
  return ec;
}

class SocksUdpPacket final : public UdpPacket {
 public:
  SocksUdpPacket(std::vector<std::uint8_t> datagram, std::size_t payloadOffset, udp::endpoint client,
                 std::shared_ptr<udp::socket> socket)
      : datagram_(std::move(datagram)), offset_(payloadOffset), client_(client), socket_(std::move(socket)) {}

  std::span<const std::uint8_t> Data() const override {
    return std::span<const std::uint8_t>(datagram_).subspan(offset_);
  }
  asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) override {
    auto packet = socks::EncodeUDPPacket(from, payload);
    auto [ec, n] = co_await socket_->async_send_to(asio::buffer(packet), client_, kTuple);
    co_return ec;
  }
  udp::endpoint LocalAddr() const override {
    error_code ec;
    auto local = socket_->local_endpoint(ec);
    return ec ? udp::endpoint{} : local;
  }

 private:
  std::vector<std::uint8_t> datagram_;
  std::size_t offset_;
  udp::endpoint client_;
  std::shared_ptr<udp::socket> socket_;
};

// The first bytes pick the protocol; they are read (not peeked) and handed to the
// protocol's handler with the addresses the accept loop knows. A client that has not
// finished its handshake when the handshake timeout passes is disconnected.
asio::awaitable<void> serveClient(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                  const inbound::AuthStore& store, inbound::Additions additions,
                                  inbound::ClientStart start) {
  auto deadline = inbound::HandshakeDeadline::Start(*conn->plainSocket());
  struct EndDeadline {
    inbound::HandshakeDeadline& deadline;
    ~EndDeadline() { deadline.Done(); }
  } endDeadline{*deadline};
  start.onHandshakeDone = [deadline] { deadline->Done(); };

  // Read straight into the start record: this frame lives as long as the connection.
  start.first.resize(512);
  auto [ec, n] = co_await conn->plainSocket()->async_receive(asio::buffer(start.first), kTuple);
  if (ec || n == 0) {
    conn->close();
    co_return;
  }
  start.first.resize(n);
  switch (start.first[0]) {
    case 0x04:
      co_await socks::HandleSocks4(std::move(conn), tunnel, store, std::move(additions), std::move(start));
      break;
    case 0x05:
      co_await socks::HandleSocks5(std::move(conn), tunnel, store, std::move(additions), std::move(start));
      break;
    default: co_await http::HandleConn(std::move(conn), tunnel, store, std::move(additions), std::move(start));
  }
}

// One event loop per usable processor.
EventLoops& connectionThreads() {
  static auto* threads = new EventLoops(EventLoops::usableProcessors(), "connection");
  return *threads;
}

}  // namespace

asio::any_io_executor nextConnectionExecutor() { return connectionThreads().next(); }
std::vector<asio::any_io_executor> connectionExecutors() { return connectionThreads().all(); }

Result<tcp::endpoint> listenEndpoint(std::string_view address) {
  auto split = dialer::splitHostPort(address);
  if (!split) return std::unexpected(split.error());
  const auto& [host, port] = *split;
  if (host.empty() || host == "*") return tcp::endpoint(asio::ip::address_v6::any(), port);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), port);
    return failf("listen {}: not an IP address", address);
  }
  return tcp::endpoint(ip, port);
}

Listener::Listener(std::vector<std::unique_ptr<tcp::acceptor>> acceptors, std::string address, Tunnel& tunnel,
                   inbound::Additions additions, ClientThreads threads)
    : acceptors_(std::move(acceptors)),
      threads_(threads),
      bound_(acceptors_.front()->local_endpoint()),
      addr_(std::move(address)),
      tunnel_(tunnel),
      additions_(std::move(additions)) {}

Listener::~Listener() { Close(); }

namespace {

#if defined(__linux__)
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

// Lets a listener bind past the TIME_WAIT connections of an earlier one. Windows does that
// without the option, and with it would let the socket bind a port that another program
// is listening on.
error_code allowRebind(tcp::acceptor& acceptor) {
  error_code ec;
#if !defined(_WIN32)
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#else
  (void)acceptor;
#endif
  return ec;
}

// A port shared by several acceptors would also let any other listener of the same user
// join it unnoticed: the clients of one engine would then reach the other. So the port is
// first claimed by a plain socket, which fails while anybody listens there (port 0 gets its
// free port here), and only then taken by the shared acceptors.
error_code claimPort(const asio::any_io_executor& executor, tcp::endpoint& endpoint) {
  tcp::acceptor probe(executor);
  error_code ec = openDualStack(probe, endpoint);
  if (!ec) ec = allowRebind(probe);
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) endpoint.port(probe.local_endpoint(ec).port());
  return ec;
}

error_code openAcceptor(tcp::acceptor& acceptor, tcp::endpoint& endpoint, bool sharedPort) {
  error_code ec = openDualStack(acceptor, endpoint);
  if (!ec) ec = allowRebind(acceptor);
#if defined(__linux__)
  if (!ec && sharedPort) acceptor.set_option(ReusePort(true), ec);
#else
  (void)sharedPort;
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(asio::any_io_executor executor, std::string address, Tunnel& tunnel,
                                                inbound::Additions additions, ClientThreads threads) {
  auto endpoint = listenEndpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
#if defined(__linux__)
  const bool shared = threads == ClientThreads::ConnectionThreads;
#else
  const bool shared = false;
#endif
  const auto executors = shared ? connectionExecutors() : std::vector<asio::any_io_executor>{executor};
  acceptors.push_back(std::make_unique<tcp::acceptor>(executors.front()));
  error_code ec = shared ? claimPort(executors.front(), *endpoint) : error_code();
  if (!ec) ec = openAcceptor(*acceptors.front(), *endpoint, shared);
  if (ec) {
    return failf("listen tcp {}: {}", address, ec.message());
  }
  // The siblings take the port the first one got; one that cannot join just leaves its
  // thread to the others.
  tcp::endpoint bound = acceptors.front()->local_endpoint();
  for (std::size_t i = 1; i < executors.size(); ++i) {
    auto sibling = std::make_unique<tcp::acceptor>(executors[i]);
    if (!openAcceptor(*sibling, bound, true)) acceptors.push_back(std::move(sibling));
  }
  std::shared_ptr<Listener> listener(
      new Listener(std::move(acceptors), std::move(address), tunnel, std::move(additions), threads));
  for (auto& acceptor : listener->acceptors_) listener->startAccepting(*acceptor);
  return listener;
}

std::string Listener::Address() const { return endpointText(bound_.address(), bound_.port()); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // An acceptor belongs to its executor; closing there never races its accept loop. The
  // caller waits for it, so the port is free once Close returns (a restart probes it).
  std::vector<std::future<void>> pending;
  for (auto& acceptor : acceptors_) {
    auto done = std::make_shared<std::promise<void>>();
    pending.push_back(done->get_future());
    asio::dispatch(acceptor->get_executor(), [self = weak_from_this(), a = acceptor.get(), done] {
      if (auto alive = self.lock()) {
        error_code ignored;
        a->close(ignored);
      }
      done->set_value();
    });
  }
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  for (auto& f : pending) f.wait_until(until);
}

void Listener::startAccepting(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  // Made here rather than in the loop: its spare descriptor must be taken before any
  // shortage can come.
  auto guard = std::make_shared<AcceptGuard>("mixed listener", addr_);
  asio::co_spawn(
      acceptor.get_executor(),
      [self, &acceptor, guard]() -> asio::awaitable<void> {
        const bool ownThreads = self->threads_ == ClientThreads::ConnectionThreads;
        const bool sharedPort = self->acceptors_.size() > 1;
        while (!self->closed_) {
          // A client's steps never run in parallel: one connection thread runs them all
          // (the accepting one when the port is shared), or a strand of its own on the
          // listener's executor.
          inbound::ClientStart start;
          tcp::socket socket(sharedPort   ? acceptor.get_executor()
                             : ownThreads ? nextConnectionExecutor()
                                          : asio::any_io_executor(asio::make_strand(acceptor.get_executor())));
          auto [ec] = co_await acceptor.async_accept(socket, start.source, kTuple);
          if (ec) {
            if (self->closed_ || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) break;
            if (const auto wait = guard->failed(ec, acceptor); wait.count() > 0) {
              asio::steady_timer pause(acceptor.get_executor(), wait);
              co_await pause.async_wait(kTuple);
            }
            continue;
          }
          guard->succeeded();
          if (start.source.port() == 0 || !inbound::lanAdmits(start.source.address())) {
            error_code ignored;
            socket.close(ignored);
            continue;
          }
          ConnectionSlot slot = ConnectionBudget::Global().take("mixed listener");
          if (!slot) {
            error_code ignored;
            socket.close(ignored);
            continue;
          }
          error_code optionEc;
          socket.set_option(tcp::no_delay(true), optionEc);
          // Non-blocking from the start: the handshake and the relay's direct sends and
          // splices need it, and it spares the socket a second switch later.
          socket.native_non_blocking(true, optionEc);
          // Bound to one address, the listener knows the local side; on every interface
          // the socket tells which one the client reached.
          start.local = self->bound_.address().is_unspecified() ? socket.local_endpoint(optionEc) : self->bound_;
          const inbound::AuthStore& store =
              inbound::skipAuth(start.source.address()) ? inbound::SkipAuthStore() : inbound::DefaultAuthStore();
          auto conn = std::make_unique<dialer::TcpConn>(std::move(socket));
          // The slot is the client connection's for as long as it is open, wherever the
          // handshake hands it on.
          conn->setOnClose([held = std::make_shared<ConnectionSlot>(std::move(slot))] {});
          auto executor = conn->get_executor();
          asio::co_spawn(executor,
                         serveClient(std::move(conn), self->tunnel_, store, self->additions_, std::move(start)),
                         logEscaped("mixed client"));
        }
      },
      logEscaped("mixed tcp accept"));
}

UDPListener::UDPListener(std::shared_ptr<udp::socket> socket, std::string address, Tunnel& tunnel,
                         inbound::Additions additions)
    : socket_(std::move(socket)),
      bound_(socket_->local_endpoint()),
      addr_(std::move(address)),
      tunnel_(tunnel),
      additions_(std::move(additions)) {}

UDPListener::~UDPListener() { Close(); }

Result<std::shared_ptr<UDPListener>> UDPListener::New(asio::any_io_executor executor, std::string address,
                                                      Tunnel& tunnel, inbound::Additions additions) {
  auto tcpEndpoint = listenEndpoint(address);
  if (!tcpEndpoint) return std::unexpected(tcpEndpoint.error());
  udp::endpoint endpoint(tcpEndpoint->address(), tcpEndpoint->port());
  auto socket = std::make_shared<udp::socket>(executor);
  error_code ec = openDualStack(*socket, endpoint);
  if (ec) return failf("listen udp {}: {}", address, ec.message());
  error_code reuseEc;
  socket->set_option(udp::socket::reuse_address(true), reuseEc);
  if (reuseEc) log::warning("Failed to Reuse UDP Address: " + reuseEc.message());
  socket->bind(endpoint, ec);
  if (ec) return failf("listen udp {}: {}", address, ec.message());
  std::shared_ptr<UDPListener> listener(
      new UDPListener(std::move(socket), std::move(address), tunnel, std::move(additions)));
  listener->startReceiving();
  return listener;
}

std::string UDPListener::Address() const { return endpointText(bound_.address(), bound_.port()); }

void UDPListener::Close() {
  if (closed_.exchange(true)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto closedNow = done->get_future();
  asio::dispatch(socket_->get_executor(), [socket = socket_, done] {
    error_code ignored;
    socket->close(ignored);
    done->set_value();
  });
  closedNow.wait_for(kCloseWait);
}

void UDPListener::startReceiving() {
  auto self = shared_from_this();
  asio::co_spawn(
      socket_->get_executor(),
      [self]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        while (!self->closed_) {
          udp::endpoint sender;
          auto [ec, n] = co_await self->socket_->async_receive_from(asio::buffer(buffer), sender, kTuple);
          if (ec) {
            if (self->closed_ || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) break;
            continue;
          }
          if (!inbound::lanAdmits(sender.address())) continue;
          auto datagram = socks::DecodeUDPPacket(std::span<const std::uint8_t>(buffer.data(), n));
          if (!datagram) {
            log::debug("drop SOCKS5 UDP datagram", {{"error", datagram.error()}});
            continue;
          }
          const std::size_t offset = static_cast<std::size_t>(datagram->payload.data() - buffer.data());
          Metadata metadata =
              inbound::tcpMetadata(Type::Socks5, datagram->target, tcp::endpoint(sender.address(), sender.port()),
                                   tcp::endpoint(self->bound_.address(), self->bound_.port()), self->additions_, "");
          metadata.NetWork = NetWork::UDP;
          auto packet = std::make_unique<SocksUdpPacket>(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n),
                                                         offset, sender, self->socket_);
          self->tunnel_.HandleUDPPacket(std::move(packet), std::move(metadata));
        }
      },
      logEscaped("mixed udp"));
}

}  // namespace velmora::engine::mixed
