// DNS over QUIC (RFC 9250) on ngtcp2 with GnuTLS: one kept connection per server (ALPN
// "doq"), each query on a bidirectional stream of its own: the message with id 0 and a
// two-byte length in front, then FIN; the answer comes back the same way. The connection
// closes itself after the idle time (the QUIC idle timeout) and is opened again on the
// next query. All QUIC state lives on the session's strand; queries reach it through
// co_spawn and wait for their answer through a SharedResult. A query that gives up
// cancels its stream (DOQ_REQUEST_CANCELLED). Packets go out on a UDP socket, or through
// the tunnel's proxy as datagrams of a packet connection.
//
// The same session carries DNS over HTTPS on HTTP/3 (ALPN "h3", nghttp3 on top): each
// query is a POST of the message on a request stream.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/asio.h"
#include "engine/constant/certificates.h"
#include "engine/constant/metadata.h"
#include "engine/dns/shared_result.h"
#include "engine/dns/transport_internal.h"
#include "engine/dns/transport_quic_paths.h"
#include "engine/transport/quic/client_connection.h"
#include "engine/transport/quic/client_tls.h"
#include "engine/transport/quic/h3.h"
#include "engine/transport/quic/stream_send.h"
#include "engine/transport/quic/quic_util.h"

namespace velmora::engine::dns::detail {

namespace {

namespace quic = engine::quic;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Serves two purposes: it is the application code of the close sent when a ready DoQ connection
// ends, and the code used to stop a stream whose answer has grown too large.
constexpr std::uint64_t kDoqNoError = 0x0;
constexpr std::uint64_t kDoqRequestCancelled = 0x3;
// Upper bound for the UDP payloads sent here. It is given to ngtcp2 as the transmit limit and also
// sizes the stack buffers in flush() and die(), so the limit and the buffers have to change
// together.
constexpr std::size_t kPacketSize = 1252;

// System roots and the engine's extra certificates.
Result<std::shared_ptr<quic::Credentials>> makeCredentials() {
  // A missing system store is tolerated, since its result is dropped, but failing to add the
  // engine's own certificates is an error and no credentials are returned.
  auto c = quic::Credentials::allocate();
  if (!c) return std::unexpected(c.error());
  (void)gnutls_certificate_set_x509_system_trust((*c)->cred);  // none found: the engine's own only
  if (auto r = quic::addEngineTrust((*c)->cred); !r) return std::unexpected(r.error());
  return c;
}

// What travels from the session's strand back to the waiting Exchange(). `lost` separates "this
// connection is gone" from "the server answered badly", and Exchange() repeats a query only in the
// first case.
struct QueryOutcome {
  Result<Message> answer = fail("no answer");
  bool lost = false;  // the connection ended before the answer; a new one may help
};

// The qualified call picks the overload in dns for the Result<Message> inside; `lost` is copied as
// it is.
QueryOutcome cloneValue(const QueryOutcome& o) {
  QueryOutcome copy;
  copy.answer = dns::cloneValue(o.answer);
  copy.lost = o.lost;
  return copy;
}

// One attempt at a query, shared by the caller and the session. The caller fills `tx` before
// handing it over; after that the other fields belong to the strand and the caller only waits on
// `done`. In HTTP/3 nghttp3 holds a raw pointer to this object as the stream's user data, so the
// reference in streams_ must last until the stream closes.
struct Query {
  // DoQ: the length-prefixed message; HTTP/3: the request body. Kept until the stream closes.
  std::vector<std::uint8_t> tx;
  // Offset of the first byte of `tx` that still has to go out on a DoQ stream. enqueue() ignores a
  // query once this reaches the size of `tx`.
  std::size_t txSent = 0;
  bool bodyGiven = false;               // HTTP/3: the body was handed to nghttp3
  int status = 0;                       // HTTP/3 response status
  std::array<std::string, 3> h3Values;  // HTTP/3 header values, alive while nghttp3 may read them
  // The QUIC stream id; negative means that no stream has been opened yet, which is how cancel()
  // tells a waiting query from a running one.
  std::int64_t id = -1;
  std::vector<std::uint8_t> rx;
  // True while the query sits in sendQueue_, so that it is not put there twice.
  bool queued = false;
  bool cancelled = false;
  std::shared_ptr<SharedResult<QueryOutcome>> done = std::make_shared<SharedResult<QueryOutcome>>();
};

// Filled by position in QuicClient::live(), so the order of the fields matters. Each session owns
// its copy, while `cred` and `connectedOnce` are shared with the client and with its other
// sessions.
struct QuicSettings {
  HostPort hp;
  resolver::ResolverPtr resolver;
  ServerPath path;
  bool skipVerify = false;
  Clock::duration idle;
  std::shared_ptr<quic::Credentials> cred;
  bool h3 = false;  // DNS over HTTPS on HTTP/3 rather than DoQ
  std::string authority, target;
  // Set by the first completed handshake and not cleared afterwards. It outlives a single session,
  // which lets PreferH3Client know that this server has been reached over HTTP/3 before.
  std::shared_ptr<std::atomic<bool>> connectedOnce = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// One QUIC connection from dialling to its end. It must be owned by a shared_ptr, because start()
// and receive() call shared_from_this() to stay alive across their waits. Apart from the two
// atomic flags, its state may be touched on the strand alone. A closed session is not reopened;
// the client makes a new one.
class QuicSession : public std::enable_shared_from_this<QuicSession>, private quic::ClientConnection<QuicSession> {
  friend quic::ClientConnection<QuicSession>;

