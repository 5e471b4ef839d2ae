/*
 * Runs the test server on two threads, one for the UDP listeners and QUIC connections, the other
 * for the sockets of the TCP targets. Datagrams go from a listener's receive loop to the
 * connection that owns their connection id, or to a new one, and the connections a round of reads
 * touched are flushed together after it. The connection table and, once the threads run, the
 * listeners are changed only on the QUIC thread, so stop, start and dropAll post their work there
 * and wait for it. A start must follow a stop, since it binds the same ports again.
 */
#include "tools/nodes/hysteria2/test_server.h"

#include "tools/nodes/hysteria2/test_server_internal.h"

namespace velmora::test::hysteria2 {

// The aliases and the pieces of the internal header.
using namespace detail;

struct TestServer::Impl : std::enable_shared_from_this<TestServer::Impl> {
  // Declared first, gone last: the sockets of connections still queued in `io` or held by
  // `shared` belong to it.
  asio::io_context targetIo;
  asio::io_context io;
  Shared shared;
  // Filled when the listeners first open; a reopening reads it back by index, so that clients find
  // the server where it was.
  std::vector<std::uint16_t> ports;
  std::thread thread, targetThread;
  // Keep run() from returning while a context has nothing to do; resetting one lets its thread end
  // after the last handler.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work, targetWork;

  explicit Impl(ServerOptions options) : shared(io, targetIo, std::move(options)) {}

  void openListeners(bool reuse) {
    for (int i = 0; i < shared.options.portCount; ++i) {
      auto l = std::make_unique<Listener>(io);
      l->socket.open(udp::v4());
      // Port 0 lets the system choose a free port, which is read back from the socket below.
      udp::endpoint ep(asio::ip::address_v4::loopback(), reuse ? ports[static_cast<std::size_t>(i)] : 0);
      l->socket.bind(ep);
      l->socket.non_blocking(true);
      hy::enableReceiveOffload(l->socket);
      l->socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
      l->socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024));
      auto local = l->socket.local_endpoint();
      l->port = local.port();
      l->local.assign(local);
      if (!reuse) ports.push_back(l->port);
      // The loop keeps a raw pointer: moving the unique_ptr into the list leaves the listener
      // itself where it is.
      asio::co_spawn(io, receive(l.get()), asio::detached);
      shared.listeners.push_back(std::move(l));
    }
  }

  asio::awaitable<void> receive(Listener* l) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    std::vector<std::shared_ptr<ServerConn>> touched;
    for (;;) {
      error_code ec;
      // Waits for readability only; the reads below take what is there without blocking.
      co_await l->socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !l->socket.is_open()) co_return;
      touched.clear();
      // Bounded, so that connections get to answer even while packets keep coming.
      for (int batch = 0; batch < 64; ++batch) {
        const auto run = hy::receiveRun(l->socket, buf, from, ec);
        if (ec || run.segment == 0) break;
        // One read may bring several datagrams of equal size, the last perhaps shorter: 3000 bytes
        // in segments of 1200 are handled as 1200, 1200 and 600.
        for (std::size_t pos = 0; pos < run.bytes; pos += run.segment) {
          auto c = handle(*l, from, {buf.data() + pos, std::min(run.segment, run.bytes - pos)});
          if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
        }
      }
      for (auto& c : touched) c->flushNow();
    }
  }

  std::shared_ptr<ServerConn> handle(Listener& lr, const udp::endpoint& from, std::span<std::uint8_t> pkt) {
    Listener* l = &lr;
    {  // one packet
      if (shared.salamander) {
        pkt = shared.salamander->deobfuscateInPlace(pkt);
        if (pkt.empty()) return nullptr;
      }
      ngtcp2_version_cid vc;
      // Short header packets do not carry the length of their connection id, so the length this
      // server gives its own ids has to be passed in.
      if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kScidLength) != 0) {
        shared.stats.droppedPackets++;
        return nullptr;
      }
      auto it = shared.byCid.find(cidKey(vc.dcid, vc.dcidlen));
      if (it != shared.byCid.end()) {
        // A reference of its own, as onPacket may close the connection and take its ids out of the
        // table.
        auto conn = it->second;
        conn->onPacket(*l, from, pkt);
        return conn;
      }
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) {
        shared.stats.droppedPackets++;
        return nullptr;
      }
      auto conn = std::make_shared<ServerConn>(shared);
      if (!conn->init(hd, *l, from)) return nullptr;
      // Before the packet is read: if reading it closes the connection, the ids are there to be
      // forgotten, and no closed connection stays in the table.
      for (const auto& c : conn->cids()) shared.byCid[c] = conn;
      shared.stats.connections++;
      conn->onPacket(*l, from, pkt);
      return conn;
    }
  }
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Not in Impl's constructor, because the receive loops call shared_from_this, which needs the
  // shared pointer to exist.
  impl_->openListeners(false);
  impl_->work.emplace(impl_->io.get_executor());
  // The targets' context has no work yet, and without the guard its run() would return at once.
  impl_->targetWork.emplace(impl_->targetIo.get_executor());
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
  impl_->targetThread = std::thread([impl = impl_] { impl->targetIo.run(); });
