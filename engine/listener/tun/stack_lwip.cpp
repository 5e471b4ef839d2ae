// The user-space stack on lwIP, driven single-threaded from the stack's strand through the
// raw API. On Linux it is Debian's library, built for its threaded mode; on Windows the
// core alone, built without an operating-system layer (scripts/windows-deps), which then
// takes its clock from here. Either way no tcpip thread is started.
//
// lwIP accepts only packets addressed to the netif's own address: before each packet the
// netif address is set to the packet's destination (a plain store: netif_set_ipaddr would
// abort the connections bound to the old address). Listeners bound to the any-address are
// made per destination port as the first packet for a port arrives.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include "common/log.h"
#include "engine/common/connection_budget.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/tun/stack_internal.h"

#if NO_SYS
// The milliseconds lwIP's timers run on, which its own OS layer would give.
extern "C" u32_t sys_now(void) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
#endif

namespace velmora::engine::tun {
namespace {

std::atomic<bool> lwipInUse{false};
std::once_flag lwipInit;

asio::ip::address fromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

ip_addr_t toLwip(const asio::ip::address& a) {
  ip_addr_t out{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    const auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

class LwipPath;

// One TCP connection terminated by lwIP. Lives while lwIP holds the pcb or the tunnel
// holds the Conn; every field is used on the strand only.
struct TcpState : std::enable_shared_from_this<TcpState> {
  asio::any_io_executor strand;
  asio::any_io_executor connExecutor;
  LwipPath* path = nullptr;
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> received;
  std::size_t offset = 0;  // into received.front()
  bool eof = false;
  bool sendShut = false;  // our FIN is out
  error_code failure;
  IoHandler reader;
  asio::mutable_buffer readBuffer;
  std::uint64_t readSerial = 0;  // tells a late cancellation from the read it was meant for
  IoHandler writer;
  asio::const_buffer writeBuffer;
  std::shared_ptr<TcpState> keep;  // held while the pcb lives
  ConnectionSlot slot;             // the connection's share of the process's descriptors

  ~TcpState() {
    for (auto* p : received) pbuf_free(p);
  }

  void complete(IoHandler& handler, error_code ec, std::size_t n) {
    if (!handler) return;
    // Off the strand first; then on the handler's own executor, which is normally the
    // connection's, so the second step runs inline.
    asio::post(connExecutor, [h = std::move(handler), ec, n]() mutable {
      const auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    });
    handler = nullptr;
  }

  void read(asio::mutable_buffer buffer, IoHandler handler) {
    if (!received.empty()) {
      std::size_t copied = 0;
      auto* out = static_cast<std::uint8_t*>(buffer.data());
      while (copied < buffer.size() && !received.empty()) {
        pbuf* p = received.front();
        const std::size_t left = p->tot_len - offset;
        const std::size_t n = std::min(left, buffer.size() - copied);
        pbuf_copy_partial(p, out + copied, static_cast<u16_t>(n), static_cast<u16_t>(offset));
        copied += n;
        offset += n;
        if (offset == p->tot_len) {
          pbuf_free(p);
          received.pop_front();
          offset = 0;
        }
      }
      if (pcb) tcp_recved(pcb, static_cast<u16_t>(copied));
      complete(handler, {}, copied);
      return;
    }
    if (eof) return complete(handler, asio::error::eof, 0);
    if (failure) return complete(handler, failure, 0);
    // Boost 1.81's move assignment of a type-erased handler wraps it instead of moving it.
    IoHandler(std::move(handler)).swap(reader);
    readBuffer = buffer;
  }

  void write(asio::const_buffer buffer, IoHandler handler) {
    if (failure || !pcb) return complete(handler, failure ? failure : asio::error::operation_aborted, 0);
    std::size_t n = std::min<std::size_t>(buffer.size(), tcp_sndbuf(pcb));
    n = std::min<std::size_t>(n, 0xffff);
    if (n > 0 && tcp_write(pcb, buffer.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) == ERR_OK) {
      tcp_output(pcb);
      return complete(handler, {}, n);
    }
    IoHandler(std::move(handler)).swap(writer);
    writeBuffer = buffer;
  }

  void cancelRead(std::uint64_t serial) {
    if (reader && serial == readSerial) complete(reader, asio::error::operation_aborted, 0);
  }

  void retryWrite() {
    if (!writer) return;
    IoHandler h = std::move(writer);
    writer = nullptr;
    write(writeBuffer, std::move(h));
  }

  void detach() {
    if (pcb) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
    }
    pcb = nullptr;
  }

  void fail(error_code ec) {
    auto self = shared_from_this();
    failure = ec;
    complete(reader, ec, 0);
    complete(writer, ec, 0);
    keep.reset();
  }

  void close();
};

class LwipConn final : public Conn {
 public:
  explicit LwipConn(std::shared_ptr<TcpState> state) : state_(std::move(state)) {}
  ~LwipConn() override { close(); }
  executor_type get_executor() override { return state_->connExecutor; }
  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(state_->strand, [s = state_] { s->close(); });
  }
  void shutdownWrite() override {
    asio::post(state_->strand, [s = state_] {
      if (s->pcb && tcp_shutdown(s->pcb, 0, 1) == ERR_OK) s->sendShut = true;
    });
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    const std::uint64_t serial = ++serial_;
    // A cancelled read (a sniffer's time limit) completes at once with operation_aborted.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([s = state_, serial](asio::cancellation_type) {
        asio::post(s->strand, [s, serial] { s->cancelRead(serial); });
      });
    }
    asio::post(state_->strand, [s = state_, buffer, serial, h = std::move(handler)]() mutable {
      s->readSerial = serial;
      s->read(buffer, std::move(h));
    });
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    asio::post(state_->strand,
               [s = state_, buffer, h = std::move(handler)]() mutable { s->write(buffer, std::move(h)); });
  }

 private:
  std::shared_ptr<TcpState> state_;
  std::atomic<bool> closed_{false};
  std::uint64_t serial_ = 0;  // reads are issued one at a time
};