 public:
  // Connecting becomes Ready in onHandshake(), and either of them becomes Closed in die(). There
  // is no way back from Closed.
  enum class State { Connecting, Ready, Closed };

  // The strand is made here and passed on, so that the base and the session run on the same one.
  QuicSession(asio::any_io_executor executor, QuicSettings settings)
      : QuicSession(asio::make_strand(executor), std::move(settings)) {}
  ~QuicSession() { releaseHandles(); }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  // Atomic, so live() can ask from outside the strand. It is already true while connecting, which
  // lets queries that arrive during the handshake share this session instead of dialling their
  // own.
  bool usable() const { return usable_.load(); }
  // Stays true after the connection has died. Exchange() reads it before submitting, to learn
  // whether it was given a kept connection or one still being set up.
  bool established() const { return established_.load(); }

  // On the strand.
  asio::awaitable<void> start() {
    auto self = shared_from_this();
    auto ip = co_await resolveServerHost(settings_.hp.host, settings_.resolver);
    if (!ip) co_return die(ip.error());
    const udp::endpoint remote(*ip, settings_.hp.port);
    if (settings_.path.direct()) {
      auto socket = quic::openUdpSocket(strand_, remote);
      error_code ec;
      // Connecting the UDP socket fixes the peer and makes the system choose a local address,
      // which is then read back as the local end of the QUIC path.
      if (socket) socket->connect(remote, ec);
      if (!socket || ec)
        co_return die(Error(fmt::format("dial udp {}: {}", joinHostPort(ip->to_string(), remote.port()),
                                        socket ? ec.message() : socket.error().message())));
      localAddr_.assign(socket->local_endpoint(ec));
      io_ = std::make_shared<SocketDatagrams>(std::move(*socket));
    } else {
      auto conn = co_await settings_.path.listenPacket(*ip, settings_.hp.port, settings_.hp.host);
      if (!conn) co_return die(conn.error());
      PacketAddr to;
      to.ip = *ip;
      to.port = settings_.hp.port;
      // The proxy hides the real local address; QUIC only needs one that stays the same.
      localAddr_.assign(udp::endpoint(
          ip->is_v4() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any()),
          0));
      io_ = std::make_shared<ProxiedDatagrams>(std::move(*conn), to, strand_);
    }
    remoteAddr_.assign(remote);
    // close() may have run during one of the waits above. At that time io_ was still null and
    // die() had nothing to close, so the new channel has to be closed here, and no QUIC connection
    // is created.
    if (state_ == State::Closed) {  // closed while dialling
      io_->close();
      co_return;
    }
    if (auto created = createConnection(); !created) co_return die(created.error());
    // The reader runs as a coroutine of its own, and the flush after it sends the first handshake
    // packet. Without that flush the server would have nothing to reply to.
    asio::co_spawn(strand_, receive(), asio::detached);
    flush();
  }

  // On the strand: starts `q` (or queues it until the handshake or a stream credit).
  void submit(const std::shared_ptr<Query>& q) {
    // The session can die between live() choosing it and this call reaching the strand. Reporting
    // the query as lost lets Exchange() try again if the connection had been established.
    if (state_ == State::Closed) {
      QueryOutcome o;
      o.answer = std::unexpected(error_);
      o.lost = true;
      q->done->Set(std::move(o));
      return;
    }
    lastActive_ = Clock::now();
    // Queries go through the waiting queue even when the connection is ready, which keeps them in
    // order behind those still held back by the stream limit. While connecting they stay there
    // until onHandshake() opens their streams.
    waiting_.push_back(q);
    if (state_ == State::Ready) {
      openWaiting();
      flush();
    }
  }

  // On the strand: the query gave up.
  void cancel(const std::shared_ptr<Query>& q) {
    q->cancelled = true;
    // Without a stream there is nothing to tell the server, so it is enough to take the query out
    // of the queue.
    if (q->id < 0) {
      std::erase(waiting_, q);
      return;
    }
    if (state_ != State::Ready || !conn_) return;
    // Stops both directions of the stream. The query remains in streams_ until ngtcp2 reports the
    // stream closed, so buffers that the libraries still refer to stay valid.
    ngtcp2_conn_shutdown_stream(conn_, q->id, settings_.h3 ? NGHTTP3_H3_REQUEST_CANCELLED : kDoqRequestCancelled);
    flush();
  }

