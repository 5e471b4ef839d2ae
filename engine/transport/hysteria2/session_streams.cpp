// What ngtcp2 reports about streams and datagrams, and the streams' receive and send queues:
// the receive path of a bulk transfer, kept together in one translation unit.
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {

// Matches server ids such as 3, 7 and 11. The client's own unidirectional ids, such as 2 or 6, do
// not match, so the callbacks for sent data search h3Streams_ instead.
bool Session::isH3Stream(std::int64_t id) const {
  if (id == authStream_) return true;
  return (id & 0x3) == 0x3;  // server-initiated unidirectional: control and QPACK streams
}

// Received bytes count against both the stream's window and the connection's, so both limits grow
// by the same n.
void Session::giveCredit(std::int64_t id, std::size_t n) {
  if (!conn_ || n == 0 || state_ == State::Closed) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// A failure of the HTTP/3 layer returns an error, which makes ngtcp2 give up the connection;
// trouble on one proxied stream returns 0, so the others carry on.
int Session::onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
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
    // Dropped bytes still use up the connection's window, so they are credited; otherwise an
    // abandoned stream would slowly stall the others.
    giveCredit(id, len);
    return 0;
  }
  Stream& s = *it->second;
  std::span<const std::uint8_t> in(data, len);
  if (!s.responseDone) {
    s.header.insert(s.header.end(), in.begin(), in.end());
    auto parsed = parseTcpResponse(s.header);
    if (!parsed) {
      // The result is stored before the event is cancelled, so whoever that wakes finds it set.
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
      // These bytes stay in header but are credited now; the subtraction made once the response is
      // complete relies on that.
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
    // Say 10 bytes came earlier and 100 now, and the response takes 30: before is 10, so 20 are
    // credited here. The other 80 go to deliver(), which credits them itself or leaves that to the
    // later read.
    const std::size_t before = s.header.size() - len;  // bytes of earlier calls, already credited
    giveCredit(id, headerLen > before ? headerLen - before : 0);
    s.header.clear();
    s.header.shrink_to_fit();
    if (!rest.empty()) deliver(s, rest);
  } else if (len > 0) {
    deliver(s, in);
  }
  // Set after the data is stored; serveRead() looks for bytes first, so the reader gets them
  // before the end of the stream.
  if (fin) s.rxFin = true;
  // With one stream busy, its reader counts as full once the next socket read (up to a
  // whole segmented run) might not fit; with several, only once another packet would
  // not: each read then carries most of a buffer, not a packet or two.
  if (runStream_ != id) {
    // -1 stands for no stream yet: the first stream leaves sharedRun_ false, a different one after
    // it turns it true.
    sharedRun_ = runStream_ != -1;
    runStream_ = id;
  }
  const std::size_t fullRoom = sharedRun_ ? packetSize_ : kReceiveBuffer;
  if (s.readHandler && s.localReader && s.readBuffer.size() - s.readFilled < fullRoom) fullReader_ = it->second;
  // Needed even when the final frame is empty, so that a waiting read learns of the end.
  markReadable(it->second);
  return 0;
}

// Bytes go straight into a waiting read's buffer when nothing is queued ahead of them, which keeps
// their order and saves a copy; the rest is queued in chunks. The direct part is credited at once,
// the queued part when it is read, so a slow reader holds back the sender.
void Session::deliver(Stream& s, std::span<const std::uint8_t> data) {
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
    // A chunk is filled up to its capacity and not beyond, so resize() does not move the bytes
    // already stored.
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

std::size_t Session::creditFlush() const {
  // The smaller window runs out first. An eighth of 1 MiB is 128 KiB, capped at kCreditFlush; an
  // eighth of 64 KiB is 8 KiB, raised to 16 KiB.
  const std::uint64_t window = std::min(options_->initialStreamReceiveWindow, options_->initialConnectionReceiveWindow);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(window / 8, 16 * 1024, kCreditFlush));
}

Chunk Session::newChunk(Stream& s, std::size_t atLeast) {
  Chunk chunk;
  // deliver() appends at the chunk's size, so a spare has to be empty and have at least
  // kReceiveChunk of capacity.
  if (!s.spare.empty() && atLeast <= kReceiveChunk) {
    chunk = std::move(s.spare.back());
    s.spare.pop_back();
    return chunk;
  }
  chunk.reserve(std::max(kReceiveChunk, atLeast));
  return chunk;
}

void Session::collectCredit() {
  // The flag is cleared before the walk: credit noted meanwhile sets it again and is found by the
  // next call.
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

void Session::creditConnection(std::int64_t id, std::size_t n) {
  giveCredit(id, n);
  creditSinceFlush_ += n;
  if (creditSinceFlush_ >= creditFlush()) scheduleFlush();
}

void Session::noteCredit(bool flushNow) {
  creditWaiting_.store(true);
  // At most one flush is posted at a time. Without flushNow the test stops early and leaves
  // creditFlushPosted_ alone.
  if (!flushNow || creditFlushPosted_.exchange(true)) return;
  runAtHome([self = shared_from_this()] {
    // Cleared before flushing, so credit noted during the flush can post another.
    self->creditFlushPosted_.store(false);
    self->flush();
  });
}

void Session::markReadable(const std::shared_ptr<Stream>& s) {
  // readReady keeps a stream from entering readable_ twice; several packets can fill one read
  // before completeReads() completes it.
  if (s->readReady || !s->readHandler) return;
  s->readReady = true;
  readable_.push_back(s);
}

void Session::completeReads() {
  if (readable_.empty()) return;
  // Moved out first, so a stream marked readable again while this loop runs does not disturb it.
  auto ready = std::move(readable_);
  readable_.clear();
  for (auto& s : ready) {
    s->readReady = false;
    serveRead(*s);
  }
}

int Session::onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  if (h3_ && (id == authStream_ || std::find(h3Streams_.begin(), h3Streams_.end(), id) != h3Streams_.end())) {
    return nghttp3_conn_add_ack_offset(h3_, id, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = *it->second;
  rateAckedBytes_ += len;
  const std::uint64_t acked = offset + len;
  // Chunks stay until fully acknowledged, because ngtcp2 may send from their memory again. With
  // txBase 1000 and two chunks of 500, an acknowledgement up to 1700 frees the first (ends at
  // 1500) and keeps the second (ends at 2000).
  while (!s.tx.empty() && s.txBase + s.tx.front().size() <= acked) {
    s.txBase += s.tx.front().size();
    s.tx.pop_front();
  }
  serveWrite(s);
  return 0;
}

int Session::onStreamClose(std::int64_t id, std::uint64_t) {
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
  // After a regular end the reader still gets eof, not a reset.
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

int Session::onStreamReset(std::int64_t id) {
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

int Session::onStopSending(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = *it->second;
  // Fails the waiting write below and keeps enqueue() from scheduling the stream again.
  s.txError = asio::error::broken_pipe;
  ngtcp2_conn_shutdown_stream_write(conn_, id, kStreamCancelled);
  serveWrite(s);
  return 0;
}

int Session::onExtendStreamData(std::int64_t id) {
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

void Session::onDatagram(std::span<const std::uint8_t> data) {
  auto m = parseUdpMessage(data);
  if (!m) return;  // malformed datagrams are dropped, as a UDP socket would
  auto it = udp_.find(m->sessionId);
  if (it == udp_.end()) return;
  UdpState& u = *it->second;
  auto whole = u.defrag.feed(std::move(*m));
  if (!whole) return;
  // A full queue drops the newest message, which bounds memory when nobody reads.
  if (u.queue.size() >= kMaxUdpReceiveQueue) return;
  u.queue.emplace_back(std::move(whole->payload), parsePacketAddr(whole->address));
  u.event->cancel();
}

void Session::queueData(Stream& s, std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
      s.tx.emplace_back();
      // The insert below stays within this capacity, so a chunk's bytes do not move while ngtcp2
      // holds pointers to them.
      s.tx.back().reserve(std::max(kSendChunk, data.size() - pos));
    }
    auto& chunk = s.tx.back();
    const std::size_t n = std::min(chunk.capacity() - chunk.size(), data.size() - pos);
    chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  // Offsets count from the start of the stream: txBase is the first byte still held, txSent the
  // first not yet sent, txEnd the end of what was queued.
  s.txEnd += data.size();
  enqueue(s);
  scheduleFlush();
}

void Session::enqueue(Stream& s) {
  if (s.queued || s.blocked || s.txError) return;
  // A stream without unsent bytes is still queued when its end is pending and unsent.
  if (s.txSent == s.txEnd && (!s.finPending || s.finSent)) return;
  s.queued = true;
  sendQueue_.push_back(s.id);
}

// Bytes come first, then the end, then the error, so a reader loses nothing that arrived. A
// wait-only read completes with 0 bytes and leaves the data queued.
void Session::serveRead(Stream& s) {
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
    // deliver() has already credited what it placed here. If it put in 3000 bytes and the queue
    // adds 1000, got is 4000 and 1000 are credited below, while creditSinceFlush_ grows by 4000.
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

void Session::serveWrite(Stream& s) {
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
  // buffered is below the maximum here, so the subtraction cannot wrap. A larger write is taken in
  // part, and the handler is told n.
  const std::size_t n = std::min<std::size_t>(s.writeBuffer.size(), kMaxStreamSendBuffer - buffered);
  queueData(s, {static_cast<const std::uint8_t*>(s.writeBuffer.data()), n});
  completeIo(take(s.writeHandler), ex_, {}, n);
}

// Detaching makes onStreamData() drop and credit what still arrives.
void Session::abortStream(Stream& s) {
  s.detached = true;
  s.tx.clear();
  s.txError = asio::error::operation_aborted;
  if (conn_ && state_ == State::Ready) ngtcp2_conn_shutdown_stream(conn_, s.id, kStreamCancelled);
  scheduleFlush();
}

std::size_t Session::pendingVecs(Stream& s, ngtcp2_vec* vec, std::size_t max, std::size_t& total) {
  std::size_t n = 0;
  total = 0;
  std::uint64_t pos = s.txBase;
  for (auto& chunk : s.tx) {
    if (n == max) break;
    const std::uint64_t end = pos + chunk.size();
    if (end > s.txSent) {
      // With txBase 1000, chunks of 500, 500 and 200 and txSent 1600, the first chunk is passed
      // over, the second gives 400 bytes from its offset 100 and the third 200, so total is 600.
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

}  // namespace velmora::engine::hysteria2::detail
