/*
 * Reads IP packets from the adapter's queues, sorts them by protocol and hands each to a path that
 * turns it into a connection or a datagram for the handler. Start picks the paths, stores them in
 * the stack and posts the loops to the strand, so the paths are fixed before the first packet is
 * read. TCP for the system is rewritten and written back into the adapter, and its accepted socket
 * is matched to the original pair through a port table shared by the loops and acceptors under one
 * mutex. A timer on the strand ages that table and drives lwIP. Close shuts the paths down on the
 * strand and waits for the other queues' loops.
 */
#include "engine/listener/tun/stack.h"

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/tun/stack_internal.h"

namespace velmora::engine::tun {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Packets read in one turn before the strand lets other work (relay reads and writes
// of the connections) run.
constexpr int kReadBatch = 128;
constexpr auto kTick = std::chrono::milliseconds(250);
// Adapter queues at most, one packet loop (and thread) each.
constexpr std::size_t kMaxQueues = 8;

// ---- UDP read straight from the packets ----

class RawUdpPacket final : public UdpPacket {
 public:
  // Here source is the application's endpoint and local the destination it sent to, so a reply
  // travels from local to source.
  RawUdpPacket(std::vector<std::uint8_t> data, std::shared_ptr<Device> device, udp::endpoint source,
               udp::endpoint local)
      : data_(std::move(data)), device_(std::move(device)), source_(source), local_(local) {}
  std::span<const std::uint8_t> Data() const override { return data_; }
  udp::endpoint LocalAddr() const override { return local_; }
  // Builds a complete IP and UDP packet addressed to source_ and writes it to the adapter. An
  // invalid address or a zero port in from falls back to the endpoint the application sent to,
  // each on its own: a valid address with port 0 keeps that address and takes local_'s port.
  asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) override {
    asio::ip::address ip = isValidIP(from.ip) ? from.ip : local_.address();
    // A dual-stack socket reports an IPv4 peer in the v4-mapped IPv6 form. It is unwrapped for an
    // IPv4 client, as the family check below would otherwise refuse the reply.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped() && source_.address().is_v4())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    // Both addresses of an IP packet are of one version, so a reply from the other family cannot
    // be expressed.
    if (ip.is_v4() != source_.address().is_v4()) co_return asio::error::address_family_not_supported;
    std::vector<std::uint8_t> packet;
    if (!buildUdpPacket(packet, ip, from.port ? from.port : local_.port(), source_.address(), source_.port(), payload))
      co_return asio::error::message_size;
    device_->Write(packet);
    co_return error_code{};
  }

 private:
  std::vector<std::uint8_t> data_;
  std::shared_ptr<Device> device_;
  udp::endpoint source_;
  udp::endpoint local_;
};

// Keeps no table of sessions: each datagram goes to the handler by itself and carries the device
// and endpoints its replies need. That is why several queue loops can use the path without a lock.
class PacketUdpPath final : public Path {
 public:
  PacketUdpPath(std::shared_ptr<Device> device, Handler& handler) : device_(std::move(device)), handler_(handler) {}
  void Input(std::span<std::uint8_t> packet, const PacketView& view, const OffloadHeader&, std::size_t) override {
    if (view.fragment) return;
    const udp::endpoint source(view.src, view.srcPort);
    const udp::endpoint destination(view.dst, view.dstPort);
    // The payload is copied because packet is the loop's buffer, which the next read overwrites.
    // The end is view.size rather than the span's end, so bytes behind the IP packet do not become
    // payload.
    std::vector<std::uint8_t> payload(packet.begin() + static_cast<std::ptrdiff_t>(view.payloadOffset),
                                      packet.begin() + static_cast<std::ptrdiff_t>(view.size));
    handler_.NewPacket(std::make_unique<RawUdpPacket>(std::move(payload), device_, source, destination), source,
                       destination);
  }
  void Shutdown() override {}