  // On the strand.
  void close(const std::string& why) {
    if (state_ == State::Closed) return;
    die(Error(why), true);
  }

 private:
  // Bases are initialised before members, so the base copies the strand before strand_ takes it
  // over by move.
  QuicSession(asio::strand<asio::any_io_executor> strand, QuicSettings settings)
      : quic::ClientConnection<QuicSession>(this, strand), strand_(std::move(strand)), settings_(std::move(settings)) {}

  // --- how the connection ends, for the QUIC base -----------------------------------------

  static constexpr const char* kIdleReason = "idle";
  static constexpr const char* kHandshakeTimeoutReason = "DoQ handshake timeout";

  bool closed() const { return state_ == State::Closed; }

  Error handshakeFailure(std::string_view alert) {
    return Error(fmt::format("tls handshake with {} failed: {}", settings_.hp.host, alert));
  }

  // The callback that failed said why.
  Error callbackFailure() { return error_; }

  Result<void> createConnection() {
    ngtcp2_callbacks cb{};
    quic::setClientCallbacks(cb);
    cb.handshake_completed = [](ngtcp2_conn*, void* user) { return static_cast<QuicSession*>(user)->onHandshake(); };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
      return static_cast<QuicSession*>(user)->onStreamData(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    // nghttp3 lets go of the stream first, because it holds a raw pointer to the Query, and
    // onStreamClose() may then drop the last reference. A stream nghttp3 does not know is no error
    // here; other failures end the connection.
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* s = static_cast<QuicSession*>(user);
      if (s->h3_) {
        const int rv = nghttp3_conn_close_stream(s->h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      s->onStreamClose(id, code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
      auto* s = static_cast<QuicSession*>(user);
      if (s->h3_) nghttp3_conn_shutdown_stream_read(s->h3_, id);
      s->onStreamReset(id, code);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* s = static_cast<QuicSession*>(user);
      if (s->h3_) nghttp3_conn_shutdown_stream_read(s->h3_, id);
      return 0;
    };
    // Tells nghttp3 how much of its data the peer has received, so it can release its record of
    // those buffers. DoQ needs nothing here, as `tx` is kept until the stream closes.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user,
                                     void*) {
      auto* s = static_cast<QuicSession*>(user);
      if (s->h3_ && nghttp3_conn_add_ack_offset(s->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    // Runs when the server raises its stream limit, and takes up the queries that openWaiting()
    // had to leave behind.
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<QuicSession*>(user)->openWaiting();
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* s = static_cast<QuicSession*>(user);
      if (s->h3_) nghttp3_conn_unblock_stream(s->h3_, id);
      if (auto it = s->streams_.find(id); it != s->streams_.end()) s->enqueue(it->second);
      return 0;
    };

    auto start = quic::clientStart();
    auto& [dcid, scid, settings, params] = start;
    settings.max_tx_udp_payload_size = kPacketSize;
    settings.handshake_timeout = 10ull * NGTCP2_SECONDS;
    // Window for answers on the streams opened by this side: 128 KiB each, against 1 MiB for the
    // whole connection, so eight completely unread windows would fill it. Credit is returned as
    // the bytes are taken in.
    params.initial_max_stream_data_bidi_local = 128 * 1024;
    params.initial_max_stream_data_bidi_remote = 128 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.initial_max_streams_bidi = 0;  // the server opens no request streams
    // HTTP/3: the server's control and QPACK streams.
    params.initial_max_streams_uni = settings_.h3 ? 3 : 0;
    params.initial_max_stream_data_uni = settings_.h3 ? 64 * 1024 : 0;
    // ngtcp2 counts durations in nanoseconds: an idle time of 30 s becomes 30,000,000,000.
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.idle).count());

    const std::string_view alpn[] = {settings_.h3 ? "h3" : "doq"};
    const std::string& host = settings_.hp.host;
    // With skipVerify no name is passed for the certificate check, though the host itself is still
    // handed over.
    return open(cb, start, {settings_.cred->cred, alpn, host, settings_.skipVerify ? nullptr : host.c_str()});
  }

  // Called by ngtcp2 while a received packet is being read. A failure leaves its reason in error_,
  // where callbackFailure() picks it up.
  int onHandshake() {
    const std::string_view want = settings_.h3 ? "h3" : "doq";
    gnutls_datum_t proto{};
    // A handshake can complete without the server choosing any ALPN protocol, so the choice is
    // compared explicitly; otherwise queries could go to a peer that speaks something else.
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != want) {
      error_ = Error(fmt::format("server did not agree to \"{}\"", want));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (settings_.h3 && !setupH3()) {
      error_ = Error("http3: cannot set up the connection");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The order matters: openWaiting() does nothing before Ready, and it looks at h3_ to choose
    // between DoQ and HTTP/3, so setupH3() has to come earlier. Nothing is flushed here because
    // ngtcp2 does not allow packets to be written from inside its callbacks; receive() flushes
    // once the packet has been read.
    state_ = State::Ready;
    established_.store(true);
    settings_.connectedOnce->store(true);
    openWaiting();
    return 0;
  }

  // Reopens the window of both the stream and the connection by `n` bytes. In HTTP/3 it is called
  // from several places because nghttp3_conn_read_stream() leaves body bytes out of its count:
  // those are credited in recv_data, and bytes held back for later in deferred_consume. Missing
  // one of them would slowly starve the connection.
  void giveCredit(std::int64_t id, std::size_t n) {
    if (!conn_ || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  // Creates the nghttp3 connection on top of the finished handshake. From then on a non-null h3_
  // is what turns the stream callbacks and openWaiting() to HTTP/3.
  bool setupH3() {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void*, void* streamUser) {
      if (!streamUser) return 0;
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      // Builds the number digit by digit: "200" gives 2, 20, 200. A value with another character
      // is ignored and leaves the earlier status, initially 0, which onH3Response() reports as an
      // error. A final status overwrites an interim one.
      if (std::string_view(reinterpret_cast<const char*>(n.base), n.len) == ":status") {
        int status = 0;
        for (std::size_t i = 0; i < v.len; ++i) {
          if (v.base[i] < '0' || v.base[i] > '9') return 0;
          status = status * 10 + (v.base[i] - '0');
        }
        static_cast<Query*>(streamUser)->status = status;
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* user,
                      void* streamUser) {
      auto* s = static_cast<QuicSession*>(user);
      s->giveCredit(id, len);
      if (auto* q = static_cast<Query*>(streamUser); q && q->rx.size() + len <= kMaxMessageSize) {
        q->rx.insert(q->rx.end(), data, data + len);
      }
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t len, void* user, void*) {
      static_cast<QuicSession*>(user)->giveCredit(id, len);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, std::int64_t, void* user, void* streamUser) {
      if (streamUser) static_cast<QuicSession*>(user)->onH3Response(*static_cast<Query*>(streamUser));
      return 0;
    };
    // nghttp3 only decides that a direction should stop; these two callbacks carry it out in QUIC.
    // This one stops the receiving half, the next one resets the sending half.
    cb.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<QuicSession*>(user)->conn_, id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<QuicSession*>(user)->conn_, id, code);
      return 0;
    };
    std::array<std::int64_t, 3> streams;
    return quic::startH3Client(h3_, conn_, cb, this, streams);
  }

  // Runs when the response stream has ended, so `rx` is parsed once and needs no length prefix. A
  // status other than 200 and a message that does not parse are answers from a live server, so
  // `lost` is false and the query is not repeated.
  void onH3Response(Query& q) {
    if (q.status != 200) {
      finish(q, failf("DoH server answered HTTP {}", q.status), false);
      return;
    }
    auto answer = Message::Parse(q.rx);
    if (answer) {
      finish(q, std::move(*answer), false);
    } else {
      finish(q, std::unexpected(answer.error()), false);
    }
  }

  // Returns false when nghttp3 refuses the request. The Query goes along as a raw stream pointer,
  // which is why openWaiting() puts it into streams_ before calling this.
  bool submitH3(const std::shared_ptr<Query>& q) {
    static const std::string kPost = "POST", kHttps = "https", kType = "application/dns-message";
    q->h3Values[0] = settings_.authority;
    q->h3Values[1] = settings_.target;
    q->h3Values[2] = std::to_string(q->tx.size());
    auto nv = [](const char* name, const std::string& value) {
      return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                        value.size(), NGHTTP3_NV_FLAG_NONE};
    };
    const std::array<nghttp3_nv, 7> headers{nv(":method", kPost),
                                            nv(":scheme", kHttps),
                                            nv(":authority", q->h3Values[0]),
                                            nv(":path", q->h3Values[1]),
                                            nv("content-type", kType),
                                            nv("accept", kType),
                                            nv("content-length", q->h3Values[2])};
    nghttp3_data_reader reader{};
    reader.read_data = [](nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags,
                          void*, void* streamUser) -> nghttp3_ssize {
      auto* query = static_cast<Query*>(streamUser);
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      // The whole body is handed over in one piece, together with the end-of-data flag. nghttp3
      // keeps the pointer rather than a copy, so `tx` must not change or go away while the stream
      // lives.
      if (query->bodyGiven || veccnt == 0) return 0;
      query->bodyGiven = true;
      vec[0].base = query->tx.data();
      vec[0].len = query->tx.size();
      return 1;
    };
    return nghttp3_conn_submit_request(h3_, q->id, headers.data(), headers.size(), &reader, q.get()) == 0;
  }

  // Gives each waiting query a stream, oldest first, until the queue is empty or the server's
  // limit is reached. It only prepares the data; the caller, or receive() after a callback, has to
  // flush.
  void openWaiting() {
    // The server's stream limit can be announced before the handshake callback has run, so an
    // early call has to be harmless.
    if (state_ != State::Ready) return;
    while (!waiting_.empty()) {
      auto q = waiting_.front();
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      // The query has not been removed yet and keeps its place at the front for the next call.
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // until the server grants more streams
      waiting_.pop_front();
      // Any other error concerns this query alone: it fails without `lost`, so it is not retried,
      // and the loop goes on with the next one.
      if (rv != 0) {
        QueryOutcome o;
        o.answer = failf("quic open stream: {}", ngtcp2_strerror(rv));
        q->done->Set(std::move(o));
        continue;
      }
      q->id = id;
      streams_.emplace(id, q);
      if (!h3_) {
        enqueue(q);
      } else if (!submitH3(q)) {
        finish(*q, fail("http3: cannot submit the request"), false);
        ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
      }
    }
  }

  void enqueue(const std::shared_ptr<Query>& q) {
    if (q->queued || q->txSent >= q->tx.size()) return;
    q->queued = true;
    sendQueue_.push_back(q);
  }

  int onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (h3_) {
      // The count returned covers framing and other bytes nghttp3 has finished with. Response
      // bodies are credited separately, through the callbacks set in setupH3().
      const auto consumed = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
      if (consumed < 0) {
        error_ = Error(fmt::format("http3: {}", nghttp3_strerror(static_cast<int>(consumed))));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      giveCredit(id, static_cast<std::size_t>(consumed));
      return 0;
    }
    // Credit is returned before the stream is looked up, so bytes for a query that is already gone
    // do not use up the connection's window.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto& q = *it->second;
    // The 2 allows for the length prefix. The check comes before the insert, so `rx` does not grow
    // past the limit.
    if (q.rx.size() + len > kMaxMessageSize + 2) {
      finish(q, fail("DoQ answer too large"), false);
      ngtcp2_conn_shutdown_stream(conn_, id, kDoqNoError);
      return 0;
    }
    q.rx.insert(q.rx.end(), data, data + len);
    // The answer is complete when its length says so; FIN usually comes with it.
    if (q.rx.size() >= 2) {
      // Big-endian length: the bytes 0x01 0x2C give 1 * 256 + 44 = 300, so the answer is complete
      // once `rx` holds 302 bytes. It may arrive in any number of pieces; with fewer than two
      // bytes the length is not known yet.
      const std::size_t size = (std::size_t{q.rx[0]} << 8) | q.rx[1];
      if (q.rx.size() >= size + 2) {
        auto answer = Message::Parse(std::span(q.rx.data() + 2, size));
        if (answer) {
          finish(q, std::move(*answer), false);
        } else {
          finish(q, std::unexpected(answer.error()), false);
        }
        return 0;
      }
    }
    // Reached only while the message is incomplete, for instance when the prefix says 300 and the
    // stream ends after 200.
    if (fin) finish(q, fail("DoQ answer cut short"), false);
    return 0;
  }

  void onStreamReset(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it != streams_.end()) finish(*it->second, failf("DoQ stream reset by the server (code {})", code), false);
  }

  void onStreamClose(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Moving the pointer out keeps the query alive until the end of this method, after the map
    // entry and the queue entry have gone.
    auto q = std::move(it->second);
    streams_.erase(it);
    std::erase(sendQueue_, q);
    // This runs for answered queries too. finish() keeps the first outcome, so the error reaches
    // only a query that has none so far.
    finish(*q, failf("DoQ stream closed without an answer (code {})", code), false);
    lastActive_ = Clock::now();
  }

  // The first outcome wins. An answer, a reset and the closing of the stream can all report on the
  // same query, and the later ones are dropped here.
  void finish(Query& q, Result<Message> answer, bool lost) {
    if (q.done->Ready()) return;
    QueryOutcome o;
    o.answer = std::move(answer);
    o.lost = lost;
    q.done->Set(std::move(o));
  }

  asio::awaitable<void> receive() {
    auto self = shared_from_this();
    // A local copy keeps the channel valid for the whole read loop, and `self` does the same for
    // the session.
    auto io = io_;
    std::vector<std::uint8_t> buffer(65536);
    while (state_ != State::Closed) {
      auto n = co_await io->receive(buffer);
      // The session may have been closed during the wait; its queries have then had their outcome,
      // and the packet is not processed.
      if (state_ == State::Closed) co_return;
      // The channel itself failed, so no closing packet is attempted on it.
      if (!n) co_return die(n.error(), false);
      if (auto end = readPacket({buffer.data(), *n})) co_return die(std::move(end->reason), end->sendClose);
      // Reading a packet can produce acknowledgements, window updates and newly opened streams.
      // The callbacks only record them, so they are sent from here.
      flush();
    }
  }

  Error remoteCloseError() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    return Error(fmt::format("DoQ connection closed by the server (code {})", ccerr.error_code));
  }

