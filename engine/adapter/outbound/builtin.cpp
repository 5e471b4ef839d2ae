/*
 * Implements the outbounds that need no proxy server: one dials destinations itself, one answers
 * with connections that carry nothing, and the pass markers are plain Base objects. A direct dial
 * first asks the loopback detector whether the client is one of its own sockets, then connects,
 * registers the new socket, and leaves a close callback to unregister it. Rejecting connections
 * complete their reads and writes through the executor of the coroutine that dialled.
 */
#include "engine/adapter/outbound/builtin.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/adapter/proxy.h"

namespace velmora::engine::outbound {
namespace {

// Completes a held read: the end of the stream once the hold is over, the timer's error
// (cancellation) otherwise. Carries the read's executor and cancellation slot through.
struct HoldCompletion {
  IoHandler handler;
  // A timer that expires normally passes no error, which becomes eof with 0 bytes; a cancelled one
  // passes operation_aborted through unchanged.
  void operator()(error_code ec) { std::move(handler)(ec ? ec : error_code(asio::error::eof), 0); }
};

}  // namespace
}  // namespace velmora::engine::outbound

// Asio finds a handler's executor, allocator and cancellation slot through this trait. Without the
// specialization the timer would see a HoldCompletion with none of them, and cancelling the read
// would not reach the wait. It has to be visible before readSome() starts that wait, hence its
// place between the two namespace blocks.
template <template <typename, typename> class Associator, typename DefaultCandidate>
struct boost::asio::associator<Associator, velmora::engine::outbound::HoldCompletion, DefaultCandidate>
    : Associator<velmora::engine::IoHandler, DefaultCandidate> {
  static typename Associator<velmora::engine::IoHandler, DefaultCandidate>::type get(
      const velmora::engine::outbound::HoldCompletion& h) noexcept {
    return Associator<velmora::engine::IoHandler, DefaultCandidate>::get(h.handler);
  }
  // The caller's default is used when the wrapped handler has nothing associated.
  static auto get(const velmora::engine::outbound::HoldCompletion& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<velmora::engine::IoHandler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<velmora::engine::IoHandler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace velmora::engine::outbound {
namespace {

// The address stays empty and the other options keep their defaults; only UDP is switched on, for
// all built-ins alike.
BaseOption builtinOption(std::string name, AdapterType type) {
  BaseOption option;
  option.Name = std::move(name);
  option.Type = type;
  option.UDP = true;
  return option;
}

// REJECT's connection: the end of the stream at once. REJECT-DROP's: the first read waits
// out the hold and writes are swallowed meanwhile, so the client sits until it times out
// instead of seeing the connection refused.
class RejectConn final : public Conn {
 public:
  RejectConn(asio::any_io_executor executor, std::chrono::milliseconds hold)
      : executor_(std::move(executor)), hold_(hold), timer_(executor_) {}

  executor_type get_executor() override { return executor_; }
  // Cancelling the timer completes a read still held in it, so its handler is not left waiting for
  // the rest of the hold.
  void close() override {
    closed_ = true;
    timer_.cancel();
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // An empty read succeeds without starting the hold or using it up.
    if (buffer.size() == 0) return complete(std::move(handler), {}, 0);
    if (closed_) return complete(std::move(handler), asio::error::operation_aborted, 0);
    // The hold is served once per connection. As held_ is set before the wait begins, a further
    // read ends at once, even while the first is still waiting.
    if (hold_.count() == 0 || held_) return complete(std::move(handler), asio::error::eof, 0);
    held_ = true;
    timer_.expires_after(hold_);
    timer_.async_wait(HoldCompletion{std::move(handler)});
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::operation_aborted, 0);
    // The full size is reported as written, so a 512-byte write returns 512 although the bytes go
    // nowhere, and the writer carries on.
    if (hold_.count() != 0) return complete(std::move(handler), {}, buffer.size());
    complete(std::move(handler), asio::error::eof, 0);
  }

 private:
  // Posting keeps the handler from running inside the read or write call that started it, which
  // callers of asynchronous operations rely on to avoid re-entry.
  void complete(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(executor_, asio::append(std::move(handler), ec, n));
  }

  // Declared before timer_, which is constructed from this member; swapping the two would build
  // the timer from an uninitialised executor.
  asio::any_io_executor executor_;
  std::chrono::milliseconds hold_;
  asio::steady_timer timer_;
  bool held_ = false;
  bool closed_ = false;
};

// Serves both reject variants: the hold applies to streams only, so datagram reads end immediately
// for REJECT-DROP as well.
class RejectPacketConn final : public PacketConn {
 public:
  explicit RejectPacketConn(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor get_executor() override { return executor_; }
  void close() override {}
  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t>) override {
    ReadPacketResult result;
    result.ec = asio::error::eof;
    co_return result;
  }
  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t>, const PacketAddr&) override {
    co_return error_code{};
  }
  asio::awaitable<error_code> ResolveUDP(Metadata&) override { co_return error_code{}; }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

Direct::Direct(BaseOption option, bool detectLoopback)
    : Base(std::move(option)), detector_(detectLoopback ? std::make_shared<LoopbackDetector>() : nullptr) {}

namespace {

// Where the client's connection itself went: the inbound's own address for a proxy
// inbound, the destination for one that takes connections meant for elsewhere (or when
// the inbound is not known).
LoopbackDetector::Endpoint reachedEndpoint(const Metadata& metadata) {
  const bool transparent = metadata.Type == Type::Redir || metadata.Type == Type::TProxy || metadata.Type == Type::Tun;
  // An inbound port of 0 counts as unknown and falls back to the destination.
  if (!transparent && metadata.InPort != 0) return {metadata.InIP, metadata.InPort};
  return {metadata.DstIP, metadata.DstPort};
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Direct::DialContext(const Metadata& metadata) {
  // A looped connection arrives with our own outgoing socket as its client. If that socket went
  // from local port 50000 to port 7890, the client's source port is 50000 and the reached port is
  // 7890, so source and reached endpoint match the registered local and remote pair.
  if (detector_ && detector_->checkTcp({metadata.SrcIP, metadata.SrcPort}, reachedEndpoint(metadata))) {
    co_return failf(ErrorKind::LoopbackRejected, "reject loopback connection to: {}", metadata.RemoteAddress());
  }
  if (!metadata.Valid())
    co_return failf(ErrorKind::NoAddress, "dns resolve failed: {}: {}", resolver::kCouldNotFindIP,
                    metadata.RemoteAddress());
  auto options = DialOptions();
  options.resolver = resolver::DirectHostResolver();
  // A host name wins over a known address, so the lookup goes through the direct resolver set
  // above.
  std::string host = metadata.Host.empty() ? metadata.DstIP.to_string() : metadata.Host;
  auto conn = co_await dialer::DialTCP("tcp", std::move(host), metadata.DstPort, std::move(options));
  if (!conn) co_return std::unexpected(conn.error());
  auto tcp = std::move(*conn);
  if (detector_) {
    const auto localEnd = tcp->localEndpoint();
    const auto remoteEnd = tcp->remoteEndpoint();
    const LoopbackDetector::Endpoint local{localEnd.address(), localEnd.port()};
    const LoopbackDetector::Endpoint remote{remoteEnd.address(), remoteEnd.port()};
    detector_->addTcp(local, remote);
    // The endpoints are captured by value, so removal uses exactly the pair that was added. The
    // shared pointer keeps the detector alive for a connection that outlives its adapter.
    tcp->setOnClose([detector = detector_, local, remote] { detector->removeTcp(local, remote); });
  }
  co_return ConnPtr(chained(std::move(tcp)));
}

asio::awaitable<Result<PacketConnPtr>> Direct::ListenPacketContext(const Metadata& metadata) {
  // Datagrams are matched by source port alone, against the local ports of the UDP sockets opened
  // below.
  if (detector_ && detector_->checkUdp(metadata.SrcPort)) {
    co_return failf(ErrorKind::LoopbackRejected, "reject loopback connection to: {}", metadata.RemoteAddress());
  }
  auto directResolver = resolver::DirectHostResolver();
  asio::ip::address destination = metadata.DstIP;
  // A named host is looked up again even when an address is already known, if the direct resolver
  // differs from the default one, so the direct resolver's answer decides. Without a host name the
  // given address is used.
  if (!metadata.Host.empty() && (!metadata.Resolved() || directResolver != resolver::DefaultResolver())) {
    const std::string host = metadata.Host;
    auto address = co_await resolver::ResolveIPWithPrefer(directResolver, host, Prefer());
    if (!address) co_return failWrap("can't resolve ip", address.error());
    destination = *address;
  }
  auto options = DialOptions();
  options.resolver = directResolver;
  auto packet = co_await dialer::ListenPacket("udp", "", destination, std::move(options));
  if (!packet) co_return std::unexpected(packet.error());
  auto udp = std::move(*packet);
  if (detector_) {
    // The port is read from the open socket and kept, since removal on close has to name the same
    // one.
    const auto port = udp->localEndpoint().port();
    detector_->addUdp(port);
    udp->setOnClose([detector = detector_, port] { detector->removeUdp(port); });
  }
  co_return PacketConnPtr(chained(std::move(udp)));
}

Reject::Reject(BaseOption option, bool drop) : Base(std::move(option)), drop_(drop) {}

asio::awaitable<Result<ConnPtr>> Reject::DialContext(const Metadata&) {
  auto executor = co_await asio::this_coro::executor;
  // A zero hold is what makes the connection behave as REJECT. The hold is copied in here, so
  // setDropHold() affects later connections only.
  co_return ConnPtr(chained(std::make_unique<RejectConn>(executor, drop_ ? hold_ : std::chrono::milliseconds(0))));
}

asio::awaitable<Result<PacketConnPtr>> Reject::ListenPacketContext(const Metadata&) {
  auto executor = co_await asio::this_coro::executor;
  co_return PacketConnPtr(chained(std::make_unique<RejectPacketConn>(executor)));
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(builtinOption("DIRECT", AdapterType::Direct), loopbackDetectorEnabled());
}
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtinOption("COMPATIBLE", AdapterType::Compatible), loopbackDetectorEnabled());
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(builtinOption("REJECT", AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(builtinOption("REJECT-DROP", AdapterType::RejectDrop), true);
}
// As a plain Base, it answers any attempt to dial with the "no support" error.
std::shared_ptr<Base> NewPass() { return std::make_shared<Base>(builtinOption("PASS", AdapterType::Pass)); }
std::shared_ptr<Base> NewPassRule() {
  return std::make_shared<Base>(builtinOption("PASS-RULE", AdapterType::PassRule));
}

std::vector<std::shared_ptr<engine::Proxy>> BuiltinProxies() {
  return {adapter::NewProxy(NewDirect()),     adapter::NewProxy(NewReject()), adapter::NewProxy(NewRejectDrop()),
          adapter::NewProxy(NewCompatible()), adapter::NewProxy(NewPass()),   adapter::NewProxy(NewPassRule())};
}

}  // namespace velmora::engine::outbound