 private:
  std::shared_ptr<Device> device_;
  Handler& handler_;
};

// ---- TCP terminated by the system ----
//
// A segment from a client C to a destination D is rewritten to come from the NAT address
// N (the adapter prefix's second address) with a port standing for the pair, and to go to
// the local listener L on the adapter's own address; written back into the adapter, the
// system delivers it to L. L's answers to N come out of the adapter and are rewritten to
// come from D and go to C. The listener's peer port tells which pair a connection is.

struct NatEntry {
  tcp::endpoint client;
  tcp::endpoint destination;
  std::chrono::steady_clock::time_point seen;
  // Set by the first FIN or RST in either direction and kept from then on; it shortens the idle
  // time the pair is allowed.
  bool closing = false;
};

// The listener and pair table of one IP version. byPair finds the port of an outgoing segment,
// byPort the pair of an answer; the two describe the same pairs and must change together, under
// the mutex of KernelTcpPath.
class NatFamily {
 public:
  asio::ip::address listenAddress;
  asio::ip::address natAddress;
  std::uint16_t listenPort = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unordered_map<std::string, std::uint16_t> byPair;
  // Indexed by the port itself, so each 16-bit value is a valid index and a null pointer means the
  // port is free.
  std::array<std::unique_ptr<NatEntry>, 65536> byPort{};
  std::uint16_t nextPort = 0;

  // Packs the raw address and port bytes into a fixed-length key: 4+4+2+2 = 12 bytes for IPv4,
  // 16+16+2+2 = 36 for IPv6. Without separators the key is still unambiguous, as the lengths
  // within a family do not vary.
  static std::string pairKey(const PacketView& v) {
    std::string key;
    key.reserve(40);
    if (v.src.is_v4()) {
      auto a = v.src.to_v4().to_bytes();
      key.append(reinterpret_cast<const char*>(a.data()), a.size());
      auto b = v.dst.to_v4().to_bytes();
      key.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto a = v.src.to_v6().to_bytes();
      key.append(reinterpret_cast<const char*>(a.data()), a.size());
      auto b = v.dst.to_v6().to_bytes();
      key.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    key.push_back(static_cast<char>(v.srcPort >> 8));
    key.push_back(static_cast<char>(v.srcPort));
    key.push_back(static_cast<char>(v.dstPort >> 8));
    key.push_back(static_cast<char>(v.dstPort));
    return key;
  }

  // Searches onward from the last port given out, so a freed port rests until the cursor comes
  // round again. The first call yields 1024, and 65535 is followed by 1024; the 64512 tries cover
  // each port of that range once. Returns 0, never a valid result here, when none is free. The
  // caller holds the mutex.
  std::uint16_t allocate(const PacketView& v, std::string key) {
    for (int tries = 0; tries < 64512; ++tries) {
      nextPort = static_cast<std::uint16_t>(nextPort < 1024 || nextPort == 65535 ? 1024 : nextPort + 1);
      if (nextPort == listenPort || byPort[nextPort]) continue;
      byPort[nextPort] = std::make_unique<NatEntry>(
          NatEntry{{v.src, v.srcPort}, {v.dst, v.dstPort}, std::chrono::steady_clock::now(), false});
      byPair.emplace(std::move(key), nextPort);
      return nextPort;
    }
    return 0;
  }

  void release(std::uint16_t port) {
    auto& e = byPort[port];
    if (!e) return;
    PacketView v;
    v.src = e->client.address();
    v.srcPort = e->client.port();
    v.dst = e->destination.address();
    v.dstPort = e->destination.port();
    byPair.erase(pairKey(v));
    e.reset();
  }
};

// Input may run on several queue loops at once while Tick and the accept handlers run on the
// strand. The mutex covers table access alone; rewriting and writing packets happen outside it, on
// copied endpoints.
class KernelTcpPath final : public Path, public std::enable_shared_from_this<KernelTcpPath> {
 public:
  KernelTcpPath(asio::any_io_executor strand, std::shared_ptr<Device> device, Handler& handler)
      : strand_(std::move(strand)), device_(std::move(device)), handler_(handler) {}

