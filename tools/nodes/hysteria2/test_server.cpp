#include "tools/nodes/hysteria2/test_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifdef __linux__
#include <poll.h>
#include <pthread.h>
#include <time.h>
#endif

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/quic/connection.h"
#include "engine/transport/quic/quic_util.h"
#include "tools/nodes/quic_server.h"
#include "engine/transport/hysteria2/udp_batch.h"

namespace velmora::test::hysteria2 {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
namespace hy = velmora::engine::hysteria2;
namespace quic = velmora::engine::quic;
namespace tq = velmora::test::quic;

namespace {

constexpr std::size_t kScidLength = 18;
// The server listens on loopback only, whose 64 KiB MTU takes packets as large as one
// send can carry (the client's transport parameters may allow less; ngtcp2 keeps to
// that). Fewer, larger packets mean less work per byte on both ends and fewer
// acknowledgements from the client, which acknowledges every second packet.
constexpr std::size_t kPacketSize = hy::UdpBatch::kMaxBytes;
// Relayed UDP replies are cut into fragments for a packet of this size, as a server
// on an ordinary path would cut them, whatever the connection's own packet size.
constexpr std::size_t kRelayPacketSize = 16000;
// Bytes of a target read but not yet acknowledged by the client, per stream: room for a
// congestion window of several MiB (on loopback, where one costs little) and the reads
// that refill it, so that the sender does not wait on the targets' thread.
constexpr std::size_t kMaxBuffered = 16 * 1024 * 1024;
// A target is read a mebibyte at a time: a quarter of the system calls, wake-ups and
// hand-overs to the QUIC thread of 256 KiB reads, for the same bytes.
constexpr std::size_t kTargetRead = 1024 * 1024;
constexpr int kFlushPackets = 64;

constexpr unsigned char kSerial[] = {1, 2, 3, 4};

struct Listener {
  explicit Listener(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  std::uint16_t port = 0;
  quic::SockAddr local;
};

constexpr std::size_t kMaxSendThreads = 2;

// The 1-RTT packet key of a connection, for sealing on the sending threads: each
// thread keeps a cipher handle of its own for it.
struct SealKey {
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
  std::vector<std::uint8_t> key;
  std::array<gnutls_aead_cipher_hd_t, kMaxSendThreads> handles{};  // by sending thread
  SealKey() = default;
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey() {
    for (auto h : handles)
      if (h) gnutls_aead_cipher_deinit(h);
  }
};

// A 1-RTT packet whose payload is still plain text: its AEAD input as the QUIC thread
// saw it. Only the first kPrefix bytes of the payload were sealed there (header
// protection samples them), the plain text of those bytes is kept here.
struct Seal {
  static constexpr std::size_t kPrefix = 32;
  std::uint8_t* payload = nullptr;
  std::size_t length = 0;
  std::array<std::uint8_t, 16> nonce{};
  std::size_t nonceLength = 0;
  std::array<std::uint8_t, 64> aad{};
  std::size_t aadLength = 0;
  std::array<std::uint8_t, kPrefix> prefix{};
};

// Where finished packets leave. By default on the QUIC thread itself, as they are
// written, one batch at a time: that costs least in all. With sending threads (one or
// two), the QUIC thread builds packets and hands them over, and those threads seal the
// large ones and send them: a send on loopback also delivers the packet into the
// client's socket and wakes its reader, which costs about as much as sealing, so the
// QUIC thread is left with a third of its work per byte, for clients faster than it
// could otherwise serve, at the price of moving every packet between processors. Two
// threads seal side by side and send strictly in the order packets were handed over (a
// reordered packet could pass for a lost one). What one flush writes goes over as one
// job of up to four batches, so that the hand-over and the turn-taking cost once per
// flush rather than per send. Jobs are reused; the QUIC thread waits for one only while
// kQueued jobs are queued.
class Sender {
 public:
  // A few batches (one segmented send each) for one path, handed over together.
  struct Job {
    static constexpr std::size_t kBatches = 4;
    std::array<hy::UdpBatch, kBatches> batches;
    std::size_t last = 0;   // the batch being filled
    std::size_t limit = 1;  // batches in use
    Listener* listener = nullptr;
    udp::endpoint to;
    std::shared_ptr<SealKey> key;
    std::vector<Seal> seals;
    // Packets still to be obfuscated (salt room first), after sealing.
    std::vector<std::span<std::uint8_t>> obfuscate;
    std::uint64_t order = 0;

    bool empty() const { return batches[0].empty(); }
    // Room for one more packet of at most `size` bytes, in the batch being filled or the
    // next; empty when this job is full.
    std::span<std::uint8_t> reserve(std::size_t size) {
      auto room = batches[last].reserve(size);
      if (room.empty() && last + 1 < limit && !batches[last].empty()) room = batches[++last].reserve(size);
      return room;
    }
    void commit(std::size_t length) { batches[last].commit(length); }
    void clear() {
      for (auto& b : batches) b.clear();
      last = 0;
      key.reset();
      seals.clear();
      obfuscate.clear();
    }
  };
  Sender(const std::optional<hy::Salamander>& salamander, int threads, std::atomic<std::uint64_t>& sealed)
      : salamander_(salamander), sealed_(sealed) {
    const auto count = static_cast<std::size_t>(std::clamp(threads, 0, static_cast<int>(kMaxSendThreads)));
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { run(i); });
#ifdef __linux__
      pthread_setname_np(threads_.back().native_handle(), "hy2-server-send");
#endif
    }
  }
  ~Sender() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Whether packets leave from sending threads (and large ones are sealed there).
  bool threaded() const { return !threads_.empty(); }

