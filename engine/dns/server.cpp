/*
 * Moves DNS messages between sockets and a Service: datagrams and length-prefixed TCP frames go
 * in, and the reply bytes go back to the sender. Start binds the sockets and queues the coroutines
 * before it launches the worker threads, so no handler runs during setup. A query first goes
 * through AnswerLocally, which doesn't suspend; a NeedsUpstream result leads to HandleUpstream in
 * a coroutine on the same io_context. The loops share the closed flag, the TCP connection count
 * and an atomic service pointer, loaded anew per batch or frame so that a swap takes effect
 * without a restart. Close stops the contexts and the destructor joins the threads.
 */
#include "engine/dns/server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "common/log.h"
#include "engine/common/accept_guard.h"
#include "engine/common/connection_budget.h"
#include "engine/dns/transport.h"

namespace velmora::engine::dns {

using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {
// Exchange tasks per io thread for UDP queries that wait on upstreams; more are dropped,
// as a busy resolver would.
constexpr std::size_t kMaxUdpInFlight = 4096;
// Upper bound only: tcpLoop lowers it further when the process-wide connection budget is small.
constexpr std::size_t kMaxTcpConnections = 1024;
// Covers one whole frame, length and body together, so a client that sends a frame slowly is cut
// off just like a silent one.
constexpr std::chrono::seconds kTcpIdle{10};
// Datagrams read per call, and calls before the thread looks at its other work again.
constexpr std::size_t kBatch = 32;
// With kBatch this limits one wake to 8 * 32 = 256 datagrams, so a flood can't starve the TCP
// clients and upstream tasks on the same thread.
constexpr int kRoundsPerWake = 8;
// Largest UDP query read; a longer datagram is no query a client sends and is dropped.
constexpr std::size_t kMaxUdpQuery = 4096;
}  // namespace

std::size_t DefaultServerThreads() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One core gives 0, raised to 1; two cores give 1; eight give 4, cut to 2.
  return std::clamp<std::size_t>(cores / 2, 1, 2);
}

// One io thread with the context it runs and its UDP socket. The context is declared before the
// guard and the socket because both refer to it: members are destroyed in reverse order, so it
// outlives them.
struct Server::Worker {
  Worker() : udpSocket(context) {}
  asio::io_context context{1};
  // Keeps run() from returning on a worker that has nothing pending, such as one without a UDP
  // socket that waits for TCP clients. Close releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  udp::socket udpSocket;
  std::thread thread;
  std::size_t udpInFlight = 0;  // only touched on this worker's thread
};

// Owned by the Server alone; the tasks on the workers use it by reference, as they all end
// (their frames destroyed with the workers' contexts) before it goes.
struct Server::Impl {
  // Filled by Start before the threads run and not changed afterwards. The pointers keep each
  // Worker at a fixed address, which the coroutines rely on as they hold references.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on the first worker
  std::atomic<bool> closed{false};
  // Raised by the accept loop and lowered by serveTcp on whichever worker runs the client, hence
  // atomic.
  std::atomic<std::size_t> tcpConnections{0};
  // Points at the Server's own service_, so SetService is seen here without further signalling.
  std::atomic<ServicePtr>* service = nullptr;
  std::size_t nextWorker = 0;  // accept loop only

  ServicePtr currentService() const { return service->load(); }

  // A query the upstream servers answer: its own task, replying on the worker's socket.
  void spawnUpstream(Worker& w, const ServicePtr& service, std::span<const std::uint8_t> bytes,
                     const udp::endpoint& peer) {
    // A plain counter is enough, as the check, the increment and the decrement all run on this
    // worker's thread.
    if (w.udpInFlight >= kMaxUdpInFlight) return;
    ++w.udpInFlight;
    // The bytes lie in the receive buffer, which the next read overwrites, while the coroutine
    // outlives this call; it therefore needs its own copy.
    std::vector<std::uint8_t> query(bytes.begin(), bytes.end());
    asio::co_spawn(
        w.context,
        [this, &w, service, query = std::move(query), peer]() -> asio::awaitable<void> {
          auto reply = co_await service->HandleUpstream(query, true);
          // Non-blocking: a full send buffer drops the reply like a lost datagram.
          error_code ec;
          if (reply && !closed) w.udpSocket.send_to(asio::buffer(*reply), peer, 0, ec);
          --w.udpInFlight;
        },
        logEscaped("dns udp query"));
  }

#ifdef __linux__
  // Reads whatever datagrams are queued, in batches; answers the local ones with one
  // batched send per batch.
  struct Batch {
    // 32 buffers of 4096 bytes make 128 KiB, which is why udpLoop allocates the Batch once on the
    // heap and reuses it.
    std::array<std::array<std::uint8_t, kMaxUdpQuery>, kBatch> in{};
    std::array<sockaddr_storage, kBatch> peers{};
    std::array<iovec, kBatch> inVec{};
    std::array<mmsghdr, kBatch> inMsg{};
    // Indexed by receive slot, whereas outVec and outMsg are packed by reply count. The vectors
    // must stay untouched until sendmmsg returns, since outVec points into them.
    std::array<std::vector<std::uint8_t>, kBatch> out;
    std::array<iovec, kBatch> outVec{};
    std::array<mmsghdr, kBatch> outMsg{};
  };

