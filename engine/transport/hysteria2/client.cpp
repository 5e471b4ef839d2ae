#include "engine/transport/hysteria2/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <mutex>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/log.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/certificates.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/quic/client_tls.h"
#include "engine/transport/quic/connection.h"
#include "engine/transport/quic/h3.h"
#include "engine/transport/quic/quic_util.h"
#include "engine/transport/quic/threads.h"
#include "engine/transport/hysteria2/udp_batch.h"

namespace velmora::engine::hysteria2 {

namespace {

using asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

// The QUIC packet size we send. Fixed (no path MTU discovery) so the room for a datagram
// frame is known in advance; it fits every path that carries 1280-byte IPv6 packets.
constexpr std::size_t kQuicPacketSize = 1252;
// Towards a node on this machine the path is the loopback device (64 KiB MTU): larger
// packets cost the same per packet and carry thirteen times the data. Four of them fill
// one segmented send. Datagram frames stay within kQuicPacketSize all the same.
constexpr std::size_t kLoopbackPacketSize = 16000;
// Short header (1 + 20-byte connection id + 4-byte packet number), AEAD tag, DATAGRAM
// frame type and length.
constexpr std::size_t kDatagramOverhead = 1 + 20 + 4 + 16 + 1 + 2;
constexpr std::size_t kMaxStreamSendBuffer = 2 * 1024 * 1024;
constexpr std::size_t kSendChunk = 64 * 1024;
// Received stream data that waits for its reader is kept in chunks of this size.
constexpr std::size_t kReceiveChunk = 64 * 1024;
// Emptied receive chunks kept per stream for reuse: as many as a busy stream has out with
// its reader at once, so that they go round instead of being handed back to the system
// and faulted in again.
constexpr std::size_t kSpareChunks = 16;

// Received stream data waits in chunks whose bytes are written once, by the copy in
// (std::vector would clear them first).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Chunk = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Copies into a receive chunk past the cache: the chunk is read next on another core (the
// relay's), so pulling its lines in here first would only cost a round trip per line.
// Callers fence (streamedCopiesDone) before they publish what they wrote.
void copyStreamed(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 256) {
    const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
    std::memcpy(to, from, head);
    to += head, from += head, n -= head;
    for (; n >= 64; n -= 64, to += 64, from += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
  }
#endif
  std::memcpy(to, from, n);
}

void streamedCopiesDone() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Read stream data that makes a flush of its own worth it (see serveRead).
constexpr std::size_t kCreditFlush = 512 * 1024;
// Packets one flush writes before it lets other work run (and goes on afterwards).
constexpr std::size_t kFlushPackets = 64;
// Socket reads one wake-up takes at most before others get a turn.
constexpr int kReceiveBatch = 64;
// Runs of packets read back to back before the connection answers them.
constexpr int kRunsPerAnswer = 4;
// One socket read: a whole UDP datagram or a segmented run of them.
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kMaxQueuedDatagrams = 1024;
constexpr std::size_t kMaxUdpReceiveQueue = 512;
constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint64_t kStreamCancelled = 0x10c;  // H3_REQUEST_CANCELLED

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string normaliseFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

IoHandler take(std::optional<IoHandler>& slot) {
  IoHandler h(std::move(*slot));
  slot.reset();
  return h;
}

// Never completes inside the initiating call: the handler is posted to where it wants to
// run (the reader's or writer's own executor, so that its next step, such as writing the
// data on to a socket, runs beside the connection's work instead of holding it up).
template <class Handler>
void completeIo(Handler handler, const asio::any_io_executor& home, error_code ec, std::size_t n) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  // The handler's executor comes type-erased once more; where it is one of the usual
  // kinds, the handler is posted there at once.
  const auto ex = asio::get_associated_executor(handler, home);
  // Not asio::append: it hands the wrapped handler on as an lvalue, which an
  // any_completion_handler would wrap into itself without end.
  auto run = [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); };
  if (const auto* io = ex.template target<asio::any_io_executor>()) return asio::post(*io, std::move(run));
  if (const auto* io = ex.template target<asio::io_context::executor_type>()) return asio::post(*io, std::move(run));
  if (const auto* st = ex.template target<Strand>()) return asio::post(*st, std::move(run));
  // Any other kind takes no never-blocking request: posted home first, then dispatched.
  asio::post(home, [run = std::move(run), ex]() mutable { asio::dispatch(ex, std::move(run)); });
}

PacketAddr parsePacketAddr(std::string_view text) {
  PacketAddr out;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(text);
    return out;
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (err == std::errc() && ptr == port.data() + port.size() && value <= 65535) out.port = static_cast<std::uint16_t>(value);
  error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec)
    out.ip = ip;
  else
    out.host = std::string(host);
  return out;
}

Result<void> loadClientCertificate(gnutls_certificate_credentials_t cred, const std::string& cert,
                                   const std::string& key) {
  if (cert.empty() && key.empty()) return {};
  if (cert.empty() || key.empty()) return fail("client certificate needs both certificate and private-key");
  auto read = [](const std::string& value) -> Result<std::string> {
    if (value.find("-----BEGIN") != std::string::npos) return value;
    std::ifstream in(value, std::ios::binary);
    if (!in) return failf("read {}: cannot open", value);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto certPem = read(cert);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = read(key);
  if (!keyPem) return std::unexpected(keyPem.error());
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(certPem->data()), static_cast<unsigned>(certPem->size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(keyPem->data()), static_cast<unsigned>(keyPem->size())};
  int rv = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return failf("load client certificate: {}", gnutls_strerror(rv));
  return {};
}

using quic::addEngineTrust;
using quic::Credentials;

// ------------------------------------------------------------------------------------------

struct Stream {
  std::int64_t id = -1;
  bool detached = false;  // the Conn is gone; data that still arrives is discarded

  // Receive side.
  bool responseDone = false;
  std::vector<std::uint8_t> header;
  std::optional<Result<void>> response;
  std::deque<Chunk> rx;
  std::size_t rxFrontOffset = 0;
  std::size_t rxBytes = 0;
  bool rxFin = false;
  error_code rxError;

  // Send side. Chunks stay put until the peer acknowledges them: ngtcp2 keeps pointers
  // into them for retransmission.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t txBase = 0;  // stream offset of tx.front()[0]
  std::uint64_t txSent = 0;
  std::uint64_t txEnd = 0;
  bool finPending = false;
  bool finSent = false;
  bool writerParked = false;
  bool blocked = false;
  bool queued = false;
  error_code txError;

  // Optional rather than empty handlers: any_completion_handler's move assignment in this
  // Boost wraps the source into itself instead of moving it.
  std::optional<IoHandler> readHandler;
  asio::mutable_buffer readBuffer;
  std::size_t readFilled = 0;  // bytes already placed in readBuffer, handed over at the end of a packet run
  bool readReady = false;      // on the session's list of reads to complete
  bool localReader = false;    // the waiting reader runs on the connection's thread
  bool waitOnly = false;       // the waiting read only waits for queued data (see Session::readSome)
  std::uint64_t reads = 0;     // reads asked for so far

  // A reader on another thread takes queued data without a trip to the connection's
  // thread. This guards what it touches: rx, rxFrontOffset, rxBytes, spare, creditOwed,
  // readPending, offStrandReads.
  std::mutex rxMutex;
  std::vector<Chunk> spare;                      // emptied receive chunks, for reuse
  std::size_t creditOwed = 0;                    // read that way, not yet given back to the peer
  std::size_t creditThreshold = 0;               // owed credit that asks for a flush of its own
  bool readPending = false;                      // readHandler is set
  bool offStrandReads = true;                    // off once the session no longer collects the credit
  std::optional<IoHandler> writeHandler;
  asio::const_buffer writeBuffer;
  std::unique_ptr<asio::steady_timer> event;
};

// Copies queued received data out (rxMutex held); emptied chunks are kept for reuse,
// since freeing and allocating them anew would make the allocator hand pages back and
// fault them in again on every chunk.
std::size_t takeQueued(Stream& s, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want && !s.rx.empty()) {
    auto& front = s.rx.front();
    const std::size_t n = std::min(want - got, front.size() - s.rxFrontOffset);
    std::memcpy(out + got, front.data() + s.rxFrontOffset, n);
    got += n;
    s.rxFrontOffset += n;
    if (s.rxFrontOffset == front.size()) {
      if (front.capacity() == kReceiveChunk && s.spare.size() < kSpareChunks) {
        front.clear();
        s.spare.push_back(std::move(front));
      }
      s.rx.pop_front();
      s.rxFrontOffset = 0;
    }
  }
  s.rxBytes -= got;
  return got;
}

// The waiting read's handler, no longer pending.
IoHandler takeRead(Stream& s) {
  {
    std::lock_guard lock(s.rxMutex);
    s.readPending = false;
  }
  return take(s.readHandler);
}

struct UdpState {
  std::uint32_t id = 0;
  std::uint16_t nextPacketId = 1;
  Defragmenter defrag;
  std::deque<std::pair<std::vector<std::uint8_t>, PacketAddr>> queue;
  bool closed = false;
  error_code error;
  std::unique_ptr<asio::steady_timer> event;
};

struct UdpSocket {
  explicit UdpSocket(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  udp::endpoint remote;
};

class Session : public std::enable_shared_from_this<Session>, private quic::ConnectionHandles {
 public:
  enum class State { Idle, Connecting, Ready, Closed };