  Result<> addFamily(const inbound::Prefix& prefix) {
    auto family = std::make_unique<NatFamily>();
    family->listenAddress = prefix.base;
    const int width = prefix.base.is_v4() ? 32 : 128;
    // The longest prefixes accepted are /30 for IPv4 and /126 for IPv6; a /31 is refused.
    if (prefix.bits > width - 2) {
      return failf("the system stack needs an adapter prefix with room for a second address: {}/{}",
                   prefix.base.to_string(), prefix.bits);
    }
    if (prefix.base.is_v4()) {
      family->natAddress = asio::ip::address_v4(prefix.base.to_v4().to_uint() + 1);
    } else {
      auto b = prefix.base.to_v6().to_bytes();
      // Adds one to the address as a big-endian number: a byte that wraps to 0 carries into the
      // one before it, and the first that does not ends the loop. Final bytes 00 ff become 01 00.
      for (int i = 15; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
      }
      family->natAddress = asio::ip::address_v6(b);
    }
    error_code ec;
    family->acceptor = std::make_unique<tcp::acceptor>(strand_);
    // Port 0 lets the system pick a free port, which is read back after listen. Each step below
    // runs only if the one before succeeded, so ec still holds the first failure when it is
    // reported.
    const tcp::endpoint at(prefix.base, 0);
    family->acceptor->open(at.protocol(), ec);
    if (!ec) family->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) family->acceptor->bind(at, ec);
    if (!ec) family->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failf("listen for the system stack on {}: {}", prefix.base.to_string(), ec.message());
    family->listenPort = family->acceptor->local_endpoint(ec).port();
    families_.push_back(std::move(family));
    return {};
  }

  void start() {
    for (auto& f : families_) accept(*f);
  }

  // Handles both directions. If client C port 5000 opens D port 443 and is given port 1024, its
  // segments leave here as N:1024 to L. The answer from L to N:1024 looks up 1024 and leaves as
  // D:443 to C:5000. Segments of a family without a listener are dropped.
  void Input(std::span<std::uint8_t> packet, const PacketView& view, const OffloadHeader& header,
             std::size_t queue) override {
    if (view.fragment) return;
    // The system may hand over a segment whose checksum it has not finished. The rewrite has to
    // know, and the same offload header goes back with the packet so that the state of the
    // checksum stays described.
    const bool partial = (header.flags & OffloadHeader::kNeedsChecksum) != 0;
    NatFamily* f = familyOf(view.src);
    if (!f) return;
    const bool closing = (view.tcpFlags & 0x05) != 0;  // FIN or RST
    const auto now = std::chrono::steady_clock::now();
    // All three must match: applications on this machine can send from the listener's address too,
    // so the source address alone does not mark an answer.
    if (view.srcPort == f->listenPort && view.src == f->listenAddress && view.dst == f->natAddress) {
      tcp::endpoint from, to;
      {
        // The endpoints are copied out under the lock because a sweep on the strand may free the
        // entry as soon as it is released.
        std::lock_guard lock(mu_);
        auto& entry = f->byPort[view.dstPort];
        if (!entry) return;
        entry->seen = now;
        entry->closing = entry->closing || closing;
        from = entry->destination;
        to = entry->client;
      }
      rewriteTcp(packet, view, from.address(), from.port(), to.address(), to.port(), partial);
      device_->Write(packet.first(view.size), &header, queue);
      return;
    }
    std::uint16_t port = 0;
    {
      auto key = NatFamily::pairKey(view);
      std::lock_guard lock(mu_);
      if (auto it = f->byPair.find(key); it != f->byPair.end()) {
        port = it->second;
      } else {
        // 0x12 masks SYN and ACK, and the result must be SYN alone. A SYN-ACK or a segment in the
        // middle of a connection whose pair is gone is dropped and takes up no port.
        if ((view.tcpFlags & 0x12) != 0x02) return;  // only a SYN opens a pair
        port = f->allocate(view, std::move(key));
        // With no port free the SYN is dropped; the client's TCP sends it again, and a later sweep
        // may have freed one by then.
        if (port == 0) return;
      }
      auto& entry = f->byPort[port];
      entry->seen = now;
      entry->closing = entry->closing || closing;
    }
    rewriteTcp(packet, view, f->natAddress, port, f->listenAddress, f->listenPort, partial);
    device_->Write(packet.first(view.size), &header, queue);
  }