  // Writes whatever QUIC has to send: handshake data, acknowledgements, HTTP/3 frames and queued
  // DoQ queries. It has to follow every change that gives the connection something to send, and
  // must not be called from an ngtcp2 callback.
  void flush() {
    if (!conn_ || state_ == State::Closed) return;
    // Once either side has closed the connection, no ordinary packets may be sent.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    const ngtcp2_tstamp ts = quic::now();
    std::array<std::uint8_t, kPacketSize> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const std::size_t maxPacket = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), buf.size());
    // At most 64 packets per call, so one flush cannot hold the strand for long. Rounds that end
    // in `continue` send nothing and are not counted.
    for (int packets = 0; packets < 64;) {
      std::shared_ptr<Query> q;
      ngtcp2_vec vec{};
      std::size_t vecCount = 0;
      std::int64_t id = -1;
      // With this flag ngtcp2 may leave a packet open and return WRITE_MORE, and the next round
      // adds another stream's data to it. Several small queries can so share one packet, and `buf`
      // has to stay the same between rounds.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      quic::H3Data h3out;
      bool h3Data = false;
      // With no connection credit left nghttp3 is not asked for data, but the write below still
      // takes place for acknowledgements and other control frames.
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
        const auto n = quic::nextH3Data(h3_, h3out);
        if (n < 0) return die(Error(fmt::format("http3: {}", nghttp3_strerror(static_cast<int>(n)))), true);
        if (h3out.id >= 0) {
          h3Data = true;
          id = h3out.id;
          vecCount = h3out.count;
          if (h3out.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      if (!h3Data && !sendQueue_.empty() && state_ == State::Ready) {
        q = sendQueue_.front();
        id = q->id;
        vec = quic::unsentOf(*q);
        vecCount = 1;
        // The vector covers everything still unsent, so FIN can be requested each time; ngtcp2
        // sets it only when the last byte fits into the packet.
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1;
      const ngtcp2_vec* data = h3Data ? h3out.vec.data() : (vecCount ? &vec : nullptr);
      const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), maxPacket, &datalen,
                                                            flags, id, data, vecCount, ts);
      if (h3Data) {
        const auto written = quic::afterH3Write(h3_, h3out, datalen, nwrite);
        if (written == quic::H3Written::Failed) return die(Error("http3: write offset"), true);
        if (written == quic::H3Written::Next) continue;
      }
      // Flow control (resumed by extend_max_stream_data) or a stream given up: on to the next.
      if (q && quic::afterQueuedWrite(sendQueue_, q, datalen, nwrite)) continue;
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        return die(Error(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true);
      }
      // Zero means there is nothing to send, or congestion control does not allow more at present.
      if (nwrite == 0) break;
      io_->send({buf.data(), static_cast<std::size_t>(nwrite)});
      ++packets;
    }
    // Pacing is worked out from what has just been sent and feeds into the expiry, so the timer is
    // read and armed after it.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    armExpiry(ngtcp2_conn_get_expiry(conn_));
  }

