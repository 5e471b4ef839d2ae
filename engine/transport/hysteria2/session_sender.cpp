// Packets: the receive loop, sealing and sending in batches, flushing, pacing, the timer
// and the delivery sampling that the pacing follows.
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {

asio::awaitable<void> Session::receive(std::shared_ptr<UdpSocket> sock) {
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
        if (!receivePacket({buffer.data() + pos, std::min(run.segment, run.bytes - pos)})) co_return;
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

bool Session::receivePacket(std::span<std::uint8_t> pkt) {
  if (options_->salamanderPassword) {
    pkt = salamander().deobfuscateInPlace(pkt);
    if (pkt.empty()) return true;
  }
  auto end = readPacket(pkt);
  if (!end) [[likely]]
    return true;
  die(std::move(end->reason), end->sendClose);
  return false;
}

Error Session::remoteCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (state_ == State::Connecting && ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
      (ccerr.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR)
    return Error(fmt::format("tls handshake failed: alert {}", ccerr.error_code & 0xff));
  return Error(fmt::format("connection closed by the server (code {:#x}{}{})", ccerr.error_code,
                           reason.empty() ? "" : ": ", reason));
}

const Salamander& Session::salamander() {
  if (!salamander_) salamander_.emplace(*options_->salamanderPassword);
  return *salamander_;
}

bool Session::sendPacket(std::span<const std::uint8_t> pkt) {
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

std::span<std::uint8_t> Session::packetRoom(std::size_t size) {
  if (!current_) return {};
  auto room = batch_.reserve(size);
  if (!room.empty()) return room;
  if (!sendBatch()) return {};
  return batch_.reserve(size);
}

bool Session::sendBatch() {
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

void Session::scheduleFlush() {
  if (flushScheduled_ || state_ == State::Closed) return;
  flushScheduled_ = true;
  runAtHome([self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->flush();
  });
}

double Session::rateBurst() const {
  const double rate = static_cast<double>(sendRate_) / ackRate_;
  return std::max(rate * 0.005, static_cast<double>(std::max(kQuicPacketSize * 16, packetSize_ * 2)));
}

bool Session::rateAllows(std::size_t bytes, ngtcp2_tstamp ts) {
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

void Session::flush() {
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
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, maxPacket, &datalen, flags, streamId, vec.data(),
                                         vecCount, ts);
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
          case NGTCP2_ERR_WRITE_MORE: accountWritten(h3Data, proxy, streamId, datalen, total, fin); continue;
          default: return die(Error(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(nwrite)))), true);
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

void Session::accountWritten(bool h3Data, Stream* proxy, std::int64_t streamId, ngtcp2_ssize datalen, std::size_t total,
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

void Session::armTimer(bool rateLimited) {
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
  armExpiry(expiry);
}

void Session::sampleDelivery() {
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

}  // namespace velmora::engine::hysteria2::detail
