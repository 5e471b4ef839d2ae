/*
 * Runs a small QUIC server on a loopback UDP socket and answers DNS queries by asking an upstream
 * over plain UDP. Serving happens on one io_context thread: receive() hands each datagram to
 * handle(), which finds the connection by destination connection id or accepts a new one, then
 * calls onPacket(). ngtcp2 callbacks fired while the packet is read gather the query, ask the
 * upstream and queue the answer; the flush() that follows sends it and arms the timer. With ALPN
 * "h3" stream bytes go through nghttp3, otherwise they are length-prefixed messages. Connections
 * share one Shared object, whose byCid map keeps them alive.
 */
#include "tests/engine/dns/doq_server.h"

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/transport/quic/connection.h"
#include "engine/transport/quic/h3.h"
#include "engine/transport/quic/stream_send.h"
#include "engine/transport/quic/quic_util.h"
#include "tools/nodes/quic_server.h"

namespace velmora::engine::dns::test {

namespace {

namespace asio = boost::asio;
namespace quic = velmora::engine::quic;
namespace tq = velmora::test::quic;
using asio::ip::udp;
using boost::system::error_code;

// Used both to create our connection ids and to parse incoming packets. Short-header packets don't
// carry the length of their id, so the two uses must agree or established connections would not be
// found.
constexpr std::size_t kScidLength = 18;
// Caps ngtcp2's datagram payload as well as the buffers in flush() and close(), so the limit and
// the buffers change together.
constexpr std::size_t kPacketSize = 1252;
constexpr std::uint64_t kRequestCancelled = 0x3;

constexpr unsigned char kSerial[] = {9, 8, 7, 6};

using tq::cidKey;

class ServerConn;

// State of one server, held by reference in its connections. The io thread works on it; the test
// thread reads the stats meanwhile, which is why those are atomics.
struct Shared {
  asio::io_context& io;
  udp::socket socket;
  quic::SockAddr local;
  std::uint16_t upstreamPort;
  std::string alpn;
  DoqStats stats;
  tq::SelfSignedCertificate cert{kSerial, true};
  // Several ids lead to the same connection, so an entry is not a connection and size() is no
  // connection count.
  std::unordered_map<std::string, std::shared_ptr<ServerConn>> byCid;
  Shared(asio::io_context& i, std::uint16_t upstream, std::string a)
      : io(i), socket(i), upstreamPort(upstream), alpn(std::move(a)) {}
};

// One client stream, from its first bytes until stream_close. It lives on the heap behind a
// shared_ptr, so pointers to it hold even when the map that lists it rehashes.
struct Stream {
  std::int64_t id = -1;
  std::vector<std::uint8_t> rx;  // DoQ: the framed query; HTTP/3: the request body
  std::string path;              // HTTP/3 :path
  // Set once read_data has handed out tx, so that the body is not given a second time.
  bool bodyGiven = false;
  std::array<std::string, 2> responseValues;
  std::vector<std::uint8_t> tx;  // kept until the stream closes
  std::size_t txSent = 0;
  bool queued = false;
};

// The upstream's answer to `query` over UDP, bounded in time; empty when none came.
std::vector<std::uint8_t> askUpstream(asio::io_context& io, std::uint16_t port, std::span<const std::uint8_t> query) {
  // A new socket for each query, so a late answer to an earlier one cannot be taken for this one.
  // The call blocks the io thread, and no connection makes progress until it returns.
  udp::socket s(io, udp::v4());
  error_code ec;
  s.send_to(asio::buffer(query.data(), query.size()), udp::endpoint(asio::ip::make_address("127.0.0.1"), port), 0, ec);
  if (ec) return {};
  timeval tv{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Room for the largest UDP datagram, so an answer is not cut; it is shrunk to the received size
  // below.
  std::vector<std::uint8_t> answer(65535);
  const auto n = s.receive(asio::buffer(answer), 0, ec);
  if (ec) return {};
  answer.resize(n);
  return answer;
}

class ServerConn : public tq::ServerConnection<ServerConn, Shared> {
 public:
  explicit ServerConn(Shared& shared) : ServerConnection(shared), timer_(shared.io) {}
  // A destructor body runs before the members are destroyed, so streams_ and the rest still exist
  // while the handles are released.
  ~ServerConn() { releaseHandles(); }

  bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
    ngtcp2_callbacks cb{};
    tq::setServerCallbacks<ServerConn>(cb);
    // h3_ decides who parses the bytes. Under HTTP/3 the count nghttp3 returns leaves out body
    // bytes, which recv_data credits itself; crediting them here too would open the window twice.
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* d,
                             std::size_t n, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      if (self->h3_) {
        const auto consumed =
            nghttp3_conn_read_stream(self->h3_, id, d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
        if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        self->credit(id, static_cast<std::size_t>(consumed));
        return 0;
      }
      self->onStreamData(id, d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) { return static_cast<ServerConn*>(user)->onHandshake(); };
    // nghttp3 must learn what was acknowledged to let go of its buffers. A DoQ answer needs no
    // such tracking, because tx stays whole until the stream closes.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t n, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      if (self->h3_) nghttp3_conn_add_ack_offset(self->h3_, id, n);
      return 0;
    };
    // The client has opened the stream's window again, so nghttp3 may offer data for a stream that
    // was blocked.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      if (self->h3_) nghttp3_conn_unblock_stream(self->h3_, id);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      // Goes before the erase below: nghttp3 holds a raw pointer to the Stream and has to drop the
      // stream first.
      if (self->h3_) nghttp3_conn_close_stream(self->h3_, id, code);
      // Each finished query stream lets the client open another.
      if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
      if (code == kRequestCancelled) self->countCancel(id);
      if (auto it = self->streams_.find(id); it != self->streams_.end()) {
        // A closed stream left in the queue would be picked by flush() and written to again.
        std::erase(self->sendQueue_, it->second);
        self->streams_.erase(it);
      }
      return 0;
    };
    // A cancelled query shows as STOP_SENDING and RESET_STREAM, or only as the code
    // the stream closes with; counted once per stream.
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
      if (code == kRequestCancelled) static_cast<ServerConn*>(user)->countCancel(id);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      if (code == kRequestCancelled) static_cast<ServerConn*>(user)->countCancel(id);
      return 0;
    };