// A UDP datagram lwIP received; answers go out through the pcb of its destination port.
class LwipPacket final : public UdpPacket {
 public:
  LwipPacket(std::vector<std::uint8_t> data, asio::any_io_executor strand, std::weak_ptr<LwipPath> path,
             asio::ip::udp::endpoint source, asio::ip::udp::endpoint local)
      : data_(std::move(data)), strand_(std::move(strand)), path_(std::move(path)), source_(source), local_(local) {}
  std::span<const std::uint8_t> Data() const override { return data_; }
  asio::ip::udp::endpoint LocalAddr() const override { return local_; }
  asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) override;

 private:
  std::vector<std::uint8_t> data_;
  asio::any_io_executor strand_;
  std::weak_ptr<LwipPath> path_;
  asio::ip::udp::endpoint source_;
  asio::ip::udp::endpoint local_;
};

class LwipPath final : public Path, public std::enable_shared_from_this<LwipPath> {
 public:
  LwipPath(asio::any_io_executor strand, std::shared_ptr<Device> device, Handler& handler, bool tcp, bool udp)
      : strand_(std::move(strand)), device_(std::move(device)), handler_(handler), tcp_(tcp), udp_(udp) {}

  ~LwipPath() override {
    if (!shut_) lwipInUse.store(false);
  }

  Result<> init(std::uint32_t mtu) {
    std::call_once(lwipInit, [] { lwip_init(); });
    ip4_addr_t any4{};
    if (!netif_add(&netif_, &any4, &any4, &any4, this, &LwipPath::netifInit, ip_input))
      return fail("add the user-space stack's interface");
    mtu_ = std::min<std::uint32_t>(mtu, 0xffff);
    // With segmentation offload lwIP may build TCP segments up to 64 KiB, which the system
    // cuts to the adapter's MTU; lwIP must then not fragment them itself (MTU 0).
    segments_ = tcp_ && device_->Offloads();
    netif_.mtu = segments_ ? 0 : static_cast<u16_t>(mtu_);
    netif_set_default(&netif_);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    added_ = true;
    return {};
  }