  Session(asio::io_context::executor_type loop, std::shared_ptr<const ClientOptions> options,
          std::shared_ptr<Credentials> cred)
      : quic::ConnectionHandles(this),
        loop_(loop),
        ex_(loop),
        options_(std::move(options)),
        cred_(std::move(cred)),
        timer_(ex_),
        hopTimer_(ex_),
        deadline_(ex_),
        stateEvent_(ex_),
        rateTimer_(ex_) {
    stateEvent_.expires_at(asio::steady_timer::time_point::max());
  }

  ~Session() { releaseHandles(); }

  State state() const { return state_; }
  // Readable from any thread: the connection has ended, the next dial opens a new one.
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  // The connection's thread, where all of its state lives.
  const asio::any_io_executor& executor() const { return ex_; }
  bool here() const { return loop_.running_in_this_thread(); }

  // Runs `f` on the connection's thread.
  template <class F>
  void runAtHome(F f) {
    asio::post(ex_, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  const Error& error() const { return error_; }
  const AuthInfo& auth() const { return auth_; }

  // Runs at home: resolves, opens the socket and starts the handshake.
  asio::awaitable<void> start() {
    auto self = shared_from_this();
    state_ = State::Connecting;
    deadline_.expires_after(options_->handshakeTimeout);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock(); s && s->state_ == State::Connecting) s->die(Error("handshake timeout"));
    });

    auto addresses = co_await resolve();
    if (state_ != State::Connecting) co_return;
    if (!addresses) co_return die(addresses.error());
    if (addresses->empty()) co_return die(Error("no address for " + options_->server));
    serverIp_ = addresses->front();

    udp::endpoint remote(serverIp_, pickPort(0, 0));
    auto sock = openSocket(remote);
    if (!sock) co_return die(sock.error());
    current_ = *sock;

    error_code ec;
    auto local = current_->socket.local_endpoint(ec);
    if (ec) co_return die(Error("udp socket: " + ec.message()));
    localAddr_.assign(local);
    remoteAddr_.assign(remote);

    if (auto r = createConnection(); !r) co_return die(r.error());
    receiveLoop(current_);
    flush();
    scheduleHop();
  }

  // Waits at home until the connection is ready or dead.
  asio::awaitable<Result<void>> waitReady() {
    while (state_ == State::Connecting || state_ == State::Idle) {
      error_code ec;
      co_await stateEvent_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return fail("operation cancelled");
    }
    if (state_ == State::Ready) co_return Result<void>{};
    co_return std::unexpected(error_);
  }

  // --- streams -------------------------------------------------------------------------

  asio::awaitable<Result<std::shared_ptr<Stream>>> openStream(const std::string& address) {
    std::int64_t id = -1;
    for (;;) {
      if (state_ != State::Ready) co_return std::unexpected(error_.message().empty() ? Error("connection closed") : error_);
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) break;
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return failf("open stream: {}", ngtcp2_strerror(rv));
      // The server has not granted more streams yet; wait for MAX_STREAMS.
      streamCredit_ = std::make_unique<asio::steady_timer>(ex_, options_->handshakeTimeout);
      error_code ec;
      co_await streamCredit_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return fail("open stream: no stream credit from the server");
    }
    auto stream = std::make_shared<Stream>();
    stream->id = id;
    stream->event = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    stream->creditThreshold = creditFlush();
    streams_[id] = stream;
    queueData(*stream, encodeTcpRequest(address, randomBetween(64, 512)));