  // A free, empty job.
  std::unique_ptr<Job> take() {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= kQueued)
      freed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return queue_.size() < kQueued; });
    std::unique_ptr<Job> job;
    if (spare_.empty()) {
      job = std::make_unique<Job>();
    } else {
      job = std::move(spare_.back());
      spare_.pop_back();
    }
    job->limit = threaded() ? Job::kBatches : 1;
    return job;
  }

  void submit(std::unique_ptr<Job> job) {
    if (!threaded()) {
      // Here and now, on the QUIC thread.
      seal(*job, 0);
      send(*job);
      job->clear();
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(job));
      return;
    }
    bool wake;
    {
      std::lock_guard lock(mutex_);
      job->order = submitted_++;
      queue_.push_back(std::move(job));
      wake = idle_ > 0;
    }
    if (wake) work_.notify_one();
  }

  // Returns once everything submitted so far has left; then no send touches a socket
  // until the next submit, so the caller may close listeners.
  void drain() {
    std::unique_lock lock(mutex_);
    freed_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_ == submitted_; });
  }

  // CPU time of the sending threads so far (0 where unknown).
  double cpuSeconds() {
    double sum = 0;
#ifdef __linux__
    for (auto& t : threads_) {
      clockid_t id;
      if (pthread_getcpuclockid(t.native_handle(), &id) != 0) continue;
      timespec ts{};
      clock_gettime(id, &ts);
      sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
#endif
    return sum;
  }

 private:
  static constexpr std::size_t kQueued = 4;

  void run(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, with nothing left
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      seal(*job, index);
      lock.lock();
      // Batches leave in the order they came: wait for the one before this.
      turn_.wait(lock, [&] { return sent_ == job->order; });
      lock.unlock();
      send(*job);
      job->clear();
      lock.lock();
      ++sent_;
      spare_.push_back(std::move(job));
      turn_.notify_all();
      freed_.notify_all();
    }
  }

  // Seals the packets left plain, then obfuscates. A packet that cannot be sealed is
  // left as it is: the client drops it, and the sender's recovery resends its data.
  void seal(Job& job, std::size_t index) {
    if (!job.seals.empty() && job.key) {
      auto& hd = job.key->handles[index];
      if (!hd) {
        gnutls_datum_t k{job.key->key.data(), static_cast<unsigned>(job.key->key.size())};
        if (gnutls_aead_cipher_init(&hd, job.key->cipher, &k) != 0) hd = nullptr;
      }
      if (hd) {
        const std::size_t tag = gnutls_cipher_get_tag_size(job.key->cipher);
        for (auto& s : job.seals) {
          std::memcpy(s.payload, s.prefix.data(), Seal::kPrefix);
          std::size_t out = s.length + tag;
          if (gnutls_aead_cipher_encrypt(hd, s.nonce.data(), s.nonceLength, s.aad.data(), s.aadLength, tag, s.payload,
                                         s.length, s.payload, &out) == 0)
            sealed_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    if (salamander_)
      for (auto packet : job.obfuscate) salamander_->obfuscateInPlace(packet);
  }

  void send(Job& job) {
    auto& socket = job.listener->socket;
    // A full socket buffer gets a few short waits on a sending thread (none on the QUIC
    // thread); after that the batch is a loss for the sender's recovery.
    const int attempts = threaded() ? 20 : 1;
    for (std::size_t i = 0; i <= job.last; ++i) {
      for (int attempt = 0; attempt < attempts && !job.batches[i].empty(); ++attempt) {
        if (job.batches[i].send(socket, job.to) != asio::error::would_block) break;
#ifdef __linux__
        pollfd pfd{socket.native_handle(), POLLOUT, 0};
        ::poll(&pfd, 1, 5);
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
      }
    }
  }

  const std::optional<hy::Salamander>& salamander_;
  std::atomic<std::uint64_t>& sealed_;
  std::mutex mutex_;
  std::condition_variable work_, turn_, freed_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::unique_ptr<Job>> spare_;
  std::uint64_t submitted_ = 0, sent_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// While the QUIC thread writes a packet straight into a batch: the connection that
// writes and the room it writes into, for the encrypt callback (which gets no user
// data).
struct SealTarget {
  class ServerConn* conn = nullptr;
  std::span<std::uint8_t> room;
};
thread_local SealTarget tSealTarget;

class ServerConn;

struct Shared {
  asio::io_context& io;
  // The TCP targets' sockets live on a thread of their own, so that reading the targets
  // runs beside the QUIC work. Their handlers come back to `io`.
  asio::io_context& targetIo;
  ServerOptions options;
  ServerStats stats;
  tq::SelfSignedCertificate cert{kSerial, false};
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unordered_map<std::string, std::shared_ptr<ServerConn>> byCid;
  std::mutex seenMutex;
  std::set<std::uint16_t> seen;
  std::optional<hy::Salamander> salamander;
  std::unique_ptr<Sender> sender;
  std::string priority = quic::kPriority;
  Shared(asio::io_context& i, asio::io_context& t, ServerOptions o) : io(i), targetIo(t), options(std::move(o)) {
    if (options.salamanderPassword) salamander.emplace(*options.salamanderPassword);
    // Later items of a priority string override earlier ones.
    if (!options.cipher.empty()) priority += ":-CIPHER-ALL:+" + options.cipher;
    sender = std::make_unique<Sender>(salamander, options.sendingThreads, stats.sealedBySenders);
  }
  Listener* listenerFor(std::uint16_t port) {
    for (auto& l : listeners)
      if (l->port == port) return l.get();
    return listeners.empty() ? nullptr : listeners.front().get();
  }
};

using tq::cidKey;

// Bytes to send on a stream, in a block that is not zeroed first and is reused once
// acknowledged (fresh blocks of this size would each be mapped and faulted in anew).
struct Chunk {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t length = 0;
  std::size_t capacity = 0;
  bool fromTarget = false;
  std::uint8_t* data() { return bytes.get(); }
  std::size_t size() const { return length; }
};

struct ProxyStream {
  std::int64_t id = -1;
  bool isProxy = false;
  bool decided = false;
  std::vector<std::uint8_t> head;  // bytes before the kind of stream is known
  std::shared_ptr<tcp::socket> target;
  std::string targetName;  // the destination as the client named it
  bool connected = false;
  std::deque<std::vector<std::uint8_t>> toTarget;
  bool writingTarget = false;
  bool fromClientFin = false;
  std::deque<Chunk> tx;
  std::uint64_t txBase = 0, txSent = 0, txEnd = 0;
  bool finPending = false, finSent = false, blocked = false, queued = false, dead = false;
  bool readingTarget = false;
  // The targets' thread reads ahead of the sender, up to kMaxBuffered bytes from the
  // target not yet acknowledged by the client, and parks when that is reached.
  std::atomic<std::uint64_t> ahead{0};
  std::atomic<bool> readParked{false};
};

struct UdpRelay {
  std::uint32_t id = 0;
  std::shared_ptr<udp::socket> socket;
  hy::Defragmenter defrag;
  std::uint16_t nextPacketId = 1;
};

class ServerConn : public tq::ServerConnection<ServerConn, Shared> {
 public:
  explicit ServerConn(Shared& shared) : ServerConnection(shared), timer_(shared.io) {}
  ~ServerConn() { releaseHandles(); }

  bool init(const ngtcp2_pkt_hd& hd, Listener& l, const udp::endpoint& from) {
    ngtcp2_callbacks cb{};
    tq::setServerCallbacks<ServerConn>(cb);
    cb.encrypt = [](std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                    const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
                    const std::uint8_t* aad, std::size_t aadLength) {
      if (auto* self = tSealTarget.conn;
          self && self->deferSeal(dest, aead, ctx, plaintext, length, nonce, nonceLength, aad, aadLength))
        return 0;
      return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, length, nonce, nonceLength, aad, aadLength);
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) { return static_cast<ServerConn*>(user)->onHandshake(); };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* d,
                             std::size_t n, void* user, void*) {
      return static_cast<ServerConn*>(user)->onStreamData(id, d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t n, void* user,
                                     void*) { return static_cast<ServerConn*>(user)->onAcked(id, off, n); };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
      static_cast<ServerConn*>(user)->onStreamClose(id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      if (self->h3_ && !self->proxies_.contains(id)) nghttp3_conn_unblock_stream(self->h3_, id);
      if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
        it->second->blocked = false;
        self->enqueue(*it->second);
      }
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* d, std::size_t n, void* user) {
      static_cast<ServerConn*>(user)->onDatagram({d, n});
      return 0;
    };

    auto start = tq::serverStart(hd, kScidLength);
    auto& [scid, settings, params] = start;
    settings.max_tx_udp_payload_size = kPacketSize - (shared_.salamander ? hy::Salamander::kSaltSize : 0);
    settings.no_pmtud = 1;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.max_window = shared_.options.connectionWindow;
    settings.cc_algo = shared_.options.congestion == Congestion::Bbr2 ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
    settings.max_stream_window = shared_.options.streamWindow;
    params.initial_max_stream_data_bidi_local = shared_.options.streamWindow;
    params.initial_max_stream_data_bidi_remote = shared_.options.streamWindow;
    params.initial_max_stream_data_uni = shared_.options.streamWindow;
    params.initial_max_data = shared_.options.connectionWindow;
    params.max_datagram_frame_size = 65535;

    remote_.assign(from);
    ngtcp2_path path{l.local.addr(), remote_.addr(), nullptr};
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;
    tq::initServerSession(tls_, conn_, &ref_, shared_.cert.cred, "h3", shared_.priority.c_str());
    // The library's own secret handling, except that the 1-RTT packet key is kept for
    // the sending threads.
    gnutls_handshake_set_secret_function(
        tls_, [](gnutls_session_t session, gnutls_record_encryption_level_t tlsLevel, const void* rxSecret,
                 const void* txSecret, std::size_t length) {
          auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
          auto* self = static_cast<ServerConn*>(ref->user_data);
          ngtcp2_conn* conn = ref->get_conn(ref);
          const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tlsLevel);
          if (rxSecret && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                                                  static_cast<const std::uint8_t*>(rxSecret), length) != 0)
            return -1;
          if (!txSecret) return 0;
          const bool app = level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
          std::array<std::uint8_t, 64> key{}, iv{}, hp{};
          if (ngtcp2_crypto_derive_and_install_tx_key(conn, app ? key.data() : nullptr, app ? iv.data() : nullptr,
                                                      app ? hp.data() : nullptr, level,
                                                      static_cast<const std::uint8_t*>(txSecret), length) != 0)
            return -1;
          if (app) self->keepSealKey(key, ngtcp2_conn_get_crypto_ctx(conn));
          return 0;
        });
    cids_.push_back(cidKey(scid.data, scid.datalen));
    cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    return true;
  }

  void onPacket(Listener& l, const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
    if (closed_) return;
    quic::SockAddr remote(from);
    ngtcp2_path path{l.local.addr(), remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), quic::now());
    if (rv != 0) return close(rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING);
    if (authenticated_) {
      std::lock_guard lock(shared_.seenMutex);
      shared_.seen.insert(l.port);
    }
  }

  void flushNow() { flush(); }

  // The encrypt callback while this connection writes straight into a batch: a large
  // 1-RTT packet is left for a sending thread to seal, all but the bytes that header
  // protection samples, which are sealed here (the AEADs in use are stream ciphers, so
  // those bytes come out the same as in the whole). False: seal it now, as usual.
  bool deferSeal(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                 const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
                 const std::uint8_t* aad, std::size_t aadLength) {
    constexpr std::size_t kMinDeferred = 1024;
    Seal seal;
    const auto room = tSealTarget.room;
    if (!sealKey_ || dest != plaintext || length < kMinDeferred || aadLength == 0 || aadLength > seal.aad.size() ||
        nonceLength > seal.nonce.size() || (aad[0] & 0x80) != 0 || dest < room.data() ||
        dest + length + aead->max_overhead > room.data() + room.size())
      return false;
    if (!sealHandle_) {
      sealHandle_ = ctx->native_handle;
    } else if (sealHandle_ != ctx->native_handle) {
      // The keys were updated: from now on every packet is sealed here.
      sealKey_.reset();
      return false;
    }
    seal.payload = dest;
    seal.length = length;
    std::memcpy(seal.nonce.data(), nonce, nonceLength);
    seal.nonceLength = nonceLength;
    std::memcpy(seal.aad.data(), aad, aadLength);
    seal.aadLength = aadLength;
    std::memcpy(seal.prefix.data(), plaintext, Seal::kPrefix);
    std::array<std::uint8_t, Seal::kPrefix + 32> head;
    std::size_t out = head.size();
    if (gnutls_aead_cipher_encrypt(static_cast<gnutls_aead_cipher_hd_t>(ctx->native_handle), nonce, nonceLength, aad,
                                   aadLength, aead->max_overhead, plaintext, Seal::kPrefix, head.data(), &out) != 0)
      return false;
    std::memcpy(dest, head.data(), Seal::kPrefix);
    pendingSeals_.push_back(seal);
    pendingHandle_ = ctx->native_handle;
    pendingTag_ = aead->max_overhead;
    return true;
  }

  // The 1-RTT packet key, as TLS hands it over; kept only for the stream-cipher AEADs.
  void keepSealKey(const std::array<std::uint8_t, 64>& key, const ngtcp2_crypto_ctx* ctx) {
    if (!ctx || !shared_.sender->threaded()) return;
    const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(ctx->aead.native_handle));
    if (cipher != GNUTLS_CIPHER_AES_128_GCM && cipher != GNUTLS_CIPHER_AES_256_GCM &&
        cipher != GNUTLS_CIPHER_CHACHA20_POLY1305)
      return;
    const std::size_t length = ngtcp2_crypto_aead_keylen(&ctx->aead);
    if (length == 0 || length > key.size()) return;
    auto k = std::make_shared<SealKey>();
    k->cipher = cipher;
    k->key.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
    sealKey_ = std::move(k);
    sealHandle_ = nullptr;
  }

  void close(bool sendClose) {
    if (closed_) return;
    if (sendClose && tq::canSendClose(conn_)) {
      std::array<std::uint8_t, kPacketSize> buf;
      ngtcp2_path_storage ps;
      if (const auto n = tq::writeConnectionClose(conn_, ps, {buf.data(), buf.size() - 8})) send(ps.path, {buf.data(), n});
      sendBatch();
    }
    silentClose();
  }

  // Forgets the connection without telling the client.
  void silentClose() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ec;
    for (auto& [id, p] : proxies_)
      if (p->target) closeTarget(p->target);
    for (auto& [id, u] : udp_) u->socket->close(ec);
    forgetConnectionIds();
  }

 private:
  int onHandshake() {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      static_cast<ServerConn*>(user)->headers_[id].emplace_back(std::string(reinterpret_cast<char*>(n.base), n.len),
                                                               std::string(reinterpret_cast<char*>(v.base), v.len));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, std::int64_t id, int, void* user, void*) {
      return static_cast<ServerConn*>(user)->onRequest(id);
    };
    cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t n, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
      ngtcp2_conn_extend_max_offset(self->conn_, n);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
      ngtcp2_conn_extend_max_offset(self->conn_, n);
      return 0;
    };
    return tq::startH3Server(h3_, conn_, cb, this);
  }

  int onRequest(std::int64_t id) {
    std::string path, auth, rx;
    for (auto& [n, v] : headers_[id]) {
      if (n == ":path") path = v;
      if (n == "hysteria-auth") auth = v;
      if (n == "hysteria-cc-rx") rx = v;
    }
    headers_.erase(id);
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), 0};
    };
    if (path == "/auth" && auth == shared_.options.password) {
      authenticated_ = true;
      shared_.stats.authOk++;
      std::uint64_t clientRx = 0;
      std::from_chars(rx.data(), rx.data() + rx.size(), clientRx);
      std::uint64_t prev = shared_.stats.maxSeenClientRx.load();
      while (clientRx > prev && !shared_.stats.maxSeenClientRx.compare_exchange_weak(prev, clientRx)) {
      }
      respStrings_ = {":status", "233", "hysteria-udp", shared_.options.udpEnabled ? "true" : "false",
                      "hysteria-cc-rx", shared_.options.rxReply, "hysteria-padding", hy::randomPadding(16, 64)};
    } else {
      shared_.stats.authRefused++;
      respStrings_ = {":status", "404", "content-type", "text/plain", "x-nothing", "here", "server", "test"};
    }
    std::array<nghttp3_nv, 4> nva{nv(respStrings_[0], respStrings_[1]), nv(respStrings_[2], respStrings_[3]),
                                  nv(respStrings_[4], respStrings_[5]), nv(respStrings_[6], respStrings_[7])};
    nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), nullptr);
    return 0;
  }

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if ((id & 0x3) == 0x2 || h3Requests_.contains(id)) return feedH3(id, data, len, fin);
    auto& p = proxies_[id];
    if (!p) {
      p = std::make_shared<ProxyStream>();
      p->id = id;
    }
    if (p->dead) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
      return 0;
    }
    if (!p->decided) {
      p->head.insert(p->head.end(), data, data + len);
      std::size_t pos = 0;
      auto type = hy::readVarint(p->head, pos);
      if (!type) return 0;
      if (*type != hy::kTcpRequestId) {
        // An ordinary HTTP/3 request stream.
        auto head = std::move(p->head);
        proxies_.erase(id);
        h3Requests_.insert(id);
        return feedH3(id, head.data(), head.size(), fin);
      }
      auto req = hy::parseTcpRequest(p->head);
      if (!req) {
        p->dead = true;
        ngtcp2_conn_shutdown_stream(conn_, id, 0x101);
        return 0;
      }
      if (!*req) return 0;
      p->decided = true;
      p->isProxy = true;
      const std::size_t consumed = (*req)->consumed;
      ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
      ngtcp2_conn_extend_max_offset(conn_, consumed);
      if (p->head.size() > consumed)
        p->toTarget.emplace_back(p->head.begin() + static_cast<std::ptrdiff_t>(consumed), p->head.end());
      p->head.clear();
      p->fromClientFin = fin;
      if (!authenticated_) {
        p->dead = true;
        ngtcp2_conn_shutdown_stream(conn_, id, 0x101);
        return 0;
      }
      shared_.stats.streams++;
      connectTarget(p, (*req)->address);
      return 0;
    }
    if (len) p->toTarget.emplace_back(data, data + len);
    if (fin) p->fromClientFin = true;
    pumpToTarget(p);
    return 0;
  }

  int feedH3(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto n = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(n));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(n));
    return 0;
  }

  void connectTarget(std::shared_ptr<ProxyStream> p, const std::string& address) {
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
    if (shared_.options.anyTarget) return resolveTarget(std::move(p), host, port);
    error_code ec;
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || colon == std::string::npos || !ip.is_loopback()) {
      // Tests only ever proxy to loopback targets.
      return respond(p, false, "only loopback targets here");
    }
    p->targetName = address;
    dialTarget(std::move(p), {tcp::endpoint(ip, static_cast<std::uint16_t>(port))});
  }

  void resolveTarget(std::shared_ptr<ProxyStream> p, const std::string& host, unsigned port) {
    auto resolver = std::make_shared<tcp::resolver>(shared_.targetIo);
    auto done = asio::bind_executor(shared_.io, [self = shared_from_this(), p, resolver](
                                                    error_code e, tcp::resolver::results_type results) {
      if (self->closed_ || p->dead) return;
      if (e || results.empty()) return self->respond(p, false, "resolve: " + e.message());
      std::vector<tcp::endpoint> endpoints;
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      p->targetName = results.begin()->host_name() + ":" + results.begin()->service_name();
      self->dialTarget(p, std::move(endpoints));
    });
    asio::post(shared_.targetIo, [resolver, host, port, done = std::move(done)]() mutable {
      resolver->async_resolve(host, std::to_string(port), std::move(done));
    });
  }

  void dialTarget(std::shared_ptr<ProxyStream> p, std::vector<tcp::endpoint> endpoints) {
    p->target = std::make_shared<tcp::socket>(shared_.targetIo);
    auto done = asio::bind_executor(shared_.io, [self = shared_from_this(), p](error_code e, const tcp::endpoint&) {
      if (self->closed_ || p->dead) return;
      if (e) return self->respond(p, false, "connect: " + e.message());
      p->connected = true;
      if (!p->targetName.empty()) self->shared_.stats.targets.add(p->targetName);
      self->respond(p, true, "");
      self->pumpToTarget(p);
      self->readTarget(p);
    });
    asio::post(shared_.targetIo, [sock = p->target, endpoints = std::move(endpoints), done = std::move(done)]() mutable {
      asio::async_connect(*sock, endpoints, std::move(done));
    });
  }

  // Every operation on a target socket starts on the targets' thread.
  void closeTarget(const std::shared_ptr<tcp::socket>& sock) {
    asio::post(shared_.targetIo, [sock] {
      error_code ec;
      sock->close(ec);
    });
  }

  void respond(const std::shared_ptr<ProxyStream>& p, bool ok, const std::string& message) {
    auto response = hy::encodeTcpResponse(ok, message, hy::randomBetween(0, 64));
    if (shared_.options.badStreamResponse) response[0] = 0x07;
    queue(*p, response);
    if (!ok) {
      p->finPending = true;
      p->dead = true;
    }
    flush();
  }

  void pumpToTarget(const std::shared_ptr<ProxyStream>& p) {
    if (!p->connected || p->writingTarget || closed_) return;
    if (p->toTarget.empty()) {
      if (p->fromClientFin) {
        asio::post(shared_.targetIo, [sock = p->target] {
          error_code ec;
          sock->shutdown(tcp::socket::shutdown_send, ec);
        });
      }
      return;
    }
    p->writingTarget = true;
    // Everything queued goes in one gathering write, from where it lies.
    struct Batch {
      std::deque<std::vector<std::uint8_t>> blocks;
      std::vector<asio::const_buffer> buffers;
    };
    auto chunk = std::make_shared<Batch>();
    chunk->blocks.swap(p->toTarget);
    for (const auto& b : chunk->blocks) chunk->buffers.emplace_back(b.data(), b.size());
    auto written = asio::bind_executor(shared_.io, [self = shared_from_this(), p, chunk](error_code e, std::size_t n) {
      p->writingTarget = false;
      if (self->closed_) return;
      if (e) {
        p->dead = true;
        ngtcp2_conn_shutdown_stream(self->conn_, p->id, 0x101);
        self->flush();
        return;
      }
      // Credit goes back only once the target took the bytes: that is the backpressure.
      ngtcp2_conn_extend_max_stream_offset(self->conn_, p->id, n);
      ngtcp2_conn_extend_max_offset(self->conn_, n);
      self->pumpToTarget(p);
      self->flush();
    });
    asio::post(shared_.targetIo, [sock = p->target, chunk, written = std::move(written)]() mutable {
      asio::async_write(*sock, chunk->buffers, std::move(written));
    });
  }

  void readTarget(const std::shared_ptr<ProxyStream>& p) {
    if (p->readingTarget || closed_ || p->dead || p->finPending) return;
    p->readingTarget = true;
    asio::post(shared_.targetIo, [self = shared_from_this(), p] { self->readTargetLoop(p); });
  }

  // On the targets' thread: one read after another, each block handed to the QUIC thread
  // as it is (it becomes the send chunk: no copy). Ends when the socket is closed.
  void readTargetLoop(const std::shared_ptr<ProxyStream>& p) {
    if (p->ahead.load() >= kMaxBuffered) {
      p->readParked.store(true);
      // Acknowledgements may have made room meanwhile; whoever clears the flag goes on.
      if (p->ahead.load() >= kMaxBuffered || !p->readParked.exchange(false)) return;
    }
    auto buf = std::make_shared<Chunk>(takeChunk(kTargetRead));
    p->target->async_read_some(
        asio::buffer(buf->data(), buf->capacity), [self = shared_from_this(), p, buf](error_code e, std::size_t n) {
          if (!e) p->ahead += n;
          asio::post(self->shared_.io, [self, p, buf, e, n] { self->onTargetData(p, *buf, e, n); });
          if (!e) self->readTargetLoop(p);
        });
  }

  void onTargetData(const std::shared_ptr<ProxyStream>& p, Chunk& buf, error_code e, std::size_t n) {
    if (closed_ || p->dead) return;
    if (e) {
      p->finPending = true;
      enqueue(*p);
      flush();
      return;
    }
    buf.length = n;
    buf.fromTarget = true;
    p->txEnd += n;
    p->tx.push_back(std::move(buf));
    enqueue(*p);
    flush();
  }

  void queue(ProxyStream& p, std::span<const std::uint8_t> data) {
    Chunk c = takeChunk(data.size());
    std::memcpy(c.data(), data.data(), data.size());
    c.length = data.size();
    p.tx.push_back(std::move(c));
    p.txEnd += data.size();
    enqueue(p);
  }

  // Both threads take blocks; acknowledged ones come back here.
  Chunk takeChunk(std::size_t atLeast) {
    if (atLeast <= kTargetRead) {
      std::lock_guard lock(spareMutex_);
      if (!spare_.empty()) {
        Chunk c = std::move(spare_.back());
        spare_.pop_back();
        c.length = 0;
        c.fromTarget = false;
        return c;
      }
    }
    Chunk c;
    c.capacity = std::max(atLeast, kTargetRead);
    c.bytes.reset(new std::uint8_t[c.capacity]);
    return c;
  }

  void recycleChunk(Chunk&& c) {
    std::lock_guard lock(spareMutex_);
    if (spare_.size() < 32) spare_.push_back(std::move(c));
  }

  void enqueue(ProxyStream& p) {
    if (p.queued || p.blocked) return;
    if (p.txSent == p.txEnd && (!p.finPending || p.finSent)) return;
    p.queued = true;
    sendQueue_.push_back(p.id);
  }

  int onAcked(std::int64_t id, std::uint64_t off, std::uint64_t n) {
    auto it = proxies_.find(id);
    if (it == proxies_.end() || !it->second->isProxy) {
      if (h3_) nghttp3_conn_add_ack_offset(h3_, id, n);
      return 0;
    }
    auto& p = *it->second;
    std::uint64_t freed = 0;
    while (!p.tx.empty() && p.txBase + p.tx.front().size() <= off + n) {
      auto& front = p.tx.front();
      p.txBase += front.size();
      if (front.fromTarget) freed += front.size();
      if (front.capacity == kTargetRead) recycleChunk(std::move(front));
      p.tx.pop_front();
    }
    if (freed > 0 && p.ahead.fetch_sub(freed) - freed < kMaxBuffered && p.readParked.exchange(false))
      asio::post(shared_.targetIo, [self = shared_from_this(), p = it->second] { self->readTargetLoop(p); });
    return 0;
  }

  void onStreamClose(std::int64_t id) {
    // Each closed stream the client opened makes room for another, as QUIC servers do.
    if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    if (h3_) nghttp3_conn_close_stream(h3_, id, 0);
    h3Requests_.erase(id);
    auto it = proxies_.find(id);
    if (it == proxies_.end()) return;
    auto p = it->second;
    p->dead = true;
    // Keep the target open until what it sent us is written out; then close it.
    if (p->target) closeTarget(p->target);
    proxies_.erase(it);
  }

  void onDatagram(std::span<const std::uint8_t> data) {
    if (!authenticated_ || !shared_.options.udpEnabled) return;
    auto m = hy::parseUdpMessage(data);
    if (!m) {
      shared_.stats.droppedPackets++;
      return;
    }
    auto& relay = udp_[m->sessionId];
    if (!relay) {
      relay = std::make_shared<UdpRelay>();
      relay->id = m->sessionId;
      relay->socket = std::make_shared<udp::socket>(shared_.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      asio::co_spawn(shared_.io, udpReceive(relay), asio::detached);
    }
    auto whole = relay->defrag.feed(std::move(*m));
    if (!whole) return;
    shared_.stats.udpPackets++;
    auto colon = whole->address.rfind(':');
    if (colon == std::string::npos) return;
    std::string host = whole->address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    std::from_chars(whole->address.data() + colon + 1, whole->address.data() + whole->address.size(), port);
    error_code ec;
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || (!ip.is_loopback() && !shared_.options.anyTarget)) return;
    relay->socket->send_to(asio::buffer(whole->payload), udp::endpoint(ip, static_cast<std::uint16_t>(port)), 0, ec);
  }

  asio::awaitable<void> udpReceive(std::shared_ptr<UdpRelay> relay) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      error_code ec;
      auto n = co_await relay->socket->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) co_return;
      hy::UdpMessage m;
      m.sessionId = relay->id;
      m.address = from.address().to_string() + ":" + std::to_string(from.port());
      m.payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      const std::size_t room = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kRelayPacketSize) - 48;
      if (hy::udpHeaderSize(m.address) + n > room) m.packetId = relay->nextPacketId++;
      auto frags = hy::fragmentUdpMessage(m, room);
      if (!frags) continue;
      if (shared_.options.garbageDatagrams) {
        // Claims more address than it carries, then a fragment beyond its count.
        datagrams_.push_back({0, 0, 0, 1, 0, 0, 0, 1, 0x3f, 'x'});
        auto bogus = (*frags)[0];
        bogus[6] = 5;
        bogus[7] = 2;
        datagrams_.push_back(std::move(bogus));
      }
      for (auto& f : *frags) datagrams_.push_back(std::move(f));
      flush();
    }
  }

  // The open listener a packet on `path` leaves from, and in `to` where it goes; null when
  // that listener is gone.
  Listener* openListener(const ngtcp2_path& path, udp::endpoint& to) {
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    udp::endpoint local;
    std::memcpy(local.data(), path.local.addr, path.local.addrlen);
    Listener* l = shared_.listenerFor(local.port());
    return l && l->socket.is_open() ? l : nullptr;
  }

  Sender::Job& job() {
    if (!job_) job_ = shared_.sender->take();
    return *job_;
  }

  void send(const ngtcp2_path& path, std::span<const std::uint8_t> pkt) {
    udp::endpoint to;
    Listener* l = openListener(path, to);
    if (!l) return;
    if (shared_.salamander) {
      shared_.salamander->obfuscate(pkt, obf_);
      pkt = obf_;
    }
    place(l, to, pkt, false);
  }

  // A copy of `pkt` at the end of the batch for `l` and `to` (what waits for another
  // path goes first); obfuscated by the sender when `obfuscate`.
  void place(Listener* l, const udp::endpoint& to, std::span<const std::uint8_t> pkt, bool obfuscate) {
    if (job_ && !job_->empty() && (l != job_->listener || to != job_->to)) sendBatch();
    auto room = job().reserve(pkt.size());
    if (room.size() < pkt.size()) {
      sendBatch();
      room = job().reserve(pkt.size());
      if (room.size() < pkt.size()) return;
    }
    std::memcpy(room.data(), pkt.data(), pkt.size());
    job_->listener = l;
    job_->to = to;
    job_->commit(pkt.size());
    if (obfuscate) job_->obfuscate.push_back(room.first(pkt.size()));
  }

  // A packet written in place into the current batch (`room`, salt room first when
  // obfuscating).
  void commitPacket(const ngtcp2_path& path, std::span<std::uint8_t> room) {
    udp::endpoint to;
    Listener* l = openListener(path, to);
    if (!l) return pendingSeals_.clear();
    const bool obfuscate = shared_.salamander.has_value();
    if (!job_->empty() && (l != job_->listener || to != job_->to)) {
      // Another path (the client hopped): the run so far goes first, and this packet,
      // sealed here, follows as a copy.
      sealPendingNow();
      std::vector<std::uint8_t> packet(room.begin(), room.end());
      return place(l, to, packet, obfuscate);
    }
    job_->listener = l;
    job_->to = to;
    job_->commit(room.size());
    if (!pendingSeals_.empty()) {
      job_->key = sealKey_;
      job_->seals.insert(job_->seals.end(), pendingSeals_.begin(), pendingSeals_.end());
      pendingSeals_.clear();
    }
    if (obfuscate) job_->obfuscate.push_back(room);
  }

  // Seals what deferSeal left, on this thread.
  void sealPendingNow() {
    for (auto& s : pendingSeals_) {
      std::memcpy(s.payload, s.prefix.data(), Seal::kPrefix);
      std::size_t out = s.length + pendingTag_;
      gnutls_aead_cipher_encrypt(static_cast<gnutls_aead_cipher_hd_t>(pendingHandle_), s.nonce.data(), s.nonceLength,
                                 s.aad.data(), s.aadLength, pendingTag_, s.payload, s.length, s.payload, &out);
    }
    pendingSeals_.clear();
  }

  // Hands the current batches to the sender.
  void sendBatch() {
    if (!job_ || job_->empty()) return;
    if (!job_->listener || !job_->listener->socket.is_open()) return job_->clear();
    shared_.sender->submit(std::move(job_));
  }

  void flush() {
    if (closed_ || !conn_) return;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    const auto ts = quic::now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const std::size_t maxPacket = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    maybeUpdateKeys(ts);
    pendingSeals_.clear();
    const std::size_t salt = shared_.salamander ? hy::Salamander::kSaltSize : 0;
    int packets = 0;
    while (packets < kFlushPackets) {
      auto room = job().reserve(maxPacket + salt);
      if (room.empty()) {
        sendBatch();
        room = job().reserve(maxPacket + salt);
        if (room.empty()) break;
      }
      std::uint8_t* const buf = room.data() + salt;
      std::int64_t sid = -1;
      int fin = 0;
      std::array<ngtcp2_vec, 16> vec{};
      std::size_t cnt = 0, total = 0;
      ProxyStream* proxy = nullptr;
      bool h3Data = false;
      const bool credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
      if (h3_ && credit) {
        std::array<nghttp3_vec, 16> hv{};
        auto n = nghttp3_conn_writev_stream(h3_, &sid, &fin, hv.data(), hv.size());
        if (n < 0) return close(true);
        if (sid >= 0) {
          h3Data = true;
          cnt = static_cast<std::size_t>(n);
          for (std::size_t i = 0; i < cnt; ++i) vec[i] = {hv[i].base, hv[i].len}, total += hv[i].len;
        }
      }
      const bool dgram = !h3Data && !datagrams_.empty();
      if (!h3Data && !dgram && credit) {
        while (!sendQueue_.empty()) {
          auto it = proxies_.find(sendQueue_.front());
          if (it == proxies_.end()) {
            sendQueue_.pop_front();
            continue;
          }
          auto& p = *it->second;
          if (p.blocked || (p.txSent == p.txEnd && (!p.finPending || p.finSent))) {
            p.queued = false;
            sendQueue_.pop_front();
            continue;
          }
          proxy = &p;
          sid = p.id;
          std::uint64_t pos = p.txBase;
          for (auto& c : p.tx) {
            if (cnt == vec.size()) break;
            const std::uint64_t end = pos + c.size();
            if (end > p.txSent) {
              const std::size_t skip = static_cast<std::size_t>(p.txSent > pos ? p.txSent - pos : 0);
              vec[cnt++] = {c.data() + skip, c.size() - skip};
              total += c.size() - skip;
            }
            pos = end;
          }
          fin = p.finPending && p.txSent + total == p.txEnd ? 1 : 0;
          break;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1, nwrite;
      if (dgram) {
        int accepted = 0;
        ngtcp2_vec dv{datagrams_.front().data(), datagrams_.front().size()};
        tSealTarget = {this, {buf, maxPacket}};
        nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, maxPacket, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
        tSealTarget = {};
        if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) datagrams_.pop_front();
        if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE)
          continue;
        if (nwrite < 0) return close(true);
      } else {
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        tSealTarget = {this, {buf, maxPacket}};
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, maxPacket, &datalen, flags, sid, vec.data(),
                                           cnt, ts);
        tSealTarget = {};
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            if (h3Data) nghttp3_conn_block_stream(h3_, sid);
            if (proxy) proxy->blocked = true, proxy->queued = false, sendQueue_.pop_front();
            continue;
          }
          if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
            if (h3Data) nghttp3_conn_shutdown_stream_write(h3_, sid);
            if (proxy) proxy->finSent = true, proxy->queued = false, sendQueue_.pop_front();
            continue;
          }
          if (nwrite == NGTCP2_ERR_WRITE_MORE) {
            account(h3Data, proxy, sid, datalen, total, fin);
            continue;
          }
          return close(true);
        }
        account(h3Data, proxy, sid, datalen, total, fin);
      }
      if (nwrite == 0) {
        pendingSeals_.clear();
        break;
      }
      commitPacket(ps.path, room.first(static_cast<std::size_t>(nwrite) + salt));
      ++packets;
    }
    sendBatch();
    // No pacing: this server has no fixed-rate mode, and its controller sends as
    // acknowledgements allow. A full run goes on once other work had its turn.
    if (packets == kFlushPackets && !flushPosted_) {
      flushPosted_ = true;
      asio::post(shared_.io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->flushPosted_ = false;
          self->flush();
        }
      });
    }
    arm();
  }

  void maybeUpdateKeys(ngtcp2_tstamp ts) {
    const auto interval = shared_.options.keyUpdateInterval;
    if (interval.count() == 0 || !ngtcp2_conn_get_handshake_completed(conn_)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastKeyUpdate_ < interval) return;
    // Refused until the handshake is confirmed and the last update was answered.
    if (ngtcp2_conn_initiate_key_update(conn_, ts) == 0) {
      lastKeyUpdate_ = now;
      shared_.stats.keyUpdates++;
    }
  }

  void account(bool h3Data, ProxyStream* p, std::int64_t sid, ngtcp2_ssize datalen, std::size_t total, int fin) {
    if (datalen < 0) return;
    if (h3Data) {
      nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(datalen));
      return;
    }
    if (!p) return;
    p->txSent += static_cast<std::uint64_t>(datalen);
    if (fin && static_cast<std::size_t>(datalen) == total) p->finSent = true;
    if (!sendQueue_.empty() && sendQueue_.front() == p->id) {
      sendQueue_.pop_front();
      p->queued = false;
      enqueue(*p);
    }
  }

  void arm() {
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    if (armed_ <= expiry && armed_ > quic::now()) return;
    armed_ = expiry;
    timer_.expires_at(quic::toTimePoint(expiry));
    timer_.async_wait([weak = weak_from_this(), expiry](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_ || self->armed_ != expiry) return;
      self->armed_ = UINT64_MAX;
      int rv = ngtcp2_conn_handle_expiry(self->conn_, quic::now());
      if (rv != 0) return self->close(false);
      self->flush();
    });
  }

  quic::SockAddr remote_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::unique_ptr<Sender::Job> job_;  // the batch being filled
  std::shared_ptr<SealKey> sealKey_;  // none: every packet is sealed on this thread
  void* sealHandle_ = nullptr;        // ngtcp2's cipher handle for that key
  std::vector<Seal> pendingSeals_;    // of the packet being written
  void* pendingHandle_ = nullptr;
  std::size_t pendingTag_ = 0;
  std::vector<std::uint8_t> obf_;
  bool closed_ = false;
  bool flushPosted_ = false;
  std::chrono::steady_clock::time_point lastKeyUpdate_{};
  bool authenticated_ = false;
  std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> headers_;
  std::vector<std::string> respStrings_;
  std::set<std::int64_t> h3Requests_;
  std::unordered_map<std::int64_t, std::shared_ptr<ProxyStream>> proxies_;
  std::deque<std::int64_t> sendQueue_;
  std::mutex spareMutex_;
  std::vector<Chunk> spare_;
  std::unordered_map<std::uint32_t, std::shared_ptr<UdpRelay>> udp_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
};

}  // namespace