    auto start = tq::serverStart(hd, kScidLength);
    auto& [scid, settings, params] = start;
    settings.max_tx_udp_payload_size = kPacketSize;
    params.initial_max_stream_data_bidi_remote = 128 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.initial_max_stream_data_uni = 64 * 1024;
    params.initial_max_stream_data_bidi_local = 128 * 1024;

    remote_.assign(from);
    remoteEp_ = from;
    ngtcp2_path path{shared_.local.addr(), remote_.addr(), nullptr};
    // `this` becomes the user pointer that the callbacks cast back, so the object must not move;
    // handle() creates it with make_shared.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;
    tq::initServerSession(tls_, conn_, &ref_, shared_.cert.cred, shared_.alpn);
    cids_.push_back(cidKey(scid.data, scid.datalen));
    // The client chose this id for its first packets and keeps using it until it has seen ours, so
    // both must lead to this connection.
    cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    return true;
  }

  void onPacket(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
    if (closed_) return;
    quic::SockAddr remote(from);
    ngtcp2_path path{shared_.local.addr(), remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), quic::now());
    // No close packet when the peer is already closing or the connection is in its closing period;
    // other errors are reported to the client.
    if (rv != 0) return close(rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING);
    // Callbacks only prepare data. It leaves here, together with the acknowledgements for the
    // packet just read.
    flush();
  }

  void close(bool sendClose) {
    // Makes a second call harmless, for example when the server is destroyed after the connection
    // has already closed.
    if (closed_) return;
    if (sendClose && tq::canSendClose(conn_)) {
      std::array<std::uint8_t, kPacketSize> buf;
      ngtcp2_path_storage ps;
      if (const auto n = tq::writeConnectionClose(conn_, ps, buf)) send({buf.data(), n});
    }
    closed_ = true;
    timer_.cancel();
    forgetConnectionIds();
  }

 private:
  // Gives the client back n bytes of window on both the stream and the whole connection. Missing
  // either one would stall a sender once the initial limit is used up.
  void credit(std::int64_t id, std::size_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  // HTTP/3 when that is the protocol served: a POST to /dns-query carries the query.
  int onHandshake() {
    // For DoQ h3_ stays unset, and the callbacks in init() then treat stream bytes as framed
    // queries.
    if (shared_.alpn != "h3") return 0;
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void*) {
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      if (std::string_view(reinterpret_cast<const char*>(n.base), n.len) == ":path") {
        static_cast<ServerConn*>(user)->stream(id).path.assign(reinterpret_cast<const char*>(v.base), v.len);
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* d, std::size_t n, void* user, void*) {
      auto* self = static_cast<ServerConn*>(user);
      self->credit(id, n);
      auto& s = self->stream(id);
      s.rx.insert(s.rx.end(), d, d + n);
      return 0;
    };
    // Bytes that nghttp3 had held back and has now processed; they were not part of the count
    // returned when they were read.
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
      static_cast<ServerConn*>(user)->credit(id, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, std::int64_t id, void* user, void*) {
      return static_cast<ServerConn*>(user)->onH3Request(id);
    };
    return tq::startH3Server(h3_, conn_, cb, this);
  }

  // Creates the entry on first use, since either the path or the body may ask for it. The
  // reference holds until stream_close erases the stream.
  Stream& stream(std::int64_t id) {
    auto& s = streams_[id];
    if (!s) {
      s = std::make_shared<Stream>();
      s->id = id;
    }
    return *s;
  }

  int onH3Request(std::int64_t id) {
    auto& s = stream(id);
    // Counted before the path is checked, so a request answered with 404 counts as well.
    shared_.stats.queries++;
    // An HTTP/3 body is the bare DNS message with no length prefix, so its id is in bytes 0 and 1.
    if (s.rx.size() >= 2 && (s.rx[0] != 0 || s.rx[1] != 0)) shared_.stats.nonZeroIds++;
    std::vector<std::uint8_t> answer;
    if (s.path == "/dns-query") answer = askUpstream(shared_.io, shared_.upstreamPort, s.rx);
    s.tx = std::move(answer);
    // An empty answer gives 404, whether the path was wrong or the upstream did not reply.
    s.responseValues = {s.tx.empty() ? "404" : "200", "application/dns-message"};
    auto nv = [](const char* n, const std::string& v) {
      return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(), 0};
    };
    const std::array<nghttp3_nv, 2> headers{nv(":status", s.responseValues[0]),
                                            nv("content-type", s.responseValues[1])};
    nghttp3_data_reader reader{};
    // The first call returns one vector over tx together with the EOF flag; any later call returns
    // 0. nghttp3 keeps the pointer instead of copying, so tx must not change before the stream
    // closes.
    reader.read_data = [](nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags,
                          void*, void* streamUser) -> nghttp3_ssize {
      auto* st = static_cast<Stream*>(streamUser);
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      if (st->bodyGiven || veccnt == 0 || st->tx.empty()) return 0;
      st->bodyGiven = true;
      vec[0].base = st->tx.data();
      vec[0].len = st->tx.size();
      return 1;
    };
    // Must be set before the response is submitted, because read_data finds its Stream only
    // through this pointer.
    nghttp3_conn_set_stream_user_data(h3_, id, &s);
    return nghttp3_conn_submit_response(h3_, id, headers.data(), headers.size(), &reader) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  void countCancel(std::int64_t id) {
    // The set keeps ids after streams_ has dropped them, so a reset followed by the close of the
    // same stream adds one, not two.
    if (cancelledStreams_.insert(id).second) shared_.stats.cancelled++;
  }

  void onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    // The bytes are copied into rx right away, so their window is returned at once, even for a
    // query that is never answered.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    auto& s = streams_[id];
    if (!s) {
      s = std::make_shared<Stream>();
      s->id = id;
    }
    s->rx.insert(s->rx.end(), data, data + len);
    if (!fin) return;
    // The query ends with the stream and must fill it exactly. With prefix bytes 0x00 0x1d the
    // length is 29, so rx must hold 31 bytes; a shorter or longer stream is refused.
    if (s->rx.size() < 2 || s->rx.size() != 2 + ((std::size_t{s->rx[0]} << 8) | s->rx[1])) {
      ngtcp2_conn_shutdown_stream(conn_, id, 0x2);  // DOQ_PROTOCOL_ERROR
      return;
    }
    shared_.stats.queries++;
    std::span<const std::uint8_t> query(s->rx.data() + 2, s->rx.size() - 2);
    if (query.size() < 12) return;
    if (query[0] != 0 || query[1] != 0) shared_.stats.nonZeroIds++;
    // The first label of the question, to hold "slow" names.
    if (query.size() > 17 && std::string_view(reinterpret_cast<const char*>(query.data() + 13), 4) == "slow") return;
    auto answer = askUpstream(shared_.io, shared_.upstreamPort, query);
    if (answer.empty()) {
      ngtcp2_conn_shutdown_stream(conn_, id, 0x1);  // DOQ_INTERNAL_ERROR
      return;
    }
    s->tx.resize(answer.size() + 2);
    // Length prefix in network byte order: an answer of 300 bytes gives 0x01 0x2c and a tx of 302
    // bytes.
    s->tx[0] = static_cast<std::uint8_t>(answer.size() >> 8);
    s->tx[1] = static_cast<std::uint8_t>(answer.size());
    std::copy(answer.begin(), answer.end(), s->tx.begin() + 2);
    s->queued = true;
    sendQueue_.push_back(s);
  }

  void send(std::span<const std::uint8_t> pkt) {
    error_code ec;
    shared_.socket.send_to(asio::buffer(pkt.data(), pkt.size()), remoteEp_, 0, ec);
  }

  void flush() {
    if (closed_ || !conn_) return;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    const auto ts = quic::now();
    std::array<std::uint8_t, kPacketSize> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Counts datagrams sent, not passes: a pass that only adds a frame to an unfinished packet
    // uses `continue`. The cap keeps one connection from holding the thread for long.
    for (int packets = 0; packets < 64;) {
      std::shared_ptr<Stream> s;
      ngtcp2_vec vec{};
      std::size_t count = 0;
      std::int64_t id = -1;
      // Lets ngtcp2 leave a packet open for frames of further streams. It then returns
      // NGTCP2_ERR_WRITE_MORE, and the loop must call it again to complete the packet.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      quic::H3Data h3out;
      bool h3Data = false;
      if (h3_) {
        if (quic::nextH3Data(h3_, h3out) < 0) return close(true);
        if (h3out.id >= 0) {
          h3Data = true;
          id = h3out.id;
          count = h3out.count;
          if (h3out.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      if (!h3Data && !sendQueue_.empty()) {
        s = sendQueue_.front();
        id = s->id;
        vec = quic::unsentOf(*s);
        count = 1;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1;
      // With no stream to send, id stays -1 and data null. The call is still needed for handshake
      // data and acknowledgements, and to finish a packet left open.
      const ngtcp2_vec* data = h3Data ? h3out.vec.data() : (count ? &vec : nullptr);
      const auto nwrite =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &datalen, flags, id, data, count, ts);
      // A refused write offset is not acted on here: no test depends on it.
      if (h3Data && quic::afterH3Write(h3_, h3out, datalen, nwrite) == quic::H3Written::Next) continue;
      if (s && quic::afterQueuedWrite(sendQueue_, s, datalen, nwrite)) continue;
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        return close(true);
      }
      // Nothing more to send, or congestion control forbids it for now.
      if (nwrite == 0) break;
      send({buf.data(), static_cast<std::size_t>(nwrite)});
      ++packets;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm();
  }

  void arm() {
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX means that ngtcp2 has no timer pending.
    if (expiry == UINT64_MAX) return;
    // Setting a new time cancels the earlier wait, whose handler then sees an error and returns,
    // so one wait at most is live.
    timer_.expires_at(quic::toTimePoint(expiry));
    // Holds the connection weakly, so a pending timer does not keep a dropped connection alive.
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      // Fails on the idle timeout, among others; the connection then ends without a packet to the
      // client.
      if (ngtcp2_conn_handle_expiry(self->conn_, quic::now()) != 0) return self->close(false);
      self->flush();
    });
  }

  quic::SockAddr remote_;
  udp::endpoint remoteEp_;
  asio::steady_timer timer_;
  bool closed_ = false;
  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> sendQueue_;
  std::set<std::int64_t> cancelledStreams_;
};

}  // namespace