    auto deadline = std::make_shared<asio::steady_timer>(ex_, options_->handshakeTimeout);
    deadline->async_wait([weak = std::weak_ptr<Stream>(stream)](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock(); s && !s->response) {
        s->response = fail("stream response timeout");
        s->event->cancel();
      }
    });
    while (!stream->response) {
      error_code ec;
      co_await stream->event->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        deadline->cancel();
        abortStream(*stream);
        co_return fail("operation cancelled");
      }
    }
    deadline->cancel();
    if (!*stream->response) {
      auto err = stream->response->error();
      abortStream(*stream);
      co_return std::unexpected(err);
    }
    co_return stream;
  }

  // `local`: the reader runs on this connection's thread. `waitOnly`: no buffer; the read
  // completes with 0 bytes once data is queued (which the reader then takes itself).
  void readSome(const std::shared_ptr<Stream>& s, asio::mutable_buffer buffer, IoHandler handler, bool local,
                bool waitOnly = false) {
    if (buffer.size() == 0 && !waitOnly) return completeIo(std::move(handler), ex_, {}, 0);
    if (s->readHandler) return completeIo(std::move(handler), ex_, asio::error::in_progress, 0);
    s->readHandler.emplace(std::move(handler));
    s->readBuffer = waitOnly ? asio::mutable_buffer() : buffer;
    s->waitOnly = waitOnly;
    s->localReader = local;
    ++s->reads;
    {
      std::lock_guard lock(s->rxMutex);
      s->readPending = true;
    }
    auto slot = asio::get_associated_cancellation_slot(*s->readHandler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Stream>(s), self = weak_from_this(), ex = ex_](asio::cancellation_type) {
        asio::post(ex, [weak, self] {
          auto st = weak.lock();
          auto session = self.lock();
          if (!st || !session || !st->readHandler) return;
          // Bytes already in the caller's buffer are delivered, not dropped.
          const std::size_t n = std::exchange(st->readFilled, 0);
          completeIo(takeRead(*st), session->ex_, n ? error_code{} : error_code(asio::error::operation_aborted), n);
        });
      });
    }
    serveRead(*s);
  }

  void writeSome(const std::shared_ptr<Stream>& s, asio::const_buffer buffer, IoHandler handler) {
    if (buffer.size() == 0) return completeIo(std::move(handler), ex_, {}, 0);
    if (s->writeHandler) return completeIo(std::move(handler), ex_, asio::error::in_progress, 0);
    s->writeHandler.emplace(std::move(handler));
    s->writeBuffer = buffer;
    auto slot = asio::get_associated_cancellation_slot(*s->writeHandler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Stream>(s), self = weak_from_this(), ex = ex_](asio::cancellation_type) {
        asio::post(ex, [weak, self] {
          auto st = weak.lock();
          auto session = self.lock();
          if (st && session && st->writeHandler)
            completeIo(take(st->writeHandler), session->ex_, asio::error::operation_aborted, 0);
        });
      });
    }
    serveWrite(*s);
  }

  void shutdownWrite(Stream& s) {
    if (s.finPending || s.txError) return;
    s.finPending = true;
    if (state_ == State::Ready) enqueue(s);
    scheduleFlush();
  }

  void closeStream(Stream& s) {
    if (s.detached) return;
    s.detached = true;
    s.readFilled = 0;
    if (s.readHandler) completeIo(takeRead(s), ex_, asio::error::operation_aborted, 0);
    if (s.writeHandler) completeIo(take(s.writeHandler), ex_, asio::error::operation_aborted, 0);
    // Data already received but unread still holds flow-control credit.
    std::size_t unread = 0;
    {
      std::lock_guard lock(s.rxMutex);
      unread = s.rxBytes + std::exchange(s.creditOwed, 0);
      s.rx.clear();
      s.rxBytes = 0;
    }
    giveCredit(s.id, unread);
    if (state_ != State::Ready) return;
    if (s.finPending && s.rxFin) return;  // both directions ended cleanly; let the tail drain
    if (s.finPending) {
      ngtcp2_conn_shutdown_stream_read(conn_, s.id, kStreamCancelled);
    } else {
      abortStream(s);
    }
    scheduleFlush();
  }

  // --- UDP -----------------------------------------------------------------------------

  Result<std::shared_ptr<UdpState>> openUdp() {
    if (state_ != State::Ready) return std::unexpected(error_);
    if (!auth_.udpEnabled) return fail("UDP not enabled on the server");
    auto u = std::make_shared<UdpState>();
    do {
      quic::randomBytes(reinterpret_cast<std::uint8_t*>(&u->id), sizeof u->id);
    } while (udp_.contains(u->id));
    u->event = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    udp_[u->id] = u;
    return u;
  }

  void closeUdp(UdpState& u) {
    if (u.closed) return;
    u.closed = true;
    u.error = asio::error::operation_aborted;
    u.event->cancel();
    udp_.erase(u.id);
  }

  std::size_t maxDatagramPayload() const {
    std::size_t room = kQuicPacketSize - (options_->salamanderPassword ? Salamander::kSaltSize : 0) - kDatagramOverhead;
    room = std::min(room, options_->udpMtu);
    if (conn_) {
      const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      room = std::min(room, path > kDatagramOverhead ? path - kDatagramOverhead : 0);
      const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      if (remote && remote->max_datagram_frame_size > 3)
        room = std::min<std::size_t>(room, remote->max_datagram_frame_size - 3);
    }
    return room;
  }

  error_code sendUdp(UdpState& u, std::span<const std::uint8_t> payload, const PacketAddr& to) {
    if (u.closed) return u.error ? u.error : asio::error::operation_aborted;
    if (state_ != State::Ready) return asio::error::connection_aborted;
    UdpMessage m;
    m.sessionId = u.id;
    m.address = joinHostPort(to.host.empty() ? to.ip.to_string() : to.host, to.port);
    m.payload.assign(payload.begin(), payload.end());
    if (udpHeaderSize(m.address) + m.payload.size() > maxDatagramPayload()) m.packetId = u.nextPacketId++;
    auto fragments = fragmentUdpMessage(m, maxDatagramPayload());
    if (!fragments) return asio::error::message_size;
    // Datagrams are unreliable: a full queue drops like a full socket buffer would.
    if (datagrams_.size() + fragments->size() > kMaxQueuedDatagrams) return {};
    for (auto& f : *fragments) datagrams_.push_back(std::move(f));
    scheduleFlush();
    return {};
  }

  void close(Error reason) { die(std::move(reason), true); }

  bool pinMatches(const gnutls_datum_t& cert) const {
    std::array<std::uint8_t, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cert.data, cert.size, digest.data()) < 0) return false;
    return hexEncode(digest.data(), digest.size()) == normaliseFingerprint(options_->fingerprint);
  }

 private:
  // --- set-up --------------------------------------------------------------------------

  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve() {
    error_code ec;
    auto literal = asio::ip::make_address(options_->server, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    if (options_->resolve) co_return co_await options_->resolve(options_->server);
    udp::resolver resolver(ex_);
    auto results = co_await resolver.async_resolve(options_->server, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failf("resolve {}: {}", options_->server, ec.message());
    std::vector<asio::ip::address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
  }

  // A random port of the ranges, avoiding the ports of the current and the previous
  // socket while there are others, so that hops spread over the range.
  std::uint16_t pickPort(std::uint16_t avoid1, std::uint16_t avoid2) {
    if (options_->hopPorts.empty()) return options_->port;
    std::uint64_t total = 0;
    for (const auto& r : options_->hopPorts) total += r.last - r.first + 1u;
    auto nth = [&](std::uint64_t pick) -> std::uint16_t {
      for (const auto& r : options_->hopPorts) {
        const std::uint64_t n = r.last - r.first + 1u;
        if (pick < n) return static_cast<std::uint16_t>(r.first + pick);
        pick -= n;
      }
      return options_->hopPorts.front().first;
    };
    std::uint16_t port = nth(randomBetween(0, total - 1));
    for (int attempt = 0; attempt < 16 && total > 2 && (port == avoid1 || port == avoid2); ++attempt)
      port = nth(randomBetween(0, total - 1));
    for (int attempt = 0; attempt < 16 && total == 2 && port == avoid1; ++attempt) port = nth(randomBetween(0, total - 1));
    return port;
  }

  Result<std::shared_ptr<UdpSocket>> openSocket(const udp::endpoint& remote) {
    udp::socket socket(ex_);
    if (options_->openSocket) {
      auto s = options_->openSocket(ex_, remote);
      if (!s) return std::unexpected(s.error());
      socket = std::move(*s);
    } else {
      error_code ec;
      socket.open(remote.protocol(), ec);
      if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
      if (ec) return failf("udp socket: {}", ec.message());
      // Beside a TUN adapter the QUIC packets leave by the default interface.
      if (auto bound = dialer::BindToDefaultInterface(socket.native_handle(), remote.address().is_v6()); !bound)
        return failf("udp socket: {}", bound.error().message());
    }
    error_code ec;
    if (!socket.is_open()) return fail("udp socket: not open");
    socket.non_blocking(true, ec);
    enableReceiveOffload(socket);
    socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    auto out = std::make_shared<UdpSocket>(std::move(socket));
    out->remote = remote;
    return out;
  }

  Result<void> createConnection() {
    ngtcp2_callbacks cb{};
    quic::setClientCallbacks(cb);
    cb.handshake_completed = [](ngtcp2_conn*, void* user) { return static_cast<Session*>(user)->onHandshake(); };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                             std::size_t len, void* user, void*) {
      return static_cast<Session*>(user)->onStreamData(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                     void*) { return static_cast<Session*>(user)->onAcked(id, offset, len); };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* user, void*) {
      return static_cast<Session*>(user)->onStreamClose(id, code);
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
      return static_cast<Session*>(user)->onStreamReset(id);
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      return static_cast<Session*>(user)->onStopSending(id);
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      return static_cast<Session*>(user)->onExtendStreamData(id);
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
      auto* s = static_cast<Session*>(user);
      if (s->streamCredit_) s->streamCredit_->cancel();
      return 0;
    };
    cb.ack_datagram = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<Session*>(user)->rateAckedPackets_ += 1;
      return 0;
    };
    cb.lost_datagram = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<Session*>(user)->rateLostPackets_ += 1;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
      static_cast<Session*>(user)->onDatagram({data, len});
      return 0;
    };

    auto start = quic::clientStart();
    auto& [dcid, scid, settings, params] = start;
    packetSize_ = serverIp_.is_loopback() ? kLoopbackPacketSize : kQuicPacketSize;
    settings.max_tx_udp_payload_size = packetSize_ - (options_->salamanderPassword ? Salamander::kSaltSize : 0);
    settings.no_pmtud = 1;
    // Full-size packets from the start (not 1200 bytes), so a 1197-byte datagram fits.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.max_window = std::max(options_->maxConnectionReceiveWindow, options_->initialConnectionReceiveWindow);
    settings.max_stream_window = std::max(options_->maxStreamReceiveWindow, options_->initialStreamReceiveWindow);
    settings.handshake_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_->handshakeTimeout).count());
    // With `up` set the sender may run at a fixed rate, and BBR, which reacts to the
    // delivery rate rather than to loss, is the nearest of the library's controllers to
    // that; otherwise the library's default, CUBIC.
    settings.cc_algo = options_->upBytesPerSecond > 0 ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;

    params.initial_max_stream_data_bidi_local = options_->initialStreamReceiveWindow;
    params.initial_max_stream_data_bidi_remote = options_->initialStreamReceiveWindow;
    params.initial_max_stream_data_uni = options_->initialStreamReceiveWindow;
    params.initial_max_data = options_->initialConnectionReceiveWindow;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(options_->idleTimeout).count());
    params.max_datagram_frame_size = 65535;

    ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return failf("quic: {}", ngtcp2_strerror(rv));
    if (options_->keepAlive.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(
          conn_, static_cast<ngtcp2_duration>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(options_->keepAlive).count()));

    if (auto r = quic::initClientSession(tls_, &ref_, cred_->cred); !r) return r;
    std::vector<gnutls_datum_t> alpn;
    for (const auto& p : options_->alpn)
      alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if (!alpn.empty()) gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), 0);
    const std::string& sni = options_->serverName.empty() ? options_->server : options_->serverName;
    error_code ec;
    (void)asio::ip::make_address(sni, ec);
    if (ec) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, sni.data(), sni.size());
    if (!options_->skipCertVerify && options_->fingerprint.empty()) {
      verifyName_ = options_->verifyName.empty() ? sni : options_->verifyName;
      gnutls_session_set_verify_cert(tls_, verifyName_.c_str(), 0);
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return {};
  }

  // --- HTTP/3 authentication -----------------------------------------------------------

  int onHandshake() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
    cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      static_cast<Session*>(user)->onHeader(id, {reinterpret_cast<const char*>(n.base), n.len},
                                            {reinterpret_cast<const char*>(v.base), v.len});
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, std::int64_t id, int, void* user, void*) {
      static_cast<Session*>(user)->onAuthResponse(id);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t len, void* user, void*) {
      static_cast<Session*>(user)->giveCredit(id, len);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t len, void* user, void*) {
      static_cast<Session*>(user)->giveCredit(id, len);
      return 0;
    };
    std::array<std::int64_t, 3> streams;
    if (!quic::startH3Client(h3_, conn_, cb, this, streams)) return NGTCP2_ERR_CALLBACK_FAILURE;
    h3Streams_ = streams;
    if (ngtcp2_conn_open_bidi_stream(conn_, &authStream_, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;

    const std::string rx = std::to_string(options_->downBytesPerSecond);
    const std::string padding = randomPadding(64, 512);
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    authHeaders_ = {options_->password, rx, padding};
    const nghttp3_nv headers[] = {
        nv(":method", "POST"),        nv(":scheme", "https"),
        nv(":authority", kAuthHost),  nv(":path", kAuthPath),
        nv("hysteria-auth", authHeaders_[0]), nv("hysteria-cc-rx", authHeaders_[1]),
        nv("hysteria-padding", authHeaders_[2]),
    };
    if (nghttp3_conn_submit_request(h3_, authStream_, headers, std::size(headers), nullptr, nullptr) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  void onHeader(std::int64_t id, std::string_view name, std::string_view value) {
    if (id != authStream_) return;
    const std::string n = lower(name);
    if (n == ":status") {
      std::from_chars(value.data(), value.data() + value.size(), authStatus_);
    } else if (n == "hysteria-udp") {
      auth_.udpEnabled = lower(value) == "true";
    } else if (n == "hysteria-cc-rx") {
      if (lower(value) == "auto") {
        auth_.rxAuto = true;
      } else {
        std::uint64_t v = 0;
        auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (e == std::errc() && p == value.data() + value.size()) auth_.serverRx = v;
      }
    }
  }

  void onAuthResponse(std::int64_t id) {
    if (id != authStream_ || state_ != State::Connecting) return;
    if (authStatus_ != kAuthOkStatus) {
      // A refused password looks like any web response; the protocol says to leave.
      asio::post(ex_, [self = shared_from_this(), status = authStatus_] {
        self->die(Error(fmt::format("authentication failed, status code: {}", status)), true);
      });
      return;
    }
    const std::uint64_t up = options_->upBytesPerSecond;
    if (up > 0 && !auth_.rxAuto) auth_.sendRate = auth_.serverRx > 0 ? std::min(up, auth_.serverRx) : up;
    sendRate_ = auth_.sendRate;
    if (sendRate_ > 0) sampleDelivery();
    state_ = State::Ready;
    deadline_.cancel();
    stateEvent_.cancel();
    log::debug("hysteria2 connected", {{"server", options_->server}, {"udp", auth_.udpEnabled},
                                        {"send-rate", auth_.sendRate}});
  }

  // --- ngtcp2 callbacks ----------------------------------------------------------------

  bool isH3Stream(std::int64_t id) const {
    if (id == authStream_) return true;
    return (id & 0x3) == 0x3;  // server-initiated unidirectional: control and QPACK streams
  }

  void giveCredit(std::int64_t id, std::size_t n) {
    if (!conn_ || n == 0 || state_ == State::Closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (isH3Stream(id)) {
      if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
      auto n = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
      if (n < 0) {
        log::debug("hysteria2 http3 error", {{"error", nghttp3_strerror(static_cast<int>(n))}});
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      giveCredit(id, static_cast<std::size_t>(n));
      return 0;
    }
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->detached) {
      giveCredit(id, len);
      return 0;
    }
    Stream& s = *it->second;
    std::span<const std::uint8_t> in(data, len);
    if (!s.responseDone) {
      s.header.insert(s.header.end(), in.begin(), in.end());
      auto parsed = parseTcpResponse(s.header);
      if (!parsed) {
        s.response = failf("hysteria2: bad stream response: {}", parsed.error().message());
        s.event->cancel();
        abortStream(s);
        return 0;
      }
      if (!*parsed) {
        if (s.header.size() > 16 * 1024) {
          s.response = fail("hysteria2: stream response too long");
          s.event->cancel();
          abortStream(s);
          return 0;
        }
        if (fin) {
          s.response = fail("hysteria2: stream closed before its response");
          s.event->cancel();
        }
        giveCredit(id, len);
        return 0;
      }
      const std::size_t headerLen = (*parsed)->consumed;
      s.responseDone = true;
      if (!(*parsed)->ok) {
        s.response = failf("hysteria2: remote error: {}", (*parsed)->message);
        s.event->cancel();
        giveCredit(id, len);
        return 0;
      }
      s.response = Result<void>{};
      s.event->cancel();
      std::vector<std::uint8_t> rest(s.header.begin() + static_cast<std::ptrdiff_t>(headerLen), s.header.end());
      const std::size_t before = s.header.size() - len;  // bytes of earlier calls, already credited
      giveCredit(id, headerLen > before ? headerLen - before : 0);
      s.header.clear();
      s.header.shrink_to_fit();
      if (!rest.empty()) deliver(s, rest);
    } else if (len > 0) {
      deliver(s, in);
    }
    if (fin) s.rxFin = true;
    // With one stream busy, its reader counts as full once the next socket read (up to a
    // whole segmented run) might not fit; with several, only once another packet would
    // not: each read then carries most of a buffer, not a packet or two.
    if (runStream_ != id) {
      sharedRun_ = runStream_ != -1;
      runStream_ = id;
    }
    const std::size_t fullRoom = sharedRun_ ? packetSize_ : kReceiveBuffer;
    if (s.readHandler && s.localReader && s.readBuffer.size() - s.readFilled < fullRoom) fullReader_ = it->second;
    markReadable(it->second);
    return 0;
  }

  // Received stream data: straight into the buffer of a waiting reader while it has room
  // and nothing older is queued, the rest into the stream's queue.
  void deliver(Stream& s, std::span<const std::uint8_t> data) {
    std::lock_guard lock(s.rxMutex);
    if (s.readHandler && s.rx.empty() && s.readFilled < s.readBuffer.size()) {
      const std::size_t n = std::min(data.size(), s.readBuffer.size() - s.readFilled);
      std::memcpy(static_cast<std::uint8_t*>(s.readBuffer.data()) + s.readFilled, data.data(), n);
      s.readFilled += n;
      giveCredit(s.id, n);
      data = data.subspan(n);
    }
    s.rxBytes += data.size();
    while (!data.empty()) {
      if (s.rx.empty() || s.rx.back().size() == s.rx.back().capacity()) s.rx.push_back(newChunk(s, data.size()));
      auto& chunk = s.rx.back();
      const std::size_t at = chunk.size();
      const std::size_t n = std::min(chunk.capacity() - at, data.size());
      chunk.resize(at + n);
      copyStreamed(chunk.data() + at, data.data(), n);
      data = data.subspan(n);
    }
    streamedCopiesDone();
  }

  // An eighth of the smaller receive window, within [16 KiB, kCreditFlush]: the library
  // announces credit once half a window is read, so it is never held up for long.
  std::size_t creditFlush() const {
    const std::uint64_t window = std::min(options_->initialStreamReceiveWindow, options_->initialConnectionReceiveWindow);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(window / 8, 16 * 1024, kCreditFlush));
  }

  // A receive chunk (rxMutex held), reused where the stream has one.
  static Chunk newChunk(Stream& s, std::size_t atLeast) {
    Chunk chunk;
    if (!s.spare.empty() && atLeast <= kReceiveChunk) {
      chunk = std::move(s.spare.back());
      s.spare.pop_back();
      return chunk;
    }
    chunk.reserve(std::max(kReceiveChunk, atLeast));
    return chunk;
  }

  // Credit owed for data taken by readers on other threads: collected before each flush.
  void collectCredit() {
    if (!creditWaiting_.exchange(false)) return;
    for (auto& [id, s] : streams_) {
      std::size_t owed = 0;
      {
        std::lock_guard lock(s->rxMutex);
        owed = std::exchange(s->creditOwed, 0);
      }
      giveCredit(id, owed);
    }
  }

 public:
  // At home, for data of a closed stream taken on another thread: its credit.
  void creditConnection(std::int64_t id, std::size_t n) {
    giveCredit(id, n);
    creditSinceFlush_ += n;
    if (creditSinceFlush_ >= creditFlush()) scheduleFlush();
  }

  // From a reader on another thread that took queued data.
  void noteCredit(bool flushNow) {
    creditWaiting_.store(true);
    if (!flushNow || creditFlushPosted_.exchange(true)) return;
    runAtHome([self = shared_from_this()] {
      self->creditFlushPosted_.store(false);
      self->flush();
    });
  }

 private:

  // Reads complete once per run of packets, with everything that run brought.
  void markReadable(const std::shared_ptr<Stream>& s) {
    if (s->readReady || !s->readHandler) return;
    s->readReady = true;
    readable_.push_back(s);
  }

  void completeReads() {
    if (readable_.empty()) return;
    auto ready = std::move(readable_);
    readable_.clear();
    for (auto& s : ready) {
      s->readReady = false;
      serveRead(*s);
    }
  }

  int onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    if (h3_ && (id == authStream_ || std::find(h3Streams_.begin(), h3Streams_.end(), id) != h3Streams_.end())) {
      return nghttp3_conn_add_ack_offset(h3_, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& s = *it->second;
    rateAckedBytes_ += len;
    const std::uint64_t acked = offset + len;
    while (!s.tx.empty() && s.txBase + s.tx.front().size() <= acked) {
      s.txBase += s.tx.front().size();
      s.tx.pop_front();
    }
    serveWrite(s);
    return 0;
  }

  int onStreamClose(std::int64_t id, std::uint64_t) {
    if (h3_ && isH3Stream(id)) nghttp3_conn_close_stream(h3_, id, 0);
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto s = it->second;
    streams_.erase(it);
    // The session stops collecting this stream's credit: what is owed goes now (the
    // connection's window counts it), and later reads give theirs at home.
    std::size_t owed = 0;
    {
      std::lock_guard lock(s->rxMutex);
      owed = std::exchange(s->creditOwed, 0);
      s->offStrandReads = false;
    }
    giveCredit(id, owed);
    if (!s->rxFin && !s->rxError) s->rxError = asio::error::connection_reset;
    if (!s->finSent && !s->txError) s->txError = asio::error::connection_reset;
    if (!s->response) {
      s->response = fail("hysteria2: stream closed by the server");
      s->event->cancel();
    }
    s->tx.clear();
    serveRead(*s);
    serveWrite(*s);
    return 0;
  }

  int onStreamReset(std::int64_t id) {
    if (h3_ && isH3Stream(id)) return 0;
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& s = *it->second;
    if (!s.rxFin) s.rxError = asio::error::connection_reset;
    if (!s.response) {
      s.response = fail("hysteria2: stream reset by the server");
      s.event->cancel();
    }
    serveRead(s);
    return 0;
  }

  int onStopSending(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& s = *it->second;
    s.txError = asio::error::broken_pipe;
    ngtcp2_conn_shutdown_stream_write(conn_, id, kStreamCancelled);
    serveWrite(s);
    return 0;
  }

  int onExtendStreamData(std::int64_t id) {
    if (h3_ && (id == authStream_ || std::find(h3Streams_.begin(), h3Streams_.end(), id) != h3Streams_.end())) {
      nghttp3_conn_unblock_stream(h3_, id);
      return 0;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    it->second->blocked = false;
    enqueue(*it->second);
    return 0;
  }

  void onDatagram(std::span<const std::uint8_t> data) {
    auto m = parseUdpMessage(data);
    if (!m) return;  // malformed datagrams are dropped, as a UDP socket would
    auto it = udp_.find(m->sessionId);
    if (it == udp_.end()) return;
    UdpState& u = *it->second;
    auto whole = u.defrag.feed(std::move(*m));
    if (!whole) return;
    if (u.queue.size() >= kMaxUdpReceiveQueue) return;
    u.queue.emplace_back(std::move(whole->payload), parsePacketAddr(whole->address));
    u.event->cancel();
  }

  // --- stream helpers ------------------------------------------------------------------

  void queueData(Stream& s, std::span<const std::uint8_t> data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
        s.tx.emplace_back();
        s.tx.back().reserve(std::max(kSendChunk, data.size() - pos));
      }
      auto& chunk = s.tx.back();
      const std::size_t n = std::min(chunk.capacity() - chunk.size(), data.size() - pos);
      chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
    s.txEnd += data.size();
    enqueue(s);
    scheduleFlush();
  }

  void enqueue(Stream& s) {
    if (s.queued || s.blocked || s.txError) return;
    if (s.txSent == s.txEnd && (!s.finPending || s.finSent)) return;
    s.queued = true;
    sendQueue_.push_back(s.id);
  }

  void serveRead(Stream& s) {
    if (!s.readHandler) return;
    if (s.waitOnly) {
      bool queued = false;
      {
        std::lock_guard lock(s.rxMutex);
        queued = s.rxBytes > 0;
      }
      if (queued) return completeIo(takeRead(s), ex_, {}, 0);
      if (s.rxFin) return completeIo(takeRead(s), ex_, asio::error::eof, 0);
      if (s.rxError) return completeIo(takeRead(s), ex_, s.rxError, 0);
      return;
    }
    std::size_t got = 0, already = 0;
    {
      std::lock_guard lock(s.rxMutex);
      already = std::exchange(s.readFilled, 0);
      got = already;
      if (s.rxBytes > 0)
        got += takeQueued(s, static_cast<std::uint8_t*>(s.readBuffer.data()) + already, s.readBuffer.size() - already);
    }
    if (got > 0) {
      giveCredit(s.id, got - already);
      // The new credit rides along with the next acknowledgement while data flows; a
      // flush of its own only once a good part of a window has been read, so that a
      // sender waiting for credit hears of it.
      creditSinceFlush_ += got;
      if (creditSinceFlush_ >= creditFlush()) scheduleFlush();
      return completeIo(takeRead(s), ex_, {}, got);
    }
    if (s.rxFin) return completeIo(takeRead(s), ex_, asio::error::eof, 0);
    if (s.rxError) return completeIo(takeRead(s), ex_, s.rxError, 0);
  }

  void serveWrite(Stream& s) {
    if (!s.writeHandler) return;
    if (s.txError) return completeIo(take(s.writeHandler), ex_, s.txError, 0);
    if (s.finPending) return completeIo(take(s.writeHandler), ex_, asio::error::broken_pipe, 0);
    const std::uint64_t buffered = s.txEnd - s.txBase;
    // A writer that had to wait resumes once half the buffer is free, not on every
    // acknowledgement: otherwise each ack wakes it for a few hundred bytes.
    if (buffered >= (s.writerParked ? kMaxStreamSendBuffer / 2 : kMaxStreamSendBuffer)) {
      s.writerParked = true;
      return;
    }
    s.writerParked = false;
    const std::size_t n = std::min<std::size_t>(s.writeBuffer.size(), kMaxStreamSendBuffer - buffered);
    queueData(s, {static_cast<const std::uint8_t*>(s.writeBuffer.data()), n});
    completeIo(take(s.writeHandler), ex_, {}, n);
  }

  void abortStream(Stream& s) {
    s.detached = true;
    s.tx.clear();
    s.txError = asio::error::operation_aborted;
    if (conn_ && state_ == State::Ready) ngtcp2_conn_shutdown_stream(conn_, s.id, kStreamCancelled);
    scheduleFlush();
  }

  // Collects the unsent part of a stream's buffer as vectors for ngtcp2.
  std::size_t pendingVecs(Stream& s, ngtcp2_vec* vec, std::size_t max, std::size_t& total) {
    std::size_t n = 0;
    total = 0;
    std::uint64_t pos = s.txBase;
    for (auto& chunk : s.tx) {
      if (n == max) break;
      const std::uint64_t end = pos + chunk.size();
      if (end > s.txSent) {
        const std::size_t skip = static_cast<std::size_t>(s.txSent > pos ? s.txSent - pos : 0);
        vec[n].base = chunk.data() + skip;
        vec[n].len = chunk.size() - skip;
        total += vec[n].len;
        ++n;
      }
      pos = end;
    }
    return n;
  }

  // --- packets -------------------------------------------------------------------------

  void receiveLoop(std::shared_ptr<UdpSocket> sock) {
    asio::co_spawn(ex_, receive(std::move(sock)), asio::detached);
  }

  asio::awaitable<void> receive(std::shared_ptr<UdpSocket> sock) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    udp::endpoint from;
    bool readOn = false;  // the socket may hold more than was taken: read on without waiting
    int unanswered = 0;   // runs read on without a flush
    while (state_ != State::Closed && sock->socket.is_open()) {
      error_code ec;
      if (!std::exchange(readOn, false)) {
        co_await sock->socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || state_ == State::Closed) co_return;
      }
      // Take what the socket holds in one go (until a waiting reader on this thread has a
      // full buffer), then answer once: acknowledgements coalesce and the reactor is
      // entered once per batch rather than per packet.
      int batch = 0;
      runStream_ = -1;
      sharedRun_ = false;
      for (; batch < kReceiveBatch && state_ != State::Closed && !fullReader_; ++batch) {
        const auto run = receiveRun(sock->socket, buffer, from, ec);
        if (ec) break;  // empty, or an ICMP error (QUIC's timers decide about those)
        // Only the node answers; anything else on this socket is noise.
        if (from.address() != serverIp_ || run.segment == 0) continue;
        for (std::size_t pos = 0; pos < run.bytes && state_ != State::Closed; pos += run.segment)
          if (!readPacket({buffer.data() + pos, std::min(run.segment, run.bytes - pos)})) co_return;
      }
      readOn = batch == kReceiveBatch || fullReader_;
      completeReads();
      // Reading on at once, the answer (acknowledgements, credit) may wait for a few more
      // runs: fewer packets to send and for the server to take in.
      if (!readOn || ++unanswered >= kRunsPerAnswer) {
        unanswered = 0;
        flush();
      }
      if (auto full = std::exchange(fullReader_, nullptr)) {
        // A reader on this thread got a full buffer. It writes that out and asks for more
        // in handlers queued behind this one; reading on only after them lets the next
        // packets go straight into its buffer rather than through the stream's queue.
        const std::uint64_t reads = full->reads;
        for (int turn = 0; turn < 3 && full->reads == reads && state_ != State::Closed; ++turn) {
          co_await asio::post(ex_, asio::use_awaitable);
        }
      }
    }
  }

  // False when the connection ended.
  bool readPacket(std::span<std::uint8_t> pkt) {
    if (options_->salamanderPassword) {
      pkt = salamander().deobfuscateInPlace(pkt);
      if (pkt.empty()) return true;
    }
    ngtcp2_path path{localAddr_.addr(), remoteAddr_.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), quic::now());
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      die(remoteCloseError(), false);
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      die(Error("quic: connection dropped"), false);
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      const char* alert =
          gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
      die(Error(fmt::format("tls handshake failed: {}", alert ? alert : "alert")), true);
    } else {
      die(Error(fmt::format("quic: {}", ngtcp2_strerror(rv))), true);
    }
    return false;
  }

  Error remoteCloseError() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (state_ == State::Connecting && ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (ccerr.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR)
      return Error(fmt::format("tls handshake failed: alert {}", ccerr.error_code & 0xff));
    return Error(fmt::format("connection closed by the server (code {:#x}{}{})", ccerr.error_code,
                             reason.empty() ? "" : ": ", reason));
  }

  const Salamander& salamander() {
    if (!salamander_) salamander_.emplace(*options_->salamanderPassword);
    return *salamander_;
  }

  // Adds a packet to the outgoing batch. False when the socket is full: the batch waits
  // for room and this packet is lost (QUIC resends what mattered in it).
  bool sendPacket(std::span<const std::uint8_t> pkt) {
    std::span<const std::uint8_t> out = pkt;
    if (options_->salamanderPassword) {
      salamander().obfuscate(pkt, obfuscated_);
      out = obfuscated_;
    }
    if (!current_) return true;
    if (batch_.add(out)) return true;
    if (!sendBatch()) return false;
    return batch_.add(out);
  }

  // Room in the outgoing batch for one packet of the path's size, salt included; empty
  // while the socket is full.
  std::span<std::uint8_t> packetRoom(std::size_t size) {
    if (!current_) return {};
    auto room = batch_.reserve(size);
    if (!room.empty()) return room;
    if (!sendBatch()) return {};
    return batch_.reserve(size);
  }

  bool sendBatch() {
    if (batch_.empty() || !current_) return true;
    if (batch_.send(current_->socket, current_->remote) != asio::error::would_block) return true;
    sendBlocked_ = true;
    current_->socket.async_wait(udp::socket::wait_write, [self = shared_from_this(), sock = current_](error_code e) {
      self->sendBlocked_ = false;
      if (e || self->state_ == State::Closed) return;
      if (self->batch_.send(sock->socket, sock->remote) == asio::error::would_block) self->batch_.clear();
      self->flush();
    });
    return false;
  }

  void scheduleFlush() {
    if (flushScheduled_ || state_ == State::Closed) return;
    flushScheduled_ = true;
    runAtHome([self = shared_from_this()] {
      self->flushScheduled_ = false;
      self->flush();
    });
  }

  // Fixed-rate sending: a token bucket at the negotiated rate. The library's congestion
  // window still bounds what is in flight.
  // The most the bucket holds: 5 ms at the rate, at least a few packets.
  double rateBurst() const {
    const double rate = static_cast<double>(sendRate_) / ackRate_;
    return std::max(rate * 0.005, static_cast<double>(std::max(kQuicPacketSize * 16, packetSize_ * 2)));
  }

  bool rateAllows(std::size_t bytes, ngtcp2_tstamp ts) {
    if (sendRate_ == 0) return true;
    if (rateTs_ == 0) {
      rateTs_ = ts;
      rateTokens_ = static_cast<double>(kQuicPacketSize) * 16;
    }
    const double rate = static_cast<double>(sendRate_) / ackRate_;
    rateTokens_ = std::min(rateBurst(), rateTokens_ + rate * static_cast<double>(ts - rateTs_) / 1e9);
    rateTs_ = ts;
    return rateTokens_ >= static_cast<double>(bytes);
  }

  void flush() {
    completeReads();
    if (!conn_ || state_ == State::Closed || sendBlocked_) return;
    collectCredit();
    creditSinceFlush_ = 0;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    const ngtcp2_tstamp ts = quic::now();
    const std::size_t maxPacket = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // The library paces only the fixed-rate sender (its own controller otherwise sends
    // as acknowledgements allow); a paced flush writes one send quantum.
    const bool paced = sendRate_ > 0;
    const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), maxPacket);
    const std::size_t maxPackets =
        paced ? std::max<std::size_t>(1, std::min<std::size_t>(quantum / maxPacket, kFlushPackets)) : kFlushPackets;
    const std::size_t salt = options_->salamanderPassword ? Salamander::kSaltSize : 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    bool rateLimited = false;
    std::size_t packets = 0;

    while (packets < maxPackets) {
      // Packets are written where they are sent from: the batch (behind room for the salt).
      auto room = packetRoom(maxPacket + salt);
      if (room.empty()) break;  // the socket is full; its write wait flushes again
      std::uint8_t* const buf = room.data() + salt;
      std::int64_t streamId = -1;
      std::array<ngtcp2_vec, 16> vec{};
      std::size_t vecCount = 0;
      std::size_t total = 0;
      int fin = 0;
      Stream* proxy = nullptr;
      bool h3Data = false;
      bool dataAllowed = ngtcp2_conn_get_max_data_left(conn_) > 0 && (sendRate_ == 0 || rateAllows(maxPacket, ts));
      if (!dataAllowed && sendRate_ != 0) rateLimited = true;

      if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
        std::array<nghttp3_vec, 16> hv{};
        auto n = nghttp3_conn_writev_stream(h3_, &streamId, &fin, hv.data(), hv.size());
        if (n < 0) return die(Error(fmt::format("http3: {}", nghttp3_strerror(static_cast<int>(n)))), true);
        if (streamId >= 0) {
          h3Data = true;
          vecCount = static_cast<std::size_t>(n);
          for (std::size_t i = 0; i < vecCount; ++i) {
            vec[i] = {hv[i].base, hv[i].len};
            total += hv[i].len;
          }
        }
      }
      const bool datagramTurn = !h3Data && dataAllowed && !datagrams_.empty();
      if (!h3Data && !datagramTurn && dataAllowed) {
        while (!sendQueue_.empty()) {
          auto it = streams_.find(sendQueue_.front());
          if (it == streams_.end()) {
            sendQueue_.pop_front();
            continue;
          }
          Stream& s = *it->second;
          if (s.blocked || s.txError || (s.txSent == s.txEnd && (!s.finPending || s.finSent))) {
            s.queued = false;
            sendQueue_.pop_front();
            continue;
          }
          proxy = &s;
          streamId = s.id;
          vecCount = pendingVecs(s, vec.data(), vec.size(), total);
          fin = s.finPending && s.txSent + total == s.txEnd ? 1 : 0;
          break;
        }
      }

      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1;
      ngtcp2_ssize nwrite;
      if (datagramTurn) {
        int accepted = 0;
        ngtcp2_vec dv{datagrams_.front().data(), datagrams_.front().size()};
        nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, maxPacket, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
        if (accepted) {
          if (sendRate_) rateTokens_ -= static_cast<double>(datagrams_.front().size());
          datagrams_.pop_front();
        }
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
          if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
            if (!accepted && !datagrams_.empty()) datagrams_.pop_front();
            continue;
          }
          return die(Error(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true);
        }
      } else {
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, maxPacket, &datalen, flags, streamId,
                                           vec.data(), vecCount, ts);
        if (nwrite < 0) {
          switch (nwrite) {
            case NGTCP2_ERR_STREAM_DATA_BLOCKED:
              if (h3Data) {
                nghttp3_conn_block_stream(h3_, streamId);
              } else if (proxy) {
                proxy->blocked = true;
                proxy->queued = false;
                sendQueue_.pop_front();
              }
              continue;
            case NGTCP2_ERR_STREAM_SHUT_WR:
              if (h3Data) {
                nghttp3_conn_shutdown_stream_write(h3_, streamId);
              } else if (proxy) {
                proxy->txError = asio::error::broken_pipe;
                proxy->queued = false;
                sendQueue_.pop_front();
                serveWrite(*proxy);
              }
              continue;
            case NGTCP2_ERR_WRITE_MORE:
              accountWritten(h3Data, proxy, streamId, datalen, total, fin);
              continue;
            default:
              return die(Error(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true);
          }
        }
        accountWritten(h3Data, proxy, streamId, datalen, total, fin);
      }
      if (nwrite == 0) break;
      ++packets;
      const std::size_t length = static_cast<std::size_t>(nwrite) + salt;
      if (salt) salamander().obfuscateInPlace(room.first(length));
      batch_.commit(length);
    }
    sendBatch();
    if (paced) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // A full run may leave more to send: go on once other work had its turn.
    if (packets == maxPackets && !paced) scheduleFlush();
    armTimer(rateLimited);
  }

  void accountWritten(bool h3Data, Stream* proxy, std::int64_t streamId, ngtcp2_ssize datalen, std::size_t total,
                      int fin) {
    if (datalen < 0) return;
    if (h3Data) {
      nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(datalen));
      return;
    }
    if (!proxy) return;
    proxy->txSent += static_cast<std::uint64_t>(datalen);
    if (sendRate_) rateTokens_ -= static_cast<double>(datalen);
    if (fin && static_cast<std::size_t>(datalen) == total) proxy->finSent = true;
    // Round robin: a stream that still has data goes to the back.
    if (!sendQueue_.empty() && sendQueue_.front() == proxy->id) {
      sendQueue_.pop_front();
      proxy->queued = false;
      enqueue(*proxy);
    }
  }

  void armTimer(bool rateLimited) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (rateLimited && sendRate_ > 0) {
      // Wake when a run of packets is due, not for every single one, and before the
      // bucket overflows.
      const double run = std::min(static_cast<double>(packetSize_) * 8, rateBurst() / 2);
      const ngtcp2_tstamp refill =
          quic::now() + static_cast<ngtcp2_tstamp>(run * 1e9 * ackRate_ / static_cast<double>(sendRate_));
      // The library's own pacing timer is due while our rate holds the data back: wait for
      // the refill instead of spinning on it.
      expiry = expiry <= quic::now() ? refill : std::min(expiry, refill);
    }
    if (expiry == UINT64_MAX) {
      timer_.cancel();
      armedExpiry_ = UINT64_MAX;
      return;
    }
    // An armed timer that fires no later than needed stays: waking early is harmless,
    // re-arming on every packet is not.
    if (armedExpiry_ <= expiry && armedExpiry_ > quic::now()) return;
    armedExpiry_ = expiry;
    timer_.expires_at(quic::toTimePoint(expiry));
    timer_.async_wait([weak = weak_from_this(), expiry](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->state_ == State::Closed || self->armedExpiry_ != expiry) return;
      self->armedExpiry_ = UINT64_MAX;
      int rv = ngtcp2_conn_handle_expiry(self->conn_, quic::now());
      if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->die(Error("quic: idle timeout"), false);
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return self->die(Error("handshake timeout"), false);
        return self->die(Error(fmt::format("quic: {}", ngtcp2_strerror(rv))), true);
      }
      self->flush();
    });
  }

  // The delivery ratio over the last five seconds, from acknowledged and lost packets:
  // the fixed-rate sender raises its rate by 1/ratio to make up for loss, by at most a
  // quarter (ratio floor 0.8).
  void sampleDelivery() {
    if (state_ == State::Closed || !conn_) return;
    std::uint64_t lost = rateLostPackets_;
    for (auto& [id, st] : streams_) {
      const auto count = ngtcp2_conn_get_stream_loss_count(conn_, id);
      auto& seen = lossSeen_[id];
      if (count > seen) lost += count - seen;
      seen = count;
    }
    for (auto it = lossSeen_.begin(); it != lossSeen_.end();)
      it = streams_.contains(it->first) ? std::next(it) : lossSeen_.erase(it);
    const std::uint64_t acked = rateAckedPackets_ + rateAckedBytes_ / (packetSize_ - 60);
    rateLostPackets_ = rateAckedPackets_ = rateAckedBytes_ = 0;
    deliveryBuckets_[bucket_ % deliveryBuckets_.size()] = {acked, lost};
    ++bucket_;
    std::uint64_t a = 0, l = 0;
    for (const auto& [ba, bl] : deliveryBuckets_) a += ba, l += bl;
    ackRate_ = a + l < 50 ? 1.0 : std::clamp(static_cast<double>(a) / static_cast<double>(a + l), 0.8, 1.0);
    rateTimer_.expires_after(std::chrono::seconds(1));
    rateTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sampleDelivery();
    });
  }

 public:
  double deliveryRatio() const { return ackRate_; }

 private:
  void scheduleHop() {
    if (options_->hopPorts.empty()) return;
    const auto lo = options_->hopIntervalMin.count();
    const auto hi = std::max(lo, options_->hopIntervalMax.count());
    hopTimer_.expires_after(std::chrono::milliseconds(randomBetween(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi))));
    hopTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->state_ == State::Closed) return;
      self->hop();
      self->scheduleHop();
    });
  }

  // A new socket towards a new port. The QUIC connection keeps its one virtual path, so
  // nothing above notices; the previous socket keeps listening until the next hop for
  // packets still in flight.
  void hop() {
    udp::endpoint remote(serverIp_, pickPort(current_ ? current_->remote.port() : 0, previous_ ? previous_->remote.port() : 0));
    auto sock = openSocket(remote);
    if (!sock) {
      log::warning("hysteria2 port hop failed", {{"error", sock.error()}});
      return;
    }
    if (previous_) {
      error_code ec;
      previous_->socket.close(ec);
    }
    previous_ = current_;
    current_ = *sock;
    receiveLoop(current_);
    log::debug("hysteria2 port hop", {{"server", options_->server}, {"port", remote.port()}});
    flush();
  }

  void die(Error reason, bool sendClose = true) {
    if (state_ == State::Closed) return;
    if (sendClose && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_) &&
        current_) {
      std::array<std::uint8_t, kQuicPacketSize> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, kH3NoError, nullptr, 0);
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size() - Salamander::kSaltSize,
                                                  &ccerr, quic::now());
      if (n > 0 && sendPacket({buf.data(), static_cast<std::size_t>(n)})) sendBatch();
    }
    state_ = State::Closed;
    dead_.store(true, std::memory_order_release);
    error_ = std::move(reason);
    log::debug("hysteria2 connection closed", {{"server", options_->server}, {"reason", error_}});
    timer_.cancel();
    hopTimer_.cancel();
    rateTimer_.cancel();
    deadline_.cancel();
    stateEvent_.cancel();
    if (streamCredit_) streamCredit_->cancel();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (!s->rxFin) s->rxError = asio::error::connection_aborted;
      s->txError = asio::error::connection_aborted;
      if (!s->response) {
        s->response = std::unexpected(error_);
        s->event->cancel();
      }
      serveRead(*s);
      serveWrite(*s);
    }
    for (auto& [id, u] : udp_) {
      u->closed = true;
      u->error = asio::error::connection_aborted;
      u->event->cancel();
    }
    udp_.clear();
    datagrams_.clear();
    error_code ec;
    if (current_) current_->socket.close(ec);
    if (previous_) previous_->socket.close(ec);
  }

  asio::io_context::executor_type loop_;
  asio::any_io_executor ex_;  // loop_
  std::atomic<bool> dead_{false};
  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<Credentials> cred_;
  State state_ = State::Idle;
  Error error_;
  AuthInfo auth_;
  int authStatus_ = 0;
  std::array<std::string, 3> authHeaders_;
  std::string verifyName_;  // gnutls keeps the pointer

  std::int64_t authStream_ = -1;
  std::array<std::int64_t, 3> h3Streams_{-1, -1, -1};

  asio::ip::address serverIp_;
  quic::SockAddr localAddr_, remoteAddr_;
  std::shared_ptr<UdpSocket> current_, previous_;
  std::optional<Salamander> salamander_;
  std::vector<std::uint8_t> obfuscated_;
  UdpBatch batch_;
  std::size_t packetSize_ = kQuicPacketSize;  // largest UDP payload we send, salt included
  std::vector<std::shared_ptr<Stream>> readable_;
  std::int64_t runStream_ = -1;  // the stream this wake-up's packets carried data for so far
  bool sharedRun_ = false;       // they carried data for more than one
  std::shared_ptr<Stream> fullReader_;  // a waiting reader on this thread whose buffer this run filled
  std::size_t creditSinceFlush_ = 0;
  std::atomic<bool> creditWaiting_{false}, creditFlushPosted_{false};
  bool sendBlocked_ = false;
  bool flushScheduled_ = false;

  asio::steady_timer timer_, hopTimer_, deadline_, stateEvent_, rateTimer_;
  std::unique_ptr<asio::steady_timer> streamCredit_;
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;

  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::int64_t> sendQueue_;
  std::unordered_map<std::uint32_t, std::shared_ptr<UdpState>> udp_;
  std::deque<std::vector<std::uint8_t>> datagrams_;

  std::uint64_t sendRate_ = 0;
  double ackRate_ = 1.0;
  std::uint64_t rateAckedBytes_ = 0, rateAckedPackets_ = 0, rateLostPackets_ = 0;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 5> deliveryBuckets_{};
  std::size_t bucket_ = 0;
  std::unordered_map<std::int64_t, std::size_t> lossSeen_;
  double rateTokens_ = 0;
  ngtcp2_tstamp rateTs_ = 0;
};