struct TestServer::Impl : std::enable_shared_from_this<TestServer::Impl> {
  // Declared first, gone last: the sockets of connections still queued in `io` or held by
  // `shared` belong to it.
  asio::io_context targetIo;
  asio::io_context io;
  Shared shared;
  std::vector<std::uint16_t> ports;
  std::thread thread, targetThread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work, targetWork;

  explicit Impl(ServerOptions options) : shared(io, targetIo, std::move(options)) {}

  void openListeners(bool reuse) {
    for (int i = 0; i < shared.options.portCount; ++i) {
      auto l = std::make_unique<Listener>(io);
      l->socket.open(udp::v4());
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
      co_await l->socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !l->socket.is_open()) co_return;
      touched.clear();
      for (int batch = 0; batch < 64; ++batch) {
        const auto run = hy::receiveRun(l->socket, buf, from, ec);
        if (ec || run.segment == 0) break;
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
      if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kScidLength) != 0) {
        shared.stats.droppedPackets++;
        return nullptr;
      }
      auto it = shared.byCid.find(cidKey(vc.dcid, vc.dcidlen));
      if (it != shared.byCid.end()) {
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
      for (const auto& c : conn->cids()) shared.byCid[c] = conn;
      shared.stats.connections++;
      conn->onPacket(*l, from, pkt);
      return conn;
    }
  }
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->openListeners(false);
  impl_->work.emplace(impl_->io.get_executor());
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
  std::lock_guard lock(impl_->shared.seenMutex);
  return impl_->shared.seen;
}

namespace {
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