  // The single way into Closed: it tells the server if asked to, then fails the queries that are
  // running or waiting. Later calls return at once, so the first reason stands.
  void die(Error reason, bool sendClose = true) {
    if (state_ == State::Closed) return;
    // Cleared before any query gets its outcome. A caller that wakes up and retries then finds the
    // session unusable in live() and gets a new one.
    usable_.store(false);
    if (sendClose && io_) {
      std::array<std::uint8_t, kPacketSize> buf;
      // Before the handshake completes only a transport close may go out.
      std::optional<std::uint64_t> appError;
      if (state_ == State::Ready) appError = settings_.h3 ? NGHTTP3_H3_NO_ERROR : kDoqNoError;
      if (const std::size_t n = writeClose(buf, appError)) io_->send({buf.data(), n});
    }
    const bool wasReady = state_ == State::Ready;
    state_ = State::Closed;
    // A failure before Ready is given the protocol and host, since it concerns reaching the
    // server; on a ready connection the reason stands alone.
    error_ = wasReady ? reason
                      : Error(fmt::format("{} connection to {}: {}", settings_.h3 ? "HTTP/3" : "DoQ", settings_.hp.host,
                                          reason.message()));
    stopExpiry();
    auto fail = [&](Query& q) {
      QueryOutcome o;
      o.answer = std::unexpected(error_);
      // Marks the outcome as caused by the connection, which is what allows Exchange() to repeat
      // the query.
      o.lost = true;
      if (!q.done->Ready()) q.done->Set(std::move(o));
    };
    for (auto& [id, q] : streams_) fail(*q);
    for (auto& q : waiting_) fail(*q);
    streams_.clear();
    waiting_.clear();
    sendQueue_.clear();
    if (io_) {
      // A proxied path's sender may still hold a write; closing ends it.
      io_->close();
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  QuicSettings settings_;
  std::atomic<bool> usable_{true};
  std::atomic<bool> established_{false};

  // On the strand only.
  State state_ = State::Connecting;
  // Holds the reason for the end. A failing callback sets it early, die() sets the final text, and
  // submit() gives it to queries that arrive after closing.
  Error error_{"connection closed"};
  // Null until dialling has succeeded, so die() checks it before sending or closing.
  std::shared_ptr<Datagrams> io_;
  // Owns each query from the opening of its stream until ngtcp2 reports the stream closed, even
  // when the answer has long been delivered.
  std::unordered_map<std::int64_t, std::shared_ptr<Query>> streams_;
  std::deque<std::shared_ptr<Query>> waiting_;
  // DoQ queries with bytes still to send, in order. In HTTP/3 nghttp3 chooses what goes next.
  std::deque<std::shared_ptr<Query>> sendQueue_;
  Clock::time_point lastActive_ = Clock::now();
};

namespace {

// Both pointers are taken by value and so live in the coroutine's frame until it has run on the
// strand.
asio::awaitable<void> submitOnStrand(std::shared_ptr<QuicSession> session, std::shared_ptr<Query> q) {
  session->submit(q);
  co_return;
}

// Keeps at most one current session and replaces it when it has become unusable. The mutex guards
// the session pointer and the credentials, and is not held across a wait.
class QuicClient : public Client {
 public:
  // DoQ; with `url` set, DNS over HTTPS on HTTP/3 to that URL.
  QuicClient(HostPort hp, resolver::ResolverPtr r, ServerPath path, bool skipVerify, const TransportOptions& options,
             std::string url = {}, std::string authority = {}, std::string target = {})
      : hp_(std::move(hp)),
        resolver_(std::move(r)),
        path_(std::move(path)),
        skipVerify_(skipVerify),
        idle_(options.idleTimeout),
        url_(std::move(url)),
        authority_(std::move(authority)),
        target_(std::move(target)) {}
  ~QuicClient() override { ResetConnection(); }

  std::string Address() const override {
    const std::string proxy = path_.direct() ? "" : "#" + path_.proxy();
    if (!url_.empty()) return url_ + proxy;
    return fmt::format("quic://{}{}", joinHostPort(hp_.host, hp_.port), proxy);
  }

  bool connectedOnce() const { return connectedOnce_->load(); }

  void ResetConnection() override {
    std::shared_ptr<QuicSession> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(current_);
    }
    // Closing has to happen on the strand, so it is posted, and the captured pointer keeps the
    // session alive until then. Dropping the pointer alone would not end the connection, because
    // receive() holds a reference of its own.
    if (s) asio::post(s->strand(), [s] { s->close("connection closed"); });
  }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    // The id is zero on the wire (RFC 9250, and for HTTP caches); ours is restored.
    Message upstream = query.Clone();
    upstream.SetId(0);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());
    auto executor = co_await asio::this_coro::executor;
    // At most two attempts, each with a new Query, since the old one may still be tied to its dead
    // connection. The packed message is reused.
    for (int attempt = 0;; ++attempt) {
      auto session = live(executor);
      if (!session) co_return std::unexpected(session.error());
      const bool reused = (*session)->established();
      auto q = std::make_shared<Query>();
      if (!url_.empty()) {
        q->tx = *wire;
      } else {
        // Two bytes of length in front, high byte first: a message of 300 bytes gives 0x01 0x2C
        // and 302 bytes in all.
        q->tx.resize(wire->size() + 2);
        q->tx[0] = static_cast<std::uint8_t>(wire->size() >> 8);
        q->tx[1] = static_cast<std::uint8_t>(wire->size());
        std::copy(wire->begin(), wire->end(), q->tx.begin() + 2);
      }
      auto submission = submitOnStrand(*session, q);
      co_await runOn((*session)->strand(), std::move(submission));
      auto outcome = co_await q->done->Wait();
      // The wait itself was ended, for example by a timeout. The session still knows the query, so
      // the cancel is posted to the strand to withdraw it or stop its stream.
      if (!outcome) {
        asio::post((*session)->strand(), [s = *session, q] { s->cancel(q); });
        co_return fail("cancelled");
      }
      // A kept connection that died meanwhile (idle on the server's side): once more.
      if (!outcome->answer && outcome->lost && reused && attempt == 0) continue;
      if (outcome->answer) outcome->answer->SetId(query.Id());
      co_return std::move(outcome->answer);
    }
  }