// ------------------------------------------------------------------------------------------

class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  ~StreamConn() override { close(); }

  executor_type get_executor() override { return session_->executor(); }

  void close() override {
    if (closed_.exchange(true)) return;
    atHome([session = session_, stream = stream_] { session->closeStream(*stream); });
  }

  void shutdownWrite() override {
    atHome([session = session_, stream = stream_] { session->shutdownWrite(*stream); });
  }

  // Received chunks leave the stream's queue whole (a pointer swap, under the lock the
  // connection's thread takes to add to them) and go to the socket from where they lie.
  bool sendsReceived() const override { return true; }

  std::size_t sendReceived(asio::ip::tcp::socket& to, error_code& writeError) override {
    writeError = {};
    if (closed_) {
      writeError = asio::error::bad_descriptor;
      return 0;
    }
    std::size_t sent = 0;
    while (!outgoing_.empty() || takeReceived()) {
      std::array<asio::const_buffer, 16> pieces;
      std::size_t count = 0, offered = 0;
      for (std::size_t i = 0; i < outgoing_.size() && count < pieces.size(); ++i) {
        const std::size_t skip = i == 0 ? outgoingOffset_ : 0;
        pieces[count++] = asio::buffer(outgoing_[i].data() + skip, outgoing_[i].size() - skip);
        offered += outgoing_[i].size() - skip;
      }
      error_code ec;
      const std::size_t n = to.send(std::span<const asio::const_buffer>(pieces.data(), count), 0, ec);
      if (ec) {
        if (sent == 0) writeError = ec;
        break;
      }
      sent += n;
      consumeOutgoing(n);
      if (n < offered) break;  // the socket is full
    }
    return sent;
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    // A reader on the connection's own thread goes straight in.
    if (session_->here()) return session_->readSome(stream_, buffer, std::move(handler), true);
    // Elsewhere, data already queued is taken right here; the connection hears of the
    // credit later.
    std::size_t got = 0;
    bool flushNow = false;
    if (buffer.size() > 0) {
      std::lock_guard lock(stream_->rxMutex);
      if (stream_->offStrandReads && !stream_->readPending && stream_->rxBytes > 0) {
        got = takeQueued(*stream_, static_cast<std::uint8_t*>(buffer.data()), buffer.size());
        stream_->creditOwed += got;
        flushNow = stream_->creditOwed >= stream_->creditThreshold;
      }
    }
    if (got > 0) {
      session_->noteCredit(flushNow);
      return completeIo(std::move(handler), session_->executor(), {}, got);
    }
    session_->runAtHome([session = session_, stream = stream_, buffer, h = std::move(handler)]() mutable {
      session->readSome(stream, buffer, std::move(h), false);
    });
  }
  void waitReceived(IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    bool waiting = !outgoing_.empty();
    if (!waiting) {
      std::lock_guard lock(stream_->rxMutex);
      waiting = !stream_->readPending && stream_->rxBytes > 0;
    }
    if (waiting) return completeIo(std::move(handler), session_->executor(), {}, 0);
    atHome([session = session_, stream = stream_, here = session_->here(), h = std::move(handler)]() mutable {
      session->readSome(stream, {}, std::move(h), here, true);
    });
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    if (session_->here()) return session_->writeSome(stream_, buffer, std::move(handler));
    session_->runAtHome([session = session_, stream = stream_, buffer, h = std::move(handler)]() mutable {
      session->writeSome(stream, buffer, std::move(h));
    });
  }

 private:
  // Right away on the connection's thread, else posted there.
  template <class F>
  void atHome(F f) {
    if (session_->here()) return f();
    session_->runAtHome(std::move(f));
  }

  // Moves the chunks the stream has queued over to outgoing_; false when none wait. The
  // connection hears of the credit as from any read off its thread, or at home once it no
  // longer collects it for this stream (the stream has closed).
  bool takeReceived() {
    std::size_t got = 0;
    bool flushNow = false, collected = false;
    {
      std::lock_guard lock(stream_->rxMutex);
      if (stream_->readPending || stream_->rxBytes == 0) return false;
      outgoing_.swap(stream_->rx);
      outgoingOffset_ = std::exchange(stream_->rxFrontOffset, 0);
      got = std::exchange(stream_->rxBytes, 0);
      collected = stream_->offStrandReads;
      if (collected) {
        stream_->creditOwed += got;
        flushNow = stream_->creditOwed >= stream_->creditThreshold;
      }
    }
    if (collected) {
      session_->noteCredit(flushNow);
    } else {
      session_->runAtHome([session = session_, id = stream_->id, got] { session->creditConnection(id, got); });
    }
    return true;
  }

  // Drops the first `n` bytes of outgoing_; emptied chunks go back to the stream for reuse.
  void consumeOutgoing(std::size_t n) {
    std::size_t done = 0;  // whole chunks sent
    while (n > 0) {
      const std::size_t left = outgoing_[done].size() - outgoingOffset_;
      if (n < left) {
        outgoingOffset_ += n;
        break;
      }
      n -= left;
      outgoingOffset_ = 0;
      ++done;
    }
    if (done == 0) return;
    std::lock_guard lock(stream_->rxMutex);
    for (std::size_t i = 0; i < done; ++i) {
      auto& chunk = outgoing_.front();
      if (chunk.capacity() == kReceiveChunk && stream_->spare.size() < kSpareChunks) {
        chunk.clear();
        stream_->spare.push_back(std::move(chunk));
      }
      outgoing_.pop_front();
    }
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  std::atomic<bool> closed_{false};
  // Taken from the stream's queue, not yet sent on; only the relaying thread touches it.
  std::deque<Chunk> outgoing_;
  std::size_t outgoingOffset_ = 0;
};

