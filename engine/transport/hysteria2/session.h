// The Hysteria 2 client's connection: one QUIC connection to a node, its HTTP/3
// authentication, the streams and UDP sessions it carries, its sending and pacing, and its
// port hopping. Private to this library: client.cpp is its one user, and the connection's
// methods are defined in session*.cpp by concern (streams, sender, hop, authentication).
#pragma once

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
#include "engine/common/text.h"
#include "engine/constant/certificates.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/quic/client_connection.h"
#include "engine/transport/quic/client_tls.h"
#include "engine/transport/quic/h3.h"
#include "engine/transport/quic/quic_util.h"
#include "engine/transport/quic/threads.h"
#include "engine/transport/hysteria2/udp_batch.h"

namespace velmora::engine::hysteria2::detail {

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
inline void copyStreamed(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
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

inline void streamedCopiesDone() {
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

inline std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

inline std::string normaliseFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

inline IoHandler take(std::optional<IoHandler>& slot) {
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

inline PacketAddr parsePacketAddr(std::string_view text) {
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
  if (err == std::errc() && ptr == port.data() + port.size() && value <= 65535)
    out.port = static_cast<std::uint16_t>(value);
  error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec)
    out.ip = ip;
  else
    out.host = std::string(host);
  return out;
}

inline Result<void> loadClientCertificate(gnutls_certificate_credentials_t cred, const std::string& cert,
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
  std::vector<Chunk> spare;         // emptied receive chunks, for reuse
  std::size_t creditOwed = 0;       // read that way, not yet given back to the peer
  std::size_t creditThreshold = 0;  // owed credit that asks for a flush of its own
  bool readPending = false;         // readHandler is set
  bool offStrandReads = true;       // off once the session no longer collects the credit
  std::optional<IoHandler> writeHandler;
  asio::const_buffer writeBuffer;
  std::unique_ptr<asio::steady_timer> event;
};

// Copies queued received data out (rxMutex held); emptied chunks are kept for reuse,
// since freeing and allocating them anew would make the allocator hand pages back and
// fault them in again on every chunk.
inline std::size_t takeQueued(Stream& s, std::uint8_t* out, std::size_t want) {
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
inline IoHandler takeRead(Stream& s) {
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

class Session : public std::enable_shared_from_this<Session>, private quic::ClientConnection<Session> {
  friend quic::ClientConnection<Session>;

 public:
  enum class State { Idle, Connecting, Ready, Closed };

  Session(asio::io_context::executor_type loop, std::shared_ptr<const ClientOptions> options,
          std::shared_ptr<Credentials> cred)
      : quic::ClientConnection<Session>(this, asio::any_io_executor(loop)),
        loop_(loop),
        ex_(loop),
        options_(std::move(options)),
        cred_(std::move(cred)),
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
  asio::awaitable<void> start();

  // Waits at home until the connection is ready or dead.
  asio::awaitable<Result<void>> waitReady();

  // --- streams -------------------------------------------------------------------------

  asio::awaitable<Result<std::shared_ptr<Stream>>> openStream(const std::string& address);

  // `local`: the reader runs on this connection's thread. `waitOnly`: no buffer; the read
  // completes with 0 bytes once data is queued (which the reader then takes itself).
  void readSome(const std::shared_ptr<Stream>& s, asio::mutable_buffer buffer, IoHandler handler, bool local,
                bool waitOnly = false);

  void writeSome(const std::shared_ptr<Stream>& s, asio::const_buffer buffer, IoHandler handler);

  void shutdownWrite(Stream& s);

  void closeStream(Stream& s);

  // --- UDP -----------------------------------------------------------------------------

  Result<std::shared_ptr<UdpState>> openUdp();

  void closeUdp(UdpState& u);

  std::size_t maxDatagramPayload() const;

  error_code sendUdp(UdpState& u, std::span<const std::uint8_t> payload, const PacketAddr& to);

  void close(Error reason) { die(std::move(reason), true); }

  bool pinMatches(const gnutls_datum_t& cert) const;

 private:
  // --- set-up --------------------------------------------------------------------------

  asio::awaitable<Result<std::vector<asio::ip::address>>> resolve();

  // A random port of the ranges, avoiding the ports of the current and the previous
  // socket while there are others, so that hops spread over the range.
  std::uint16_t pickPort(std::uint16_t avoid1, std::uint16_t avoid2);

  Result<std::shared_ptr<UdpSocket>> openSocket(const udp::endpoint& remote);

  Result<void> createConnection();

  // --- HTTP/3 authentication -----------------------------------------------------------

  int onHandshake();

  void onHeader(std::int64_t id, std::string_view name, std::string_view value);

  void onAuthResponse(std::int64_t id);

  // --- ngtcp2 callbacks ----------------------------------------------------------------

  bool isH3Stream(std::int64_t id) const;

  void giveCredit(std::int64_t id, std::size_t n);

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);

  // Received stream data: straight into the buffer of a waiting reader while it has room
  // and nothing older is queued, the rest into the stream's queue.
  void deliver(Stream& s, std::span<const std::uint8_t> data);

  // An eighth of the smaller receive window, within [16 KiB, kCreditFlush]: the library
  // announces credit once half a window is read, so it is never held up for long.
  std::size_t creditFlush() const;

  // A receive chunk (rxMutex held), reused where the stream has one.
  static Chunk newChunk(Stream& s, std::size_t atLeast);

  // Credit owed for data taken by readers on other threads: collected before each flush.
  void collectCredit();

 public:
  // At home, for data of a closed stream taken on another thread: its credit.
  void creditConnection(std::int64_t id, std::size_t n);

  // From a reader on another thread that took queued data.
  void noteCredit(bool flushNow);

 private:
  // Reads complete once per run of packets, with everything that run brought.
  void markReadable(const std::shared_ptr<Stream>& s);

  void completeReads();

  int onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len);

  int onStreamClose(std::int64_t id, std::uint64_t);

  int onStreamReset(std::int64_t id);

  int onStopSending(std::int64_t id);

  int onExtendStreamData(std::int64_t id);

  void onDatagram(std::span<const std::uint8_t> data);

  // --- stream helpers ------------------------------------------------------------------

  void queueData(Stream& s, std::span<const std::uint8_t> data);

  void enqueue(Stream& s);

  void serveRead(Stream& s);

  void serveWrite(Stream& s);

  void abortStream(Stream& s);

  // Collects the unsent part of a stream's buffer as vectors for ngtcp2.
  std::size_t pendingVecs(Stream& s, ngtcp2_vec* vec, std::size_t max, std::size_t& total);

  // --- packets -------------------------------------------------------------------------

  void receiveLoop(std::shared_ptr<UdpSocket> sock) { asio::co_spawn(ex_, receive(std::move(sock)), asio::detached); }

  asio::awaitable<void> receive(std::shared_ptr<UdpSocket> sock);

  // False when the connection ended.
  bool receivePacket(std::span<std::uint8_t> pkt);

  // --- how the connection ends, for the QUIC base -----------------------------------------

  static constexpr const char* kIdleReason = "quic: idle timeout";
  static constexpr const char* kHandshakeTimeoutReason = "handshake timeout";

  bool closed() const { return state_ == State::Closed; }

  Error remoteCloseError();

  Error handshakeFailure(std::string_view alert) { return Error(fmt::format("tls handshake failed: {}", alert)); }

  Error callbackFailure() { return quicError(NGTCP2_ERR_CALLBACK_FAILURE); }

  const Salamander& salamander();

  // Adds a packet to the outgoing batch. False when the socket is full: the batch waits
  // for room and this packet is lost (QUIC resends what mattered in it).
  bool sendPacket(std::span<const std::uint8_t> pkt);

  // Room in the outgoing batch for one packet of the path's size, salt included; empty
  // while the socket is full.
  std::span<std::uint8_t> packetRoom(std::size_t size);

  bool sendBatch();

  void scheduleFlush();

  // Fixed-rate sending: a token bucket at the negotiated rate. The library's congestion
  // window still bounds what is in flight.
  // The most the bucket holds: 5 ms at the rate, at least a few packets.
  double rateBurst() const;

  bool rateAllows(std::size_t bytes, ngtcp2_tstamp ts);

  void flush();

  void accountWritten(bool h3Data, Stream* proxy, std::int64_t streamId, ngtcp2_ssize datalen, std::size_t total,
                      int fin);

  void armTimer(bool rateLimited);

  // The delivery ratio over the last five seconds, from acknowledged and lost packets:
  // the fixed-rate sender raises its rate by 1/ratio to make up for loss, by at most a
  // quarter (ratio floor 0.8).
  void sampleDelivery();

 public:
  double deliveryRatio() const { return ackRate_; }

 private:
  void scheduleHop();

  // A new socket towards a new port. The QUIC connection keeps its one virtual path, so
  // nothing above notices; the previous socket keeps listening until the next hop for
  // packets still in flight.
  void hop();

  void die(Error reason, bool sendClose = true);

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
  std::shared_ptr<UdpSocket> current_, previous_;
  std::optional<Salamander> salamander_;
  std::vector<std::uint8_t> obfuscated_;
  UdpBatch batch_;
  std::size_t packetSize_ = kQuicPacketSize;  // largest UDP payload we send, salt included
  std::vector<std::shared_ptr<Stream>> readable_;
  std::int64_t runStream_ = -1;         // the stream this wake-up's packets carried data for so far
  bool sharedRun_ = false;              // they carried data for more than one
  std::shared_ptr<Stream> fullReader_;  // a waiting reader on this thread whose buffer this run filled
  std::size_t creditSinceFlush_ = 0;
  std::atomic<bool> creditWaiting_{false}, creditFlushPosted_{false};
  bool sendBlocked_ = false;
  bool flushScheduled_ = false;

  asio::steady_timer hopTimer_, deadline_, stateEvent_, rateTimer_;
  // Openings waiting for the server to grant more streams, each with its own time limit;
  // all are woken when it does, or when the session ends.
  std::vector<std::weak_ptr<asio::steady_timer>> streamCredit_;
  void wakeStreamCreditWaiters();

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

// The Conn of one stream and the PacketConn of one UDP session, on their connection.
ConnPtr makeStreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream);
PacketConnPtr makeUdpConn(std::shared_ptr<Session> session, std::shared_ptr<UdpState> udp);

}  // namespace velmora::engine::hysteria2::detail