  void Input(std::span<std::uint8_t> packet, const PacketView& view, const OffloadHeader& header,
             std::size_t) override {
    if (shut_) return;
    // lwIP checks every checksum: finish the ones the system left open.
    if (header.flags & OffloadHeader::kNeedsChecksum)
      completeChecksum(packet.first(view.size), header.checksumStart, header.checksumOffset);
    if (view.protocol == kProtoTCP && !view.fragment) {
      if (!tcp_) return;
      ensureListener(view.dstPort);
    } else if (view.protocol == kProtoUDP && !view.fragment) {
      if (!udp_) return;
      ensureUdp(view.dstPort);
    } else if (!view.fragment) {
      return;  // ICMP is answered by the packet loop
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(view.size), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(view.size));
    retarget(view.dst);
    netif_.input(p, &netif_);
  }

  void Tick() override {
    if (!shut_) sys_check_timeouts();
  }

  void Shutdown() override {
    if (shut_) return;
    shut_ = true;
    std::vector<std::shared_ptr<TcpState>> live;
    for (auto& w : states_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    states_.clear();
    for (auto& s : live) {
      if (s->pcb) {
        tcp_pcb* pcb = s->pcb;
        s->detach();
        tcp_abort(pcb);
      }
      s->fail(asio::error::connection_aborted);
    }
    for (auto& [port, pcb] : listeners_) tcp_close(pcb);
    listeners_.clear();
    for (auto& [port, pcb] : udpPcbs_) udp_remove(pcb);
    udpPcbs_.clear();
    if (added_) netif_remove(&netif_);
    added_ = false;
    // lwIP holds nothing of this adapter any more: the next one may take it over while
    // late work still holds this object.
    lwipInUse.store(false);
  }

  // A reply datagram, sent from the strand. The sender does not wait for it: a reply
  // that lwIP cannot take is lost, as on a link. Replies queued for the strand are
  // bounded, so a flood cannot pile up behind a busy stack.
  error_code sendDatagram(std::span<const std::uint8_t> payload, const asio::ip::address& from, std::uint16_t fromPort,
                          const asio::ip::udp::endpoint& to) {
    if (shut_) return asio::error::operation_aborted;
    if (payload.size() > 0xffff - 64) return asio::error::message_size;
    if (queuedReplies_.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedReplies) {
      queuedReplies_.fetch_sub(1, std::memory_order_relaxed);
      return {};
    }
    asio::post(strand_, [self = shared_from_this(), data = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                         from, fromPort, to] {
      self->queuedReplies_.fetch_sub(1, std::memory_order_relaxed);
      self->sendOnStrand(data, from, fromPort, to);
    });
    return {};
  }

  const asio::any_io_executor& strand() const { return strand_; }

 private:
  static constexpr int kMaxQueuedReplies = 1024;

  void sendOnStrand(std::span<const std::uint8_t> payload, const asio::ip::address& from, std::uint16_t fromPort,
                    const asio::ip::udp::endpoint& to) {
    if (shut_) return;
    auto pcbIt = udpPcbs_.find(fromPort);
    udp_pcb* pcb = pcbIt != udpPcbs_.end() ? pcbIt->second : nullptr;
    if (!pcb) pcb = ensureUdp(fromPort);
    if (!pcb) return;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
    ip_addr_t dst = toLwip(to.address());
    ip_addr_t src = toLwip(from);
    udp_sendto_if_src(pcb, p, &dst, to.port(), &netif_, &src);
    pbuf_free(p);
  }

  static err_t netifInit(netif* n) {
    n->name[0] = 'v';
    n->name[1] = 't';
    n->output = &LwipPath::output4;
    n->output_ip6 = &LwipPath::output6;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  static err_t emit(netif* n, pbuf* p) {
    auto* self = static_cast<LwipPath*>(n->state);
    std::span<std::uint8_t> packet;
    if (!p->next) {
      packet = std::span<std::uint8_t>(static_cast<std::uint8_t*>(p->payload), p->len);
    } else {
      self->out_.resize(p->tot_len);
      pbuf_copy_partial(p, self->out_.data(), p->tot_len, 0);
      packet = self->out_;
    }
    if (self->segments_ && packet.size() > self->mtu_) {
      self->writeSegment(packet);
      return ERR_OK;
    }
    self->device_->Write(packet);
    return ERR_OK;
  }

  // A TCP segment larger than the MTU, handed to the system to cut: its checksum becomes
  // the partial pseudo-header sum the system finishes for each piece.
  void writeSegment(std::span<std::uint8_t> packet) {
    auto view = parsePacket(packet);
    if (!view || view->protocol != kProtoTCP) {
      // A large datagram (a DNS answer of 2 KiB) goes whole: the adapter takes it.
      device_->Write(packet);
      return;
    }
    const std::size_t tcpLength = view->size - view->transportOffset;
    const std::size_t headers = view->payloadOffset;
    OffloadHeader header;
    header.flags = OffloadHeader::kNeedsChecksum;
    header.gsoType = view->version == 4 ? 1 : 4;  // TCPv4, TCPv6
    header.headerLength = static_cast<std::uint16_t>(headers);
    header.gsoSize = static_cast<std::uint16_t>(mtu_ - headers);
    header.checksumStart = static_cast<std::uint16_t>(view->transportOffset);
    header.checksumOffset = 16;
    const std::uint16_t partial =
        static_cast<std::uint16_t>(~checksumFold(pseudoHeaderSum(view->src, view->dst, kProtoTCP, tcpLength)));
    packet[view->transportOffset + 16] = static_cast<std::uint8_t>(partial >> 8);
    packet[view->transportOffset + 17] = static_cast<std::uint8_t>(partial);
    device_->Write(packet.first(view->size), &header);
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }

  void retarget(const asio::ip::address& dst) {
    if (dst.is_v4()) {
      const auto b = dst.to_v4().to_bytes();
      std::memcpy(&ip_2_ip4(&netif_.ip_addr)->addr, b.data(), 4);
    } else {
      const auto b = dst.to_v6().to_bytes();
      ip_addr_t* slot = &netif_.ip6_addr[0];
      IP_SET_TYPE_VAL(*slot, IPADDR_TYPE_V6);
      std::memcpy(ip_2_ip6(slot)->addr, b.data(), 16);
      ip6_addr_clear_zone(ip_2_ip6(slot));
      netif_.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    }
  }

  void ensureListener(std::uint16_t port) {
    if (listeners_.count(port)) return;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return;
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      tcp_close(pcb);
      return;
    }
    tcp_pcb* listening = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!listening) {
      tcp_close(pcb);
      return;
    }
    tcp_arg(listening, this);
    tcp_accept(listening, &LwipPath::accepted);
    listeners_.emplace(port, listening);
  }