class UdpConn final : public PacketConn {
 public:
  UdpConn(std::shared_ptr<Session> session, std::shared_ptr<UdpState> state)
      : session_(std::move(session)), state_(std::move(state)), ex_(session_->executor()) {}
  ~UdpConn() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(ex_, [session = session_, state = state_] { session->closeUdp(*state); });
  }

  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    co_return co_await asio::co_spawn(ex_, readAtHome(state_, buffer), asio::use_awaitable);
  }

  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override {
    co_return co_await asio::co_spawn(ex_, writeAtHome(session_, state_, payload, to), asio::use_awaitable);
  }

  // Hysteria 2 carries host names to the node, which resolves them itself.
  asio::awaitable<error_code> ResolveUDP(Metadata&) override { co_return error_code{}; }

 private:
  static asio::awaitable<error_code> writeAtHome(std::shared_ptr<Session> session, std::shared_ptr<UdpState> state,
                                                   std::span<const std::uint8_t> payload, PacketAddr to) {
    co_return session->sendUdp(*state, payload, to);
  }

  static asio::awaitable<ReadPacketResult> readAtHome(std::shared_ptr<UdpState> state, std::span<std::uint8_t> buffer) {
    for (;;) {
      if (!state->queue.empty()) {
        auto [data, from] = std::move(state->queue.front());
        state->queue.pop_front();
        const std::size_t n = std::min(buffer.size(), data.size());
        std::memcpy(buffer.data(), data.data(), n);
        co_return ReadPacketResult{{}, n, std::move(from)};
      }
      if (state->closed) co_return ReadPacketResult{state->error, 0, {}};
      error_code ec;
      co_await state->event->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return ReadPacketResult{asio::error::operation_aborted, 0, {}};
      if (!state->closed) state->event->expires_at(asio::steady_timer::time_point::max());
    }
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<UdpState> state_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ------------------------------------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::shared_ptr<const ClientOptions> options;
  std::shared_ptr<Credentials> cred;
  std::mutex mu;
  std::shared_ptr<Session> session;  // mu
  std::atomic<std::uint64_t> connections{0};

  explicit Impl(ClientOptions opts) : options(std::make_shared<const ClientOptions>(std::move(opts))) {}

  // The live session, or a new one started on a connection thread. `fresh` tells that
  // this call started it.
  std::shared_ptr<Session> current(bool& fresh) {
    std::lock_guard lock(mu);
    fresh = false;
    if (!session || session->dead()) {
      session = std::make_shared<Session>(quic::connectionThreads().next(), options, cred);
      connections.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(session->executor(), session->start(), asio::detached);
      fresh = true;
    }
    return session;
  }
};

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

