// The connection's life: start and set-up, streams and UDP sessions opened and closed, its end.
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {

// Brings a QUIC connection up, carries proxied streams and UDP sessions over it, and tears it
// down. start() resolves the server, opens the socket and creates the connection before receiving
// and flushing begin; waitReady() holds callers back until state_ leaves Connecting, and
// openStream() and openUdp() refuse work unless it is Ready. Coroutines wait on timers used as
// events: cancelling one wakes its waiters, which then look at the shared state again. Reads and
// writes park one handler per stream, to be completed later by posting. Failures end in die(),
// which keeps the first reason and hands an error to whatever still waits.
asio::awaitable<void> Session::start() {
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

// Cancelling gives a waiter in openStream() a non-empty error code, which it takes as "try again";
// a timer that runs out gives an empty one, which means no credit came in time. The list is
// emptied first, so an opening that is still blocked adds itself anew.
void Session::wakeStreamCreditWaiters() {
  for (auto& waiter : std::exchange(streamCredit_, {}))
    if (auto timer = waiter.lock()) timer->cancel();
}

asio::awaitable<Result<void>> Session::waitReady() {
  while (state_ == State::Connecting || state_ == State::Idle) {
    error_code ec;
    co_await stateEvent_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer reports the same error whether the state changed or the caller was cancelled, so
    // the coroutine's own cancellation state has to tell the two apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail("operation cancelled");
  }
  if (state_ == State::Ready) co_return Result<void>{};
  co_return std::unexpected(error_);
}

// Opens a bidirectional stream, queues the request for `address` and returns once the server has
// answered it. Without stream credit it waits and tries again; a refusal, a timeout or a
// cancellation after the stream exists aborts the stream, so the caller gets either a usable
// stream or an error.
asio::awaitable<Result<std::shared_ptr<Stream>>> Session::openStream(const std::string& address) {
  std::int64_t id = -1;
  for (;;) {
    // Checked on each round, because die() wakes the credit waiters too and conn_ must not be
    // asked for a stream then.
    if (state_ != State::Ready)
      co_return std::unexpected(error_.message().empty() ? Error("connection closed") : error_);
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return failf("open stream: {}", ngtcp2_strerror(rv));
    // The server has not granted more streams yet; wait for MAX_STREAMS.
    // A timer of this opening's own: another opening waiting at the same time must not
    // replace it while this one waits on it.
    auto credit = std::make_shared<asio::steady_timer>(ex_, options_->handshakeTimeout);
    // Openings that have finished waiting leave expired entries behind; they are dropped here so
    // the list does not grow with each wait.
    std::erase_if(streamCredit_, [](const std::weak_ptr<asio::steady_timer>& w) { return w.expired(); });
    streamCredit_.push_back(credit);
    error_code ec;
    co_await credit->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return fail("open stream: no stream credit from the server");
  }
  auto stream = std::make_shared<Stream>();
  stream->id = id;
  stream->event = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  stream->creditThreshold = creditFlush();
  // From here on die() finds the stream, fills in its response and wakes the wait below.
  streams_[id] = stream;
  queueData(*stream, encodeTcpRequest(address, randomBetween(64, 512)));

  auto deadline = std::make_shared<asio::steady_timer>(ex_, options_->handshakeTimeout);
  deadline->async_wait([weak = std::weak_ptr<Stream>(stream)](error_code ec) {
    if (ec) return;
    // The response may have arrived while this completion was already queued, in which case it
    // must stand.
    if (auto s = weak.lock(); s && !s->response) {
      s->response = fail("stream response timeout");
      s->event->cancel();
    }
  });
  // An empty optional means no answer yet; a set one holds either success or the error. A wake-up
  // alone proves nothing, hence the loop.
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

// Parks the handler and the caller's buffer, which must stay valid until the handler runs, then
// tries to serve the read at once from what is already there. A stream takes one read at a time: a
// second gets in_progress. An empty buffer completes at once with 0 bytes, except for waitOnly,
// which has no buffer by design.
void Session::readSome(const std::shared_ptr<Stream>& s, asio::mutable_buffer buffer, IoHandler handler, bool local,
                       bool waitOnly) {
  if (buffer.size() == 0 && !waitOnly) return completeIo(std::move(handler), ex_, {}, 0);
  if (s->readHandler) return completeIo(std::move(handler), ex_, asio::error::in_progress, 0);
  s->readHandler.emplace(std::move(handler));
  s->readBuffer = waitOnly ? asio::mutable_buffer() : buffer;
  s->waitOnly = waitOnly;
  s->localReader = local;
  ++s->reads;
  {
    // Readers on other threads look at readPending under this lock; readHandler itself stays with
    // the connection's thread.
    std::lock_guard lock(s->rxMutex);
    s->readPending = true;
  }
  auto slot = asio::get_associated_cancellation_slot(*s->readHandler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Stream>(s), self = weak_from_this(), ex = ex_](asio::cancellation_type) {
      // The cancellation may be signalled from the reader's thread, so the work is posted to the
      // connection's. By the time it runs the stream, the session or the waiting read may be gone.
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

// The write counterpart of readSome(): one waiting write per stream, and `buffer` is kept as a
// view, so the caller's bytes must live until the handler runs. A cancelled write reports 0 bytes.
void Session::writeSome(const std::shared_ptr<Stream>& s, asio::const_buffer buffer, IoHandler handler) {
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

// Marks the end of the send side; data queued earlier still goes out ahead of it. Repeated calls,
// and calls after a send error, do nothing.
void Session::shutdownWrite(Stream& s) {
  if (s.finPending || s.txError) return;
  s.finPending = true;
  if (state_ == State::Ready) enqueue(s);
  scheduleFlush();
}

// Detaches the stream from its user: waiting handlers are aborted, unread data is dropped and its
// credit returned. How the QUIC stream ends depends on which directions have already finished.
void Session::closeStream(Stream& s) {
  if (s.detached) return;
  s.detached = true;
  // Unlike a cancelled read, a close reports no bytes, so what was already placed in the buffer is
  // forgotten.
  s.readFilled = 0;
  if (s.readHandler) completeIo(takeRead(s), ex_, asio::error::operation_aborted, 0);
  if (s.writeHandler) completeIo(take(s.writeHandler), ex_, asio::error::operation_aborted, 0);
  // Data already received but unread still holds flow-control credit.
  std::size_t unread = 0;
  {
    std::lock_guard lock(s.rxMutex);
    // Credit covers both bytes never read and bytes read on another thread but not yet accounted
    // for: 1000 unread and 200 owed give back 1200. The connection's window is shared, so keeping
    // them would shrink it for the other streams.
    unread = s.rxBytes + std::exchange(s.creditOwed, 0);
    s.rx.clear();
    s.rxBytes = 0;
  }
  giveCredit(s.id, unread);
  if (state_ != State::Ready) return;
  if (s.finPending && s.rxFin) return;  // both directions ended cleanly; let the tail drain
  // The writer finished but the peer has not: only reading is stopped, so the queued data and its
  // end still reach the server.
  if (s.finPending) {
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, kStreamCancelled);
  } else {
    abortStream(s);
  }
  scheduleFlush();
}

Result<std::shared_ptr<UdpState>> Session::openUdp() {
  if (state_ != State::Ready) return std::unexpected(error_);
  if (!auth_.udpEnabled) return fail("UDP not enabled on the server");
  auto u = std::make_shared<UdpState>();
  do {
    // The id is the session's key in udp_, so a random one already in use is drawn again;
    // otherwise the new session would replace the old one.
    quic::randomBytes(reinterpret_cast<std::uint8_t*>(&u->id), sizeof u->id);
  } while (udp_.contains(u->id));
  u->event = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  udp_[u->id] = u;
  return u;
}

void Session::closeUdp(UdpState& u) {
  if (u.closed) return;
  u.closed = true;
  u.error = asio::error::operation_aborted;
  // Wakes a waiting reader, which finds `closed` and `error` already set. The erase comes last
  // because the map may hold the last reference to `u`.
  u.event->cancel();
  udp_.erase(u.id);
}

// The largest UDP message, header included, that fits one DATAGRAM frame: the smallest of the
// fixed packet size, the configured MTU, the path's limit and the peer's. The overhead adds up to
// 44 bytes, so without Salamander the first bound is 1252 - 44 = 1208.
std::size_t Session::maxDatagramPayload() const {
  std::size_t room = kQuicPacketSize - (options_->salamanderPassword ? Salamander::kSaltSize : 0) - kDatagramOverhead;
  room = std::min(room, options_->udpMtu);
  if (conn_) {
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // The sizes are unsigned: a path of 44 bytes or less must give 0, not wrap round to a huge
    // value.
    room = std::min(room, path > kDatagramOverhead ? path - kDatagramOverhead : 0);
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    // The peer's limit counts the whole frame, so type and length come off: a limit of 1200 leaves
    // 1197.
    if (remote && remote->max_datagram_frame_size > 3)
      room = std::min<std::size_t>(room, remote->max_datagram_frame_size - 3);
  }
  return room;
}

error_code Session::sendUdp(UdpState& u, std::span<const std::uint8_t> payload, const PacketAddr& to) {
  if (u.closed) return u.error ? u.error : asio::error::operation_aborted;
  if (state_ != State::Ready) return asio::error::connection_aborted;
  UdpMessage m;
  m.sessionId = u.id;
  m.address = joinHostPort(to.host.empty() ? to.ip.to_string() : to.host, to.port);
  m.payload.assign(payload.begin(), payload.end());
  // Only a message that has to be split takes a packet id of its own. With room for 1208 bytes, a
  // 20-byte header and 1300 bytes of payload make 1320 and use one up; 1000 bytes of payload do
  // not.
  if (udpHeaderSize(m.address) + m.payload.size() > maxDatagramPayload()) m.packetId = u.nextPacketId++;
  auto fragments = fragmentUdpMessage(m, maxDatagramPayload());
  if (!fragments) return asio::error::message_size;
  // Datagrams are unreliable: a full queue drops like a full socket buffer would.
  if (datagrams_.size() + fragments->size() > kMaxQueuedDatagrams) return {};
  // A message is queued whole or not at all, since a part could not be reassembled: with 1020
  // datagrams waiting, five fragments exceed 1024 and are dropped, and the caller still sees
  // success.
  for (auto& f : *fragments) datagrams_.push_back(std::move(f));
  scheduleFlush();
  return {};
}

// Compares the certificate's SHA-256 as lowercase hex; colons, spaces and case in the configured
// fingerprint do not matter, so "AB:CD" equals "abcd". A failed hash counts as no match.
bool Session::pinMatches(const gnutls_datum_t& cert) const {
  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cert.data, cert.size, digest.data()) < 0) return false;
  return hexEncode(digest.data(), digest.size()) == normaliseFingerprint(options_->fingerprint);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Session::resolve() {
  // A resolver of the caller's answers for literals too (a relay stands in for them).
  if (options_->resolve) co_return co_await options_->resolve(options_->server);
  error_code ec;
  // A literal address needs no lookup; a parse error just means the server is given by name.
  auto literal = asio::ip::make_address(options_->server, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  udp::resolver resolver(ex_);
  auto results = co_await resolver.async_resolve(options_->server, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failf("resolve {}: {}", options_->server, ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& r : results) out.push_back(r.endpoint().address());
  co_return out;
}

Result<std::shared_ptr<UdpSocket>> Session::openSocket(const udp::endpoint& remote) {
  udp::socket socket(ex_);
  if (options_->openSocket) {
    auto s = options_->openSocket(ex_, remote);
    if (!s) return std::unexpected(s.error());
    socket = std::move(*s);
  } else {
    auto s = quic::openUdpSocket(ex_, remote);
    if (!s) return failf("udp socket: {}", s.error().message());
    socket = std::move(*s);
  }
  error_code ec;
  // Applies to the caller's opener as well, which may succeed and yet return a closed socket.
  if (!socket.is_open()) return fail("udp socket: not open");
  socket.non_blocking(true, ec);
  enableReceiveOffload(socket);
  // The buffer sizes are wishes: the system may cap or refuse them, and the connection works with
  // what it gets.
  socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  auto out = std::make_shared<UdpSocket>(std::move(socket));
  out->remote = remote;
  return out;
}

// Fills in callbacks, transport settings and TLS options, then opens the connection. The callbacks
// are plain C functions that get the session back from `user`, so the session must outlive conn_.
Result<void> Session::createConnection() {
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
    static_cast<Session*>(user)->wakeStreamCreditWaiters();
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
  // These names refer to the members of `start`, so the changes below reach open().
  auto& [dcid, scid, settings, params] = start;
  packetSize_ = serverIp_.is_loopback() && !options_->loopbackIsRelay ? kLoopbackPacketSize : kQuicPacketSize;
  // The salt travels outside the QUIC packet, so QUIC gets that much less and the UDP payload
  // stays within packetSize_.
  settings.max_tx_udp_payload_size = packetSize_ - (options_->salamanderPassword ? Salamander::kSaltSize : 0);
  settings.no_pmtud = 1;
  // Full-size packets from the start (not 1200 bytes), so a 1197-byte datagram fits.
  settings.no_tx_udp_payload_size_shaping = 1;
  // The larger value wins, so a maximum configured below the initial window cannot undercut it:
  // initial 8 MiB and maximum 4 MiB give 8 MiB.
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
  // The server may open no bidirectional streams; the unidirectional ones are needed for HTTP/3's
  // control and QPACK streams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(options_->idleTimeout).count());
  // A non-zero value tells the server that DATAGRAM frames are accepted, which the UDP sessions
  // depend on.
  params.max_datagram_frame_size = 65535;

  // The views borrow the strings in options_, which the session keeps alive.
  const std::vector<std::string_view> alpn(options_->alpn.begin(), options_->alpn.end());
  const std::string& sni = options_->serverName.empty() ? options_->server : options_->serverName;
  quic::ClientTls tls{cred_->cred, alpn, sni, nullptr};
  // The name is handed to the TLS layer only when neither a fingerprint nor skipCertVerify is set.
  if (!options_->skipCertVerify && options_->fingerprint.empty()) {
    verifyName_ = options_->verifyName.empty() ? sni : options_->verifyName;
    tls.verifyName = verifyName_.c_str();
  }
  if (auto r = open(cb, start, tls); !r) return r;
  // Needs conn_, so it follows open(); zero leaves keep-alive off.
  if (options_->keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(options_->keepAlive).count()));
  return {};
}

// Ends the session once; later calls return at once, so the first reason stays. The order matters:
// the close packet needs open sockets, and state and error must be set before waiters are woken to
// read them.
void Session::die(Error reason, bool sendClose) {
  if (state_ == State::Closed) return;
  if (sendClose && current_) {
    std::array<std::uint8_t, kQuicPacketSize> buf;
    // Leaves space in the buffer for the salt that sending may add.
    const std::size_t n = writeClose(std::span(buf).first(buf.size() - Salamander::kSaltSize), kH3NoError);
    if (n > 0 && sendPacket({buf.data(), n})) sendBatch();
  }
  state_ = State::Closed;
  // Pairs with the acquire in dead(), which other threads call.
  dead_.store(true, std::memory_order_release);
  error_ = std::move(reason);
  log::debug("hysteria2 connection closed", {{"server", options_->server}, {"reason", error_}});
  stopExpiry();
  hopTimer_.cancel();
  rateTimer_.cancel();
  deadline_.cancel();
  stateEvent_.cancel();
  wakeStreamCreditWaiters();
  // Moved out first, so nothing called in the loop can change the map being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    // A reader whose peer had already finished still sees a normal end of stream, not an error.
    if (!s->rxFin) s->rxError = asio::error::connection_aborted;
    s->txError = asio::error::connection_aborted;
    if (!s->response) {
      s->response = std::unexpected(error_);
      s->event->cancel();
    }
    // With the errors in place, parked reads and writes can now complete.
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

}  // namespace velmora::engine::hysteria2::detail