  udp_pcb* ensureUdp(std::uint16_t port) {
    if (auto it = udpPcbs_.find(port); it != udpPcbs_.end()) return it->second;
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return nullptr;
    if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      udp_remove(pcb);
      return nullptr;
    }
    udp_recv(pcb, &LwipPath::udpReceived, this);
    udpPcbs_.emplace(port, pcb);
    return pcb;
  }

  static err_t accepted(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<LwipPath*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    ConnectionSlot slot = ConnectionBudget::Global().take("tun listener");
    if (!slot) {
      // The application sees a reset rather than a connection that never answers.
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    auto state = std::make_shared<TcpState>();
    state->slot = std::move(slot);
    state->strand = self->strand_;
    // The relay of a user-space connection runs on the stack's own thread: its reads and
    // writes meet lwIP without a thread hop.
    state->connExecutor = self->strand_;
    state->path = self;
    state->pcb = pcb;
    state->keep = state;
    tcp_arg(pcb, state.get());
    tcp_recv(pcb, &LwipPath::received);
    tcp_sent(pcb, &LwipPath::sent);
    tcp_err(pcb, &LwipPath::failed);
    tcp_nagle_disable(pcb);
    // Segments as large as the window allows; the system cuts them (see writeSegment).
    // A send buffer past the compiled 64 KiB keeps several of them in flight (the window
    // is scaled, the buffer count is 32 bits wide).
    if (self->segments_) {
      pcb->mss = 64000;
      pcb->snd_buf = 512 * 1024;
    }
    if (self->states_.size() > 1024 && (++self->sweeps_ & 255) == 0) {
      std::erase_if(self->states_, [](const std::weak_ptr<TcpState>& w) { return w.expired(); });
    }
    self->states_.push_back(state);
    const asio::ip::tcp::endpoint source(fromLwip(pcb->remote_ip), pcb->remote_port);
    const asio::ip::tcp::endpoint destination(fromLwip(pcb->local_ip), pcb->local_port);
    self->handler_.NewConnection(std::make_unique<LwipConn>(state), source, destination);
    return ERR_OK;
  }

  static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* state = static_cast<TcpState*>(arg);
    if (!state) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (!p) {
      state->eof = true;
      state->complete(state->reader, asio::error::eof, 0);
      if (state->sendShut) {
        // Both sides are done and the connection would wait out TIME_WAIT here, two
        // minutes on a list every segment is matched against. The peer has nothing left
        // to send: free it now (no reset is sent from TIME_WAIT).
        state->detach();
        tcp_abort(pcb);
        return ERR_ABRT;
      }
      return ERR_OK;
    }
    state->received.push_back(p);
    if (state->reader) {
      IoHandler h = std::move(state->reader);
      state->reader = nullptr;
      state->read(state->readBuffer, std::move(h));
    }
    return ERR_OK;
  }

  static err_t sent(void* arg, tcp_pcb*, u16_t) {
    if (auto* state = static_cast<TcpState*>(arg)) state->retryWrite();
    return ERR_OK;
  }

  static void failed(void* arg, err_t err) {
    auto* state = static_cast<TcpState*>(arg);
    if (!state) return;
    state->pcb = nullptr;  // lwIP has freed it
    state->fail(err == ERR_RST ? asio::error::connection_reset : asio::error::connection_aborted);
  }

  static void udpReceived(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<LwipPath*>(arg);
    std::vector<std::uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    const asio::ip::udp::endpoint source(fromLwip(*addr), port);
    const asio::ip::udp::endpoint destination(fromLwip(*ip_current_dest_addr()), pcb->local_port);
    self->handler_.NewPacket(
        std::make_unique<LwipPacket>(std::move(data), self->strand_, self->weak_from_this(), source, destination),
        source, destination);
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<Device> device_;
  Handler& handler_;
  bool tcp_;
  bool udp_;
  netif netif_{};
  bool added_ = false;
  std::uint32_t mtu_ = 1500;
  bool segments_ = false;  // lwIP builds segments larger than the MTU
  std::atomic<bool> shut_{false};
  std::atomic<int> queuedReplies_{0};
  std::vector<std::uint8_t> out_;
  std::unordered_map<std::uint16_t, tcp_pcb*> listeners_;
  std::unordered_map<std::uint16_t, udp_pcb*> udpPcbs_;
  std::vector<std::weak_ptr<TcpState>> states_;
  unsigned sweeps_ = 0;
};