Result<std::shared_ptr<Credentials>> sharedSystemTrust() {
  static std::mutex mu;
  static std::weak_ptr<Credentials> cached;
  static std::uint64_t generation = 0;
  std::lock_guard lock(mu);
  if (auto current = cached.lock(); current && generation == extraCertificatesGeneration()) return current;
  auto allocated = Credentials::allocate();
  if (!allocated) return std::unexpected(allocated.error());
  auto cred = std::move(*allocated);
  if (int rv = gnutls_certificate_set_x509_system_trust(cred->cred); rv < 0)
    log::warning("hysteria2: no system trust store", {{"error", gnutls_strerror(rv)}});
  if (auto r = addEngineTrust(cred->cred); !r) return std::unexpected(r.error());
  cached = cred;
  generation = extraCertificatesGeneration();
  return cred;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  if (options.server.empty()) return fail("missing server");
  if (options.port == 0 && options.hopPorts.empty()) return fail("invalid port");
  if (options.udpMtu == 0) options.udpMtu = 1197;
  if (options.alpn.empty()) options.alpn = {"h3"};
  auto impl = std::make_shared<Impl>(std::move(options));
  const auto& opts = *impl->options;
  if (!opts.skipCertVerify && opts.fingerprint.empty() && opts.certificate.empty() && opts.privateKey.empty()) {
    // The common case: system roots plus the engine's extra certificates, the same for
    // every node, so one credential serves them all (loading the roots costs megabytes).
    auto shared = sharedSystemTrust();
    if (!shared) return std::unexpected(shared.error());
    impl->cred = std::move(*shared);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
  }
  auto allocated = Credentials::allocate();
  if (!allocated) return std::unexpected(allocated.error());
  impl->cred = std::move(*allocated);
  const auto& o = *impl->options;
  if (!o.skipCertVerify && o.fingerprint.empty()) {
    if (int rv = gnutls_certificate_set_x509_system_trust(impl->cred->cred); rv < 0)
      log::warning("hysteria2: no system trust store", {{"error", gnutls_strerror(rv)}});
    if (auto r = addEngineTrust(impl->cred->cred); !r) return std::unexpected(r.error());
  }
  if (!o.fingerprint.empty()) {
    const std::string want = normaliseFingerprint(o.fingerprint);
    if (want.size() != 64 || want.find_first_not_of("0123456789abcdef") != std::string::npos)
      return fail("invalid fingerprint: want the SHA-256 of the certificate in hex");
    // The pin replaces chain checks.
    gnutls_certificate_set_verify_function(impl->cred->cred, [](gnutls_session_t session) -> int {
      auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
      unsigned count = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
      if (!ref || !certs || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
      return static_cast<Session*>(ref->user_data)->pinMatches(certs[0]) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    });
  }
  if (auto r = loadClientCertificate(impl->cred->cred, o.certificate, o.privateKey); !r) return std::unexpected(r.error());
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

const ClientOptions& Client::options() const { return *impl_->options; }
std::uint64_t Client::connectionCount() const { return impl_->connections.load(std::memory_order_relaxed); }

void Client::close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = std::move(impl_->session);
  }
  if (s) s->runAtHome([s] { s->close(Error("client closed")); });
}