 private:
  // Returns the current session or starts a new one. Check and creation share one lock, so queries
  // arriving together do not dial twice. The credentials are loaded on first use and kept for
  // later sessions; if loading fails, the next query tries again.
  Result<std::shared_ptr<QuicSession>> live(const asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    if (current_ && current_->usable()) return current_;
    if (!cred_) {
      auto cred = makeCredentials();
      if (!cred) return std::unexpected(cred.error());
      cred_ = *cred;
    }
    // Filled by position; a field added to QuicSettings has to be added here in the same place.
    QuicSettings settings{hp_,   resolver_,     path_,      skipVerify_, idle_,
                          cred_, !url_.empty(), authority_, target_,     connectedOnce_};
    current_ = std::make_shared<QuicSession>(executor, std::move(settings));
    auto s = current_;
    asio::co_spawn(s->strand(), s->start(), asio::detached);
    return s;
  }

  HostPort hp_;
  resolver::ResolverPtr resolver_;
  ServerPath path_;
  bool skipVerify_;
  Clock::duration idle_;
  std::string url_, authority_, target_;
  std::shared_ptr<std::atomic<bool>> connectedOnce_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::shared_ptr<QuicSession> current_;
  std::shared_ptr<quic::Credentials> cred_;
};

// HTTP/3 first; while it has never connected and fails, or for a while after that, the
// kept HTTP/2 or HTTP/1.1 client answers instead.
class PreferH3Client : public Client {
 public:
  PreferH3Client(std::shared_ptr<QuicClient> h3, ClientPtr tcp) : h3_(std::move(h3)), tcp_(std::move(tcp)) {}
  std::string Address() const override { return h3_->Address(); }
  void ResetConnection() override {
    h3_->ResetConnection();
    tcp_->ResetConnection();
  }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    const auto now = Clock::now();
    if (now >= h3RetryAt_.load()) {
      // Read before the attempt, as the attempt itself may change it. A server reached before gets
      // no short limit, and its result is returned even when it is an error.
      const bool known = h3_->connectedOnce();
      // An unknown server gets a short try, so a blocked UDP path costs little.
      Result<Message> attempt = fail("http3: no answer");
      if (known) {
        attempt = co_await h3_->Exchange(query);
      } else {
        auto bounded = withTimeout(h3_->Exchange(query), kFirstTry, "http3");
        attempt = co_await std::move(bounded);
      }
      // The second look at connectedOnce() catches a handshake that succeeded during this attempt:
      // HTTP/3 works then, and the error is returned instead of switching to the other client.
      if (attempt || known || h3_->connectedOnce()) co_return attempt;
      // Counted from the start of the attempt: if it used up its 2 s, HTTP/3 is tried again 298 s
      // later. Queries that started before this store make their own short try.
      h3RetryAt_.store(now + kRetryLater);
    }
    co_return co_await tcp_->Exchange(query);
  }