  // Runs on the worker's thread once the socket is readable. It stops on an empty queue, a short
  // batch or the round limit; datagrams left behind make the next wait in udpLoop complete at
  // once.
  void drainUdp(Worker& w, Batch& b) {
    const int fd = w.udpSocket.native_handle();
    const auto executor = w.context.get_executor();
    for (int round = 0; round < kRoundsPerWake; ++round) {
      // The headers are rebuilt each round because recvmmsg overwrites the address length and the
      // flags with results.
      for (std::size_t i = 0; i < kBatch; ++i) {
        b.inVec[i] = iovec{b.in[i].data(), b.in[i].size()};
        std::memset(&b.inMsg[i], 0, sizeof(mmsghdr));
        b.inMsg[i].msg_hdr.msg_name = &b.peers[i];
        b.inMsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        b.inMsg[i].msg_hdr.msg_iov = &b.inVec[i];
        b.inMsg[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd, b.inMsg.data(), kBatch, MSG_DONTWAIT, nullptr);
      // Covers an empty queue as well as a receive error; either way udpLoop goes back to waiting.
      if (n <= 0 || closed) return;
      const auto service = currentService();
      unsigned replies = 0;
      // With no service set the batch has still been read, so its datagrams are discarded instead
      // of keeping the socket readable.
      for (int i = 0; i < n && service; ++i) {
        const auto& msg = b.inMsg[static_cast<std::size_t>(i)];
        // The kernel sets this flag when the datagram didn't fit the buffer, so parsing would see
        // a cut message.
        if ((msg.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
        const std::span<const std::uint8_t> query(b.in[static_cast<std::size_t>(i)].data(), msg.msg_len);
        auto& out = b.out[static_cast<std::size_t>(i)];
        switch (service->AnswerLocally(query, true, out, executor)) {
          case Service::Local::Answered: {
            // Replies are packed without gaps: if slots 0, 2 and 5 are answered, they become
            // messages 0, 1 and 2, as sendmmsg needs a contiguous array.
            b.outVec[replies] = iovec{out.data(), out.size()};
            std::memset(&b.outMsg[replies], 0, sizeof(mmsghdr));
            b.outMsg[replies].msg_hdr.msg_name = msg.msg_hdr.msg_name;
            b.outMsg[replies].msg_hdr.msg_namelen = msg.msg_hdr.msg_namelen;
            b.outMsg[replies].msg_hdr.msg_iov = &b.outVec[replies];
            b.outMsg[replies].msg_hdr.msg_iovlen = 1;
            ++replies;
            break;
          }
          case Service::Local::NeedsUpstream: {
            udp::endpoint peer;
            if (msg.msg_hdr.msg_namelen > peer.capacity()) break;
            std::memcpy(peer.data(), msg.msg_hdr.msg_name, msg.msg_hdr.msg_namelen);
            // Writing through data() doesn't set the endpoint's length; resize does.
            peer.resize(msg.msg_hdr.msg_namelen);
            spawnUpstream(w, service, query, peer);
            break;
          }
          case Service::Local::Dropped: break;
        }
      }
      // sendmmsg may take only part of the array. If it sends 6 of 10, the next call starts at
      // message 6 with 4 left.
      for (unsigned sent = 0; sent < replies;) {
        const int k = ::sendmmsg(fd, b.outMsg.data() + sent, replies - sent, MSG_DONTWAIT);
        if (k <= 0) break;  // a full send buffer: the rest are lost like dropped datagrams
        sent += static_cast<unsigned>(k);
      }
      // Fewer than 32 means the queue was empty at that moment, which saves a further call just to
      // learn that.
      if (static_cast<std::size_t>(n) < kBatch) return;
    }
  }
#else
  struct Batch {
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kMaxUdpQuery);
    std::vector<std::uint8_t> out;
  };

  // Same contract as the batched variant, one datagram per call and at most 256 per wake. It
  // relies on the non-blocking mode set in Start; otherwise receive_from would hold the thread
  // once the queue is empty.
  void drainUdp(Worker& w, Batch& b) {
    const auto executor = w.context.get_executor();
    for (std::size_t i = 0; i < kBatch * kRoundsPerWake; ++i) {
      udp::endpoint peer;
      error_code ec;
      const std::size_t n = w.udpSocket.receive_from(asio::buffer(b.in), peer, 0, ec);
      if (ec == asio::error::would_block || closed) return;
      if (ec) continue;  // an ICMP error for an earlier reply; the socket is fine
      const auto service = currentService();
      if (!service) continue;
      const std::span<const std::uint8_t> query(b.in.data(), n);
      switch (service->AnswerLocally(query, true, b.out, executor)) {
        case Service::Local::Answered: w.udpSocket.send_to(asio::buffer(b.out), peer, 0, ec); break;
        case Service::Local::NeedsUpstream: spawnUpstream(w, service, query, peer); break;
        case Service::Local::Dropped: break;
      }
    }
  }
#endif

  // Waits for readiness instead of receiving asynchronously, so that one wake can read many
  // datagrams through drainUdp.
  asio::awaitable<void> udpLoop(Worker& w) {
    auto batch = std::make_unique<Batch>();
    for (;;) {
      auto [ec] = co_await w.udpSocket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (closed || ec == asio::error::operation_aborted) co_return;
      drainUdp(w, *batch);
    }
  }

  // The guard is made by the caller: its spare descriptor must be taken before any
  // shortage can come.
  asio::awaitable<void> tcpLoop(std::unique_ptr<AcceptGuard> guard) {
    for (;;) {
      // The worker is picked before the accept because the new socket must be created on the
      // context that will serve it. With two workers, accepts alternate between 0 and 1, and a
      // failed accept uses up a turn too.
      Worker& target = *workers[nextWorker++ % workers.size()];
      auto [ec, socket] = co_await acceptor->async_accept(target.context, asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // The guard decides how long to back off after a failure; a wait of zero retries at once.
        if (const auto wait = guard->failed(ec, *acceptor); wait.count() > 0) {
          asio::steady_timer pause(co_await asio::this_coro::executor, wait);
          co_await pause.async_wait(kTuple);
          if (closed) co_return;
        }
        continue;
      }
      guard->succeeded();
      // A client holds one descriptor: a quarter of the listeners' budget at most.
      const std::size_t cap =
          std::min(kMaxTcpConnections, std::max<std::size_t>(ConnectionBudget::Global().capacity() / 4, 16));
      // Checking and adding in two steps can't overshoot the cap: this loop alone adds, and other
      // threads only subtract.
      if (tcpConnections.load() >= cap) continue;  // closes the socket
      tcpConnections.fetch_add(1);
      asio::co_spawn(target.context, serveTcp(std::move(socket)), logEscaped("dns tcp client"));
    }
  }

  // Reads one message with its two-byte big-endian length: bytes 1 and 44 mean 256 + 44 = 300. A
  // length of 0 yields an empty body and still succeeds. A client that closes the connection shows
  // up as a read error.
  static asio::awaitable<Result<std::size_t>> readFrame(tcp::socket& socket, std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, 2> header{};
    auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return failf("read: {}", hec.message());
    body.resize((std::size_t{header[0]} << 8) | header[1]);
    auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (bec) co_return failf("read: {}", bec.message());
    co_return body.size();
  }

  // Answers one client's queries strictly in turn: the next frame isn't read until the current
  // reply is written. A timeout, a dropped query, a missing service or a write error ends the
  // connection, and the slot taken in tcpLoop is then given back.
  asio::awaitable<void> serveTcp(tcp::socket socket) {
    const auto executor = socket.get_executor();
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> local;
    for (;;) {
      auto read = co_await withTimeout(readFrame(socket, frame), kTcpIdle, "read");
      if (!read || closed) break;
      auto service = currentService();
      if (!service) break;
      std::optional<std::vector<std::uint8_t>> upstream;
      // Points at either local or upstream, both of which outlive the write below, so the reply
      // isn't copied.
      const std::vector<std::uint8_t>* reply = nullptr;
      switch (service->AnswerLocally(frame, false, local, executor)) {
        case Service::Local::Answered: reply = &local; break;
        case Service::Local::Dropped: break;
        case Service::Local::NeedsUpstream:
          upstream = co_await service->HandleUpstream(frame, false);
          if (upstream) reply = &*upstream;
          break;
      }
      if (reply == nullptr || closed) break;
      const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(reply->size() >> 8),
                                               static_cast<std::uint8_t>(reply->size())};
      // Length and body go out as one gathered write, so the prefix isn't sent as a small segment
      // of its own.
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(length), asio::buffer(*reply)};
      auto [wec, wn] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    error_code ignored;
    socket.close(ignored);
    tcpConnections.fetch_sub(1);
  }
};

Server::Server(std::string address) : address_(std::move(address)) {}

// Joining comes before impl_ is released because running tasks use it by reference. The last
// reference to a Server must therefore not be dropped on one of its own worker threads, which
// can't join itself.
Server::~Server() {
  Close();
  if (!impl_) return;
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

namespace {

// Lets further sockets bind the same UDP port, one per io thread; false where the system
// has no such option.
bool sharePort(udp::socket& socket, error_code& ec) {
#if defined(__linux__) && defined(SO_REUSEPORT)
  const int on = 1;
  // Has to happen before bind, and on the first socket too, or later binds to the same port are
  // refused.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    ec.assign(errno, boost::system::system_category());
    return false;
  }
  return true;
#else
  (void)socket;
  (void)ec;
  return false;
#endif
}

}  // namespace

std::shared_ptr<Server> Server::Start(const std::string& address, ServicePtr service, std::size_t threads) {
  auto hp = splitHostPort(address, 0);
  if (address.empty() || !hp) return nullptr;
  error_code ec;
  // The host must be a literal address, since make_address resolves no names; "*" listens on IPv4
  // only.
  auto ip = asio::ip::make_address(hp->host == "*" ? "0.0.0.0" : hp->host, ec);
  if (ec) return nullptr;
  if (threads == 0) threads = DefaultServerThreads();
  std::shared_ptr<Server> server(new Server(address));
  auto impl = std::make_shared<Impl>();
  server->impl_ = impl;
  server->service_.store(std::move(service));
  impl->service = &server->service_;
  for (std::size_t i = 0; i < threads; ++i) impl->workers.push_back(std::make_unique<Worker>());

  // UDP: the first socket binds the address; with a shared port each further worker binds
  // one more to the same port.
  udp::endpoint udpEndpoint(ip, hp->port);
  // Set by the first socket. When it stays false, that socket serves UDP alone and the other
  // workers take only TCP clients.
  bool shared = false;
  for (std::size_t i = 0; i < impl->workers.size(); ++i) {
    auto& socket = impl->workers[i]->udpSocket;
    ec.clear();
    socket.open(udpEndpoint.protocol(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    // Failing to reuse the address isn't fatal: the error is logged and cleared, and the bind
    // below is still tried.
    if (ec) {
      if (i == 0) log::error(fmt::format("Failed to Reuse UDP Address: {}", ec.message()));
      ec.clear();
      if (!socket.is_open()) socket.open(udpEndpoint.protocol(), ec);
    }
    if (!ec && impl->workers.size() > 1) {
      error_code shareEc;
      const bool ok = sharePort(socket, shareEc);
      if (i == 0) shared = ok;
      if (shareEc) log::warning(fmt::format("Failed to Reuse UDP Address: {}", shareEc.message()));
      // A later worker that can't share the port ends the loop; the sockets bound so far stay in
      // use.
      if (!ok && i > 0) {
        error_code ignored;
        socket.close(ignored);
        break;
      }
    }
    if (!ec) socket.bind(udpEndpoint, ec);
    // drainUdp and the upstream replies need this, as their calls must return at once rather than
    // block the io thread.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      error_code ignored;
      socket.close(ignored);
      if (i == 0) log::error(fmt::format("Start DNS server(UDP) error: {}", ec.message()));
      break;
    }
    if (i == 0) {
      // Later workers bind this resolved endpoint; with port 0 they would otherwise each get a
      // different port.
      udpEndpoint = socket.local_endpoint(ec);  // the port picked for port 0
      log::info(fmt::format("DNS server(UDP) listening at: {}", address));
    }
    asio::co_spawn(impl->workers[i]->context, impl->udpLoop(*impl->workers[i]), logEscaped("dns udp loop"));
    if (!shared) break;
  }

  // UDP and TCP start independently, so an error left from UDP must not stop the acceptor.
  ec.clear();
  Worker& first = *impl->workers.front();
  impl->acceptor.emplace(first.context);
  // Uses the configured port, not the one UDP received: with port 0 the two may differ, hence
  // separate udpPort and tcpPort.
  const tcp::endpoint tcpEndpoint(ip, hp->port);
  impl->acceptor->open(tcpEndpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(tcpEndpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(fmt::format("Start DNS server(TCP) error: {}", ec.message()));
    error_code ignored;
    impl->acceptor->close(ignored);
  } else {
    log::info(fmt::format("DNS server(TCP) listening at: {}", address));
    error_code unknown;
    const auto bound = impl->acceptor->local_endpoint(unknown);
    auto guard = std::make_unique<AcceptGuard>("dns server", joinHostPort(bound.address().to_string(), bound.port()));
    asio::co_spawn(first.context, impl->tcpLoop(std::move(guard)), logEscaped("dns tcp loop"));
  }
  // Threads start last, so the setup above needs no locking. Workers without a UDP socket run too,
  // since accepted TCP clients are spread over all of them.
  for (auto& w : impl->workers) {
    w->thread = std::thread([worker = w.get()] { worker->context.run(); });
  }
  return server;
}

void Server::Close() {
  // The exchange lets the first caller through and turns repeated calls, including the
  // destructor's, into no-ops. Close doesn't wait for the threads to finish.
  if (!impl_ || impl_->closed.exchange(true)) return;
  // Each socket is closed on its own worker's thread (closing from here would race with
  // the loops' operations), which then stops: open TCP connections and answers still
  // waiting on upstreams end with it.
  for (std::size_t i = 0; i < impl_->workers.size(); ++i) {
    Worker* w = impl_->workers[i].get();
    // The raw pointers stay valid because ~Server joins the threads before Impl is released.
    asio::post(w->context, [impl = impl_.get(), w, first = i == 0] {
      error_code ignored;
      w->udpSocket.close(ignored);
      if (first && impl->acceptor) impl->acceptor->close(ignored);
      w->context.stop();
    });
    // Must follow the post: released first, an idle context could run out of work and return from
    // run() before its socket is closed.
    w->work.reset();
  }
}

// Looking at the first worker is enough, because Start gives no other worker a socket when the
// first one fails.
bool Server::udpRunning() const { return impl_ && !impl_->closed && impl_->workers.front()->udpSocket.is_open(); }
bool Server::tcpRunning() const { return impl_ && !impl_->closed && impl_->acceptor && impl_->acceptor->is_open(); }

// Needs a Server made by Start, as impl_ isn't checked here. Returns 0 when the socket isn't open.
std::uint16_t Server::udpPort() const {
  error_code ec;
  auto ep = impl_->workers.front()->udpSocket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}
std::uint16_t Server::tcpPort() const {
  if (!impl_->acceptor) return 0;
  error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::size_t Server::udpSockets() const {
  if (!impl_) return 0;
  return static_cast<std::size_t>(std::count_if(impl_->workers.begin(), impl_->workers.end(),
                                                [](const auto& w) { return w->udpSocket.is_open(); }));
}

namespace {
// Guards the pointer, not the server: CurrentServer hands out a shared reference that can outlive
// a replacement.
std::mutex gServerMu;
std::shared_ptr<Server> gServer;
}  // namespace

void ReCreateServer(const std::string& address, ServicePtr service) {
  std::lock_guard lock(gServerMu);
  // For an unchanged address only the service is swapped, so sockets and open TCP connections
  // survive the apply.
  if (gServer && service && gServer->address() == address) {
    gServer->SetService(std::move(service));
    return;
  }
  if (gServer) {
    // Closed explicitly because a holder from CurrentServer may keep the object alive, and
    // dropping our reference alone would then leave the port bound.
    gServer->Close();
    gServer.reset();
  }
  if (address.empty() || !service) return;
  auto hp = splitHostPort(address, 0);
  // Port 0 is refused here, although Start accepts it. If Start then returns null, no server is
  // current.
  if (!hp || hp->port == 0) return;
  gServer = Server::Start(address, std::move(service));
}

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lock(gServerMu);
  return gServer;
}

}  // namespace velmora::engine::dns