  void Tick() override {
    // Pairs leave the table a while after their last segment: soon after a FIN or RST,
    // after ten idle minutes otherwise (the connection's keepalives refresh it).
    const auto now = std::chrono::steady_clock::now();
    // Tick comes about four times a second, but walking the whole table under the lock is kept to
    // once in five seconds. A closing pair therefore leaves some 60 to 65 seconds after its last
    // segment.
    if (now - lastSweep_ < std::chrono::seconds(5)) return;
    lastSweep_ = now;
    std::lock_guard lock(mu_);
    for (auto& f : families_) {
      for (auto it = f->byPair.begin(); it != f->byPair.end();) {
        auto& e = f->byPort[it->second];
        const auto idle = now - e->seen;
        if ((e->closing && idle > std::chrono::seconds(60)) || idle > std::chrono::minutes(10)) {
          // Both tables drop the pair in the same step. A port left in byPort would stay taken,
          // since the sweep finds entries by way of byPair.
          e.reset();
          it = f->byPair.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Closing the acceptors aborts the pending accepts, which ends their loops. Connections already
  // accepted belong to the handler and are not touched.
  void Shutdown() override {
    for (auto& f : families_) {
      error_code ignored;
      f->acceptor->close(ignored);
    }
  }

 private:
  // One entry per IP version is enough, as newKernelTcpPath adds at most one prefix of each.
  NatFamily* familyOf(const asio::ip::address& a) {
    for (auto& f : families_)
      if (f->listenAddress.is_v4() == a.is_v4()) return f.get();
    return nullptr;
  }

  // Accepts one connection and then arms itself again. The captured self keeps the path alive, and
  // with it f, which the path owns. The new socket is bound to a connection executor, while this
  // handler runs on the acceptor's strand.
  void accept(NatFamily& f) {
    f.acceptor->async_accept(mixed::nextConnectionExecutor(),
                             [self = shared_from_this(), &f](error_code ec, tcp::socket socket) {
                               // An accept that had already succeeded when Shutdown closed the
                               // acceptor arrives without operation_aborted, so the open state is
                               // tested as well.
                               if (ec == asio::error::operation_aborted || !f.acceptor->is_open()) return;
                               if (!ec) self->accepted(f, std::move(socket));
                               self->accept(f);
                             });
  }

  void accepted(NatFamily& f, tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // Connections that went through the rewriting come from N. One from elsewhere reached the
    // listener directly and has no pair; returning destroys the socket and so closes it.
    if (ec || peer.address() != f.natAddress) return;
    tcp::endpoint client, destination;
    {
      std::lock_guard lock(mu_);
      const auto& entry = f.byPort[peer.port()];
      if (!entry) return;
      client = entry->client;
      destination = entry->destination;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.native_non_blocking(true, ec);
    // The handler is given the original client and destination from the table, not the N and L
    // addresses the socket itself reports.
    handler_.NewConnection(std::make_unique<dialer::TcpConn>(std::move(socket)), client, destination);
  }

  asio::any_io_executor strand_;
  std::shared_ptr<Device> device_;
  Handler& handler_;
  std::vector<std::unique_ptr<NatFamily>> families_;  // fixed once the loops run
  // The pair tables of every family: the loops of all queues and the acceptors meet here.
  std::mutex mu_;
  // Not under mu_: only Tick uses it, and that runs on the strand.
  std::chrono::steady_clock::time_point lastSweep_{};
};

// ---- the packet loops ----
//
// One loop per adapter queue, each on its queue's executor. The first queue's loop runs
// on the stack's strand and is the only one to meet lwIP: packets for lwIP that arrive on
// another queue are copied over to the strand.

class PacketStack final : public Stack, public std::enable_shared_from_this<PacketStack> {
 public:
  PacketStack(asio::any_io_executor strand, std::shared_ptr<Device> device)
      : strand_(std::move(strand)), device_(std::move(device)), timer_(strand_) {
    for (std::size_t q = 0; q < device_->Queues(); ++q) loops_.push_back(std::make_unique<Loop>(q));
  }

  // These are set before start is posted and not changed afterwards, so the loops read them
  // without a lock. Some may be the same object: with the lwip keyword all three are. A null lwip
  // means that fragments are dropped.
  std::shared_ptr<Path> tcp;
  std::shared_ptr<Path> udp;
  std::shared_ptr<Path> lwip;  // also takes the fragments when present

  void start() {
    for (auto& loop : loops_) read(*loop);
    tick();
  }

  // Blocks the caller until the strand and the other queues have answered, at most about five
  // seconds. On the strand itself it would wait for work that cannot run until it returns. A
  // second call returns at once, without waiting for the first.
  void Close() override {
    if (closed_.exchange(true)) return;
    // Shared with the posted work, which may still run after a wait that gave up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      self->timer_.cancel();
      std::shared_ptr<Path> paths[3] = {self->tcp, self->udp, self->lwip};
      for (int i = 0; i < 3; ++i) {
        bool again = false;
        // A path held under several names must be shut down once. With all three equal, i = 0
        // shuts it down and 1 and 2 are skipped.
        for (int j = 0; j < i; ++j) again = again || paths[j] == paths[i];
        if (paths[i] && !again) paths[i]->Shutdown();
      }
      done->set_value();
    });
    // The loops of the other queues run on threads of their own: once each has run a
    // marker it is out of its batch and stops at its next wake, so that the adapter's
    // descriptors can be closed under none of them.
    std::vector<std::future<void>> stopped;
    // Starts at 1 because queue 0's loop runs on the strand, where the work posted above already
    // comes after its batch.
    for (std::size_t q = 1; q < loops_.size(); ++q) {
      auto executor = device_->QueueExecutor(q);
      if (!executor) continue;
      auto marker = std::make_shared<std::promise<void>>();
      stopped.push_back(marker->get_future());
      asio::post(executor, [marker] { marker->set_value(); });
    }
    // The stack's last work runs on its strand; a pool that never gets to it (the engine
    // shutting down) does not hold the caller.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool inTime = finished.wait_until(until) == std::future_status::ready;
    // The wait stands left of the && so that it still takes place after an earlier one has timed
    // out.
    for (auto& s : stopped) inTime = s.wait_until(until) == std::future_status::ready && inTime;
    if (!inTime) log::warning("[TUN] stack did not stop in time");
  }

 private:
  struct Loop {
    explicit Loop(std::size_t q) : queue(q), buffer(65536 + 64) {}
    std::size_t queue;
    std::vector<std::uint8_t> buffer;
    // Describes the packet now in buffer; the next Read replaces both, so neither may be kept
    // beyond the handling of that packet.
    OffloadHeader header;
  };

  // Each wait serves one batch and is then armed again, so the loop gives up its thread after
  // kReadBatch packets even when more are queued. A read or wait error ends the loop of this queue
  // for good. The captured self keeps loop valid.
  void read(Loop& loop) {
    device_->WaitReadable(loop.queue, [self = shared_from_this(), &loop](error_code ec) {
      if (self->closed_) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) log::error("[TUN] read packets: " + ec.message());
        return;
      }
      for (int i = 0; i < kReadBatch && !self->closed_; ++i) {
        const long n = self->device_->Read(loop.queue, loop.buffer, &loop.header);
        if (n == 0) break;
        if (n < 0) {
          log::error("[TUN] read packets: the adapter failed");
          return;
        }
        self->input(loop, std::span<std::uint8_t>(loop.buffer.data(), static_cast<std::size_t>(n)));
      }
      self->read(loop);
    });
  }

  void input(Loop& loop, std::span<std::uint8_t> packet) {
    auto view = parsePacket(packet);
    if (!view) return;
    // Fragments go to lwIP whatever their protocol, since only it can put them together; later
    // fragments carry no ports to sort by.
    if (view->fragment) {
      if (lwip) toPath(*lwip, loop, packet, *view);
      return;
    }
    switch (view->protocol) {
      case kProtoTCP:
        if (tcp) toPath(*tcp, loop, packet, *view);
        break;
      case kProtoUDP:
        if (udp) toPath(*udp, loop, packet, *view);
        break;
      case kProtoICMP:
      case kProtoICMPv6:
        // The echo request becomes its reply within the loop's buffer and leaves on the queue it
        // came from; the handler is not told of it.
        if (makeEchoReply(packet, *view)) device_->Write(packet.first(view->size), nullptr, loop.queue);
        break;
      default: break;
    }
  }

  // Runs the path directly unless it is lwIP and the packet came from a further queue. With the
  // mixed keyword, a TCP segment on queue 2 is rewritten at once on that queue's thread, while a
  // UDP datagram there is posted to the strand.
  void toPath(Path& path, Loop& loop, std::span<std::uint8_t> packet, const PacketView& view) {
    if (loop.queue == 0 || &path != lwip.get()) return path.Input(packet, view, loop.header, loop.queue);
    // The loop reuses its buffer before the strand gets to the packet. The copy starts at the
    // packet's first byte, so the offsets in view still hold.
    std::vector<std::uint8_t> copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(view.size));
    asio::post(strand_, [self = shared_from_this(), copy = std::move(copy), view, header = loop.header]() mutable {
      // Close may have shut the path down while this packet was queued.
      if (!self->closed_ && self->lwip) self->lwip->Input(copy, view, header, 0);
    });
  }