 private:
  static constexpr std::chrono::seconds kFirstTry{2};
  static constexpr std::chrono::minutes kRetryLater{5};
  std::shared_ptr<QuicClient> h3_;
  ClientPtr tcp_;
  // The clock's zero point, so the first query tries HTTP/3. Atomic because queries may run on
  // different threads.
  std::atomic<Clock::time_point> h3RetryAt_{Clock::time_point{}};
};

}  // namespace

Result<ClientPtr> makeQuicClient(const std::string& address, resolver::ResolverPtr hostResolver, bool skipVerify,
                                 ServerPath path, const TransportOptions& options) {
  auto hp = splitHostPort(address, 853);
  if (!hp) return std::unexpected(hp.error());
  return std::make_shared<QuicClient>(std::move(*hp), std::move(hostResolver), std::move(path), skipVerify, options);
}

Result<ClientPtr> makeH3Client(const std::string& url, const HostPort& hp, const std::string& authority,
                               const std::string& target, resolver::ResolverPtr hostResolver, bool skipVerify,
                               ServerPath path, const TransportOptions& options, ClientPtr fallback) {
  // Passing `url` is what makes the client speak HTTP/3; without it the same class speaks DoQ.
  auto h3 = std::make_shared<QuicClient>(hp, std::move(hostResolver), std::move(path), skipVerify, options, url,
                                         authority, target);
  // Without a fallback the client is returned bare, so the short first try does not apply either.
  if (!fallback) return ClientPtr(std::move(h3));
  return std::make_shared<PreferH3Client>(std::move(h3), std::move(fallback));
}

}  // namespace velmora::engine::dns::detail