// Coroutines on a connection's executor take their state as parameters: a capturing
// lambda's closure would be gone before its coroutine finishes.
namespace {

asio::awaitable<Result<AuthInfo>> connectAtHome(std::shared_ptr<Session> s) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return s->auth();
}

asio::awaitable<Result<std::shared_ptr<Stream>>> openAtHome(std::shared_ptr<Session> s, std::string address) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return co_await s->openStream(address);
}

asio::awaitable<Result<std::shared_ptr<UdpState>>> listenAtHome(std::shared_ptr<Session> s) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return s->openUdp();
}

}  // namespace

asio::awaitable<Result<AuthInfo>> Client::connect() {
  bool fresh = false;
  auto s = impl_->current(fresh);
  co_return co_await asio::co_spawn(s->executor(), connectAtHome(s), asio::use_awaitable);
}

asio::awaitable<Result<ConnPtr>> Client::dialTcp(std::string address) {
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    auto s = impl_->current(fresh);
    auto stream = co_await asio::co_spawn(s->executor(), openAtHome(s, address), asio::use_awaitable);
    if (stream) co_return ConnPtr(new StreamConn(s, *stream));
    // A connection that died under this dial (the server went away while it looked
    // alive) gets one more try on a new connection.
    if (fresh || attempt > 0 || !s->dead()) co_return std::unexpected(stream.error());
  }
}

asio::awaitable<Result<PacketConnPtr>> Client::listenUdp() {
  bool fresh = false;
  auto s = impl_->current(fresh);
  auto u = co_await asio::co_spawn(s->executor(), listenAtHome(s), asio::use_awaitable);
  if (!u) co_return std::unexpected(u.error());
  co_return PacketConnPtr(new UdpConn(s, *u));
}

}  // namespace velmora::engine::hysteria2