  void tick() {
    timer_.expires_after(kTick);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // cancel does not reach a timer that has already expired and whose handler is queued, so
      // closed_ is checked besides ec.
      if (ec || self->closed_) return;
      std::shared_ptr<Path> seen[3] = {self->tcp, self->udp, self->lwip};
      for (int i = 0; i < 3; ++i) {
        bool again = false;
        for (int j = 0; j < i; ++j) again = again || seen[j] == seen[i];
        if (seen[i] && !again) seen[i]->Tick();
      }
      self->tick();
    });
  }

  asio::any_io_executor strand_;
  std::shared_ptr<Device> device_;
  // Armed and cancelled on the strand only, which is why start and the last work of Close are
  // posted there.
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Path> newPacketUdpPath(std::shared_ptr<Device> device, Handler& handler) {
  return std::make_shared<PacketUdpPath>(std::move(device), handler);
}

// Uses the first prefix of each list. A version without a prefix gets no listener, and its TCP
// segments are dropped in Input. Accepting begins after both versions are set up, so a failure on
// the second leaves no pending accept holding the path.
Result<std::shared_ptr<Path>> newKernelTcpPath(asio::any_io_executor strand, std::shared_ptr<Device> device,
                                               Handler& handler, const StackOptions& options) {
  auto path = std::make_shared<KernelTcpPath>(std::move(strand), std::move(device), handler);
  for (const auto* list : {&options.inet4, &options.inet6}) {
    if (list->empty()) continue;
    if (auto added = path->addFamily(list->front()); !added) return std::unexpected(added.error());
  }
  path->start();
  return std::shared_ptr<Path>(std::move(path));
}

