// The Hysteria 2 test server's pieces shared by its files: listeners, packet sealing and the
// sending threads, the connection state and one server connection (ServerConn, whose methods
// live in test_server_conn.cpp, _streams.cpp and _sender.cpp). Private to the node servers.
#pragma once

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

namespace velmora::test::hysteria2::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
namespace hy = velmora::engine::hysteria2;
namespace quic = velmora::engine::quic;
namespace tq = velmora::test::quic;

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
inline thread_local SealTarget tSealTarget;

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

  bool init(const ngtcp2_pkt_hd& hd, Listener& l, const udp::endpoint& from);

  void onPacket(Listener& l, const udp::endpoint& from, std::span<const std::uint8_t> pkt);

  void flushNow() { flush(); }

  // The encrypt callback while this connection writes straight into a batch: a large
  // 1-RTT packet is left for a sending thread to seal, all but the bytes that header
  // protection samples, which are sealed here (the AEADs in use are stream ciphers, so
  // those bytes come out the same as in the whole). False: seal it now, as usual.
  bool deferSeal(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                 const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
                 const std::uint8_t* aad, std::size_t aadLength);

  // The 1-RTT packet key, as TLS hands it over; kept only for the stream-cipher AEADs.
  void keepSealKey(const std::array<std::uint8_t, 64>& key, const ngtcp2_crypto_ctx* ctx);

  void close(bool sendClose);

  // Forgets the connection without telling the client.
  void silentClose();

 private:
  int onHandshake();

  int onRequest(std::int64_t id);

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);

  int feedH3(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);

  void connectTarget(std::shared_ptr<ProxyStream> p, const std::string& address);

  void resolveTarget(std::shared_ptr<ProxyStream> p, const std::string& host, unsigned port);

  void dialTarget(std::shared_ptr<ProxyStream> p, std::vector<tcp::endpoint> endpoints);

  // Every operation on a target socket starts on the targets' thread.
  void closeTarget(const std::shared_ptr<tcp::socket>& sock);

  void respond(const std::shared_ptr<ProxyStream>& p, bool ok, const std::string& message);

  void pumpToTarget(const std::shared_ptr<ProxyStream>& p);

  void readTarget(const std::shared_ptr<ProxyStream>& p);

  // On the targets' thread: one read after another, each block handed to the QUIC thread
  // as it is (it becomes the send chunk: no copy). Ends when the socket is closed.
  void readTargetLoop(const std::shared_ptr<ProxyStream>& p);

  void onTargetData(const std::shared_ptr<ProxyStream>& p, Chunk& buf, error_code e, std::size_t n);

  void queue(ProxyStream& p, std::span<const std::uint8_t> data);

  // Both threads take blocks; acknowledged ones come back here.
  Chunk takeChunk(std::size_t atLeast);

  void recycleChunk(Chunk&& c);

  void enqueue(ProxyStream& p);

  int onAcked(std::int64_t id, std::uint64_t off, std::uint64_t n);

  void onStreamClose(std::int64_t id);

  void onDatagram(std::span<const std::uint8_t> data);

  asio::awaitable<void> udpReceive(std::shared_ptr<UdpRelay> relay);

  // The open listener a packet on `path` leaves from, and in `to` where it goes; null when
  // that listener is gone.
  Listener* openListener(const ngtcp2_path& path, udp::endpoint& to);

  Sender::Job& job();

  void send(const ngtcp2_path& path, std::span<const std::uint8_t> pkt);

  // A copy of `pkt` at the end of the batch for `l` and `to` (what waits for another
  // path goes first); obfuscated by the sender when `obfuscate`.
  void place(Listener* l, const udp::endpoint& to, std::span<const std::uint8_t> pkt, bool obfuscate);

  // A packet written in place into the current batch (`room`, salt room first when
  // obfuscating).
  void commitPacket(const ngtcp2_path& path, std::span<std::uint8_t> room);

  // Seals what deferSeal left, on this thread.
  void sealPendingNow();

  // Hands the current batches to the sender.
  void sendBatch();

  void flush();

  void maybeUpdateKeys(ngtcp2_tstamp ts);

  void account(bool h3Data, ProxyStream* p, std::int64_t sid, ngtcp2_ssize datalen, std::size_t total, int fin);

  void arm();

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

}  // namespace velmora::test::hysteria2::detail