void TcpState::close() {
  auto self = shared_from_this();
  if (pcb) {
    tcp_pcb* p = pcb;
    detach();
    if (tcp_close(p) != ERR_OK) tcp_abort(p);
  }
  for (auto* p : received) pbuf_free(p);
  received.clear();
  fail(asio::error::operation_aborted);
}

asio::awaitable<error_code> LwipPacket::WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) {
  auto path = path_.lock();
  if (!path) co_return asio::error::operation_aborted;
  const asio::ip::address fromIp = isValidIP(from.ip) ? from.ip : local_.address();
  const std::uint16_t fromPort = from.port ? from.port : local_.port();
  co_return path->sendDatagram(payload, fromIp, fromPort, source_);
}

}  // namespace

Result<std::shared_ptr<Path>> newLwipPath(asio::any_io_executor strand, std::shared_ptr<Device> device,
                                          Handler& handler, std::uint32_t mtu, bool tcp, bool udp) {
  if (lwipInUse.exchange(true)) return fail("the user-space stack is in use by another adapter");
  auto path = std::make_shared<LwipPath>(std::move(strand), std::move(device), handler, tcp, udp);
  if (auto r = path->init(mtu); !r) return std::unexpected(r.error());
  return std::shared_ptr<Path>(std::move(path));
}

}  // namespace velmora::engine::tun