std::vector<asio::any_io_executor> extraQueueExecutors(config::TUNStack kind, const asio::any_io_executor& first) {
  std::vector<asio::any_io_executor> out;
  if (!pathsOf(kind).kernelTcp) return out;
  for (auto& executor : mixed::connectionExecutors()) {
    // The 1 counts the first queue, which is not in out: with twelve connection executors seven
    // are returned, making eight queues in all.
    if (out.size() + 1 >= kMaxQueues) break;
    if (executor != first) out.push_back(executor);
  }
  return out;
}

// The values are kernelTcp and lwipUdp, in that order. A kind outside the enumeration falls
// through to both false, the same as UserSpace.
StackPaths pathsOf(config::TUNStack kind) {
  switch (kind) {
    case config::TUNStack::LwIP: return {false, true};
    case config::TUNStack::UserSpace: return {false, false};
    case config::TUNStack::System: return {true, false};
    case config::TUNStack::Mixed: return {true, true};
  }
  return {};
}

Result<std::shared_ptr<Stack>> Stack::Start(const StackOptions& options, std::shared_ptr<Device> device,
                                            Handler& handler, asio::any_io_executor strand) {
  const StackPaths paths = pathsOf(options.kind);
  auto stack = std::make_shared<PacketStack>(strand, device);
  // False for the system keyword alone, the one case where neither TCP nor UDP goes through lwIP.
  const bool needLwip = !paths.kernelTcp || paths.lwipUdp;
  if (needLwip) {
    auto lwip = newLwipPath(strand, device, handler, options.mtu, !paths.kernelTcp, paths.lwipUdp);
    if (!lwip) return std::unexpected(lwip.error());
    stack->lwip = *lwip;
  }
  if (paths.kernelTcp) {
    auto kernel = newKernelTcpPath(strand, device, handler, options);
    if (!kernel) {
      // The lwIP path already holds the one instance allowed per process, and the caller gets no
      // stack to close. Shutting it down here gives the instance back, on the strand because lwIP
      // may be used nowhere else.
      if (stack->lwip) asio::post(strand, [lwip = stack->lwip] { lwip->Shutdown(); });
      return std::unexpected(kernel.error());
    }
    stack->tcp = *kernel;
  } else {
    stack->tcp = stack->lwip;
  }
  stack->udp = paths.lwipUdp ? stack->lwip : newPacketUdpPath(device, handler);
  // Reading starts on the strand after this function has set the paths. Errors from then on are
  // logged by the loops and do not reach the caller.
  asio::post(strand, [stack] { stack->start(); });
  return std::shared_ptr<Stack>(std::move(stack));
}

}  // namespace velmora::engine::tun