struct DoqServer::Impl : std::enable_shared_from_this<DoqServer::Impl> {
  asio::io_context io;
  // Declared after io because its socket uses io: members are destroyed in reverse order, so the
  // socket goes first.
  Shared shared;
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  Impl(std::uint16_t upstream, std::string alpn) : shared(io, upstream, std::move(alpn)) {
    shared.socket.open(udp::v4());
    shared.socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    shared.socket.non_blocking(true);
    shared.local.assign(shared.socket.local_endpoint());
    port = shared.socket.local_endpoint().port();
  }
  // The initialiser runs before the constructor body, so it does not overwrite the port assigned
  // there.
  std::uint16_t port = 0;

  asio::awaitable<void> receive() {
    // Keeps Impl alive while the coroutine is suspended in a receive.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      error_code ec;
      const auto n = co_await shared.socket.async_receive_from(asio::buffer(buf), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !shared.socket.is_open()) co_return;
      // One failed receive does not end the server; only a closed socket or a cancelled operation
      // does.
      if (ec) continue;
      handle(from, {buf.data(), n});
    }
  }

  void handle(const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kScidLength) != 0) return;
    auto it = shared.byCid.find(cidKey(vc.dcid, vc.dcidlen));
    if (it != shared.byCid.end()) {
      // A copy, because close() gives up the connection's ids during the call and the map may hold
      // the last other reference.
      auto conn = it->second;
      conn->onPacket(from, pkt);
      return;
    }
    ngtcp2_pkt_hd hd;
    // Refuses packets that cannot begin a connection, such as late ones for a connection already
    // closed.
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
    auto conn = std::make_shared<ServerConn>(shared);
    if (!conn->init(hd, from)) return;
    for (const auto& c : conn->cids()) shared.byCid[c] = conn;
    // Counted on the first packet, before the handshake, so a client that then refuses the
    // certificate is included.
    shared.stats.connections++;
    conn->onPacket(from, pkt);
  }
};

DoqServer::DoqServer(std::uint16_t upstreamPort, std::string alpn)
    : impl_(std::make_shared<Impl>(upstreamPort, std::move(alpn))) {
  // Only schedules the coroutine; it starts when the thread below calls run().
  asio::co_spawn(impl_->io, impl_->receive(), asio::detached);
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

DoqServer::~DoqServer() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    // Loops over a copy, so a close() that alters the map cannot invalidate the iteration.
    auto conns = impl->shared.byCid;
    for (auto& [k, c] : conns) c->close(false);
    impl->shared.byCid.clear();
    error_code ec;
    impl->shared.socket.close(ec);
  });
  // Without the guard, run() returns by itself once the closed socket and cancelled timers have
  // finished. The loop allows 200 × 10 ms = 2 s for that before stop() forces it.
  impl->work.reset();
  for (int i = 0; i < 200 && !impl->io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl->io.stop();
  if (impl->thread.joinable()) impl->thread.join();
}

std::uint16_t DoqServer::port() const { return impl_->port; }
std::string DoqServer::certificatePem() const { return impl_->shared.cert.pem; }
DoqStats& DoqServer::stats() { return impl_->shared.stats; }

}  // namespace velmora::engine::dns::test