#ifdef __linux__
  pthread_setname_np(impl_->thread.native_handle(), "hy2-server");
  pthread_setname_np(impl_->targetThread.native_handle(), "hy2-server-tcp");
#endif
}

TestServer::~TestServer() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    // A copy, because silentClose takes ids out of the table being walked. A connection listed
    // under two ids is met twice, and the second call does nothing.
    auto conns = impl->shared.byCid;
    for (auto& [k, c] : conns) c->silentClose();
    impl->shared.byCid.clear();
    // No send may be under way on a socket as it closes.
    impl->shared.sender->drain();
    for (auto& l : impl->shared.listeners) {
      error_code ec;
      l->socket.close(ec);
    }
  });
  // Let every receive loop and connection see its socket closed and finish; a stuck
  // operation is cut off after a while.
  impl->work.reset();
  // Waits at most 200 times 10 ms, about two seconds, before stopping the context by force.
  for (int i = 0; i < 200 && !impl->io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl->io.stop();
  if (impl->thread.joinable()) impl->thread.join();
  // The targets' thread last: closing the connections above still needed it.
  impl->targetWork.reset();
  for (int i = 0; i < 100 && !impl->targetIo.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl->targetIo.stop();
  if (impl->targetThread.joinable()) impl->targetThread.join();
}

const std::vector<std::uint16_t>& TestServer::ports() const { return impl_->ports; }
std::string TestServer::certificateSha256() const { return impl_->shared.cert.sha256; }
std::string TestServer::certificatePem() const { return impl_->shared.cert.pem; }
ServerStats& TestServer::stats() { return impl_->shared.stats; }
double TestServer::cpuSeconds() const {
#ifdef __linux__
  double sum = 0;
  for (std::thread* t : {&impl_->thread, &impl_->targetThread}) {
    clockid_t id;
    if (pthread_getcpuclockid(t->native_handle(), &id) != 0) continue;
    timespec ts{};
    clock_gettime(id, &ts);
    sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return sum + impl_->shared.sender->cpuSeconds();
#else
  return 0;
#endif
}
std::set<std::uint16_t> TestServer::portsSeen() const {
  // The QUIC thread inserts ports while a test may be asking.
  std::lock_guard lock(impl_->shared.seenMutex);
  return impl_->shared.seen;
}

namespace {
// Runs f on the context's thread and returns when it is done, which is why capturing by reference
// works. Calling it from that same thread would wait forever.
template <class F>
void runOn(asio::io_context& io, F f) {
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}
}  // namespace

void TestServer::dropAll() {
  // The listeners stay open, so a client can connect anew; packets of the old connections match no
  // entry any more.
  runOn(impl_->io, [impl = impl_] {
    auto conns = impl->shared.byCid;
    for (auto& [k, c] : conns) c->silentClose();
    impl->shared.byCid.clear();
  });
}

void TestServer::stop() {
  runOn(impl_->io, [impl = impl_] {
    auto conns = impl->shared.byCid;
    for (auto& [k, c] : conns) c->silentClose();
    impl->shared.byCid.clear();
    // No send may be under way on a socket as it closes.
    impl->shared.sender->drain();
    for (auto& l : impl->shared.listeners) {
      error_code ec;
      l->socket.close(ec);
    }
  });
  // Let the receive loops see their sockets closed before the listeners go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runOn(impl_->io, [impl = impl_] { impl->shared.listeners.clear(); });
}

void TestServer::start() {
  runOn(impl_->io, [impl = impl_] { impl->openListeners(true); });
}

}  // namespace velmora::test::hysteria2
