// A server connection's sending: packets written, sealed (here or on the sending threads),
// batched and flushed, key updates, and the timer.
#include "tools/nodes/hysteria2/test_server_internal.h"

namespace velmora::test::hysteria2::detail {

Listener* ServerConn::openListener(const ngtcp2_path& path, udp::endpoint& to) {
  std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
  udp::endpoint local;
  std::memcpy(local.data(), path.local.addr, path.local.addrlen);
  Listener* l = shared_.listenerFor(local.port());
  return l && l->socket.is_open() ? l : nullptr;
}

Sender::Job& ServerConn::job() {
  if (!job_) job_ = shared_.sender->take();
  return *job_;
}

void ServerConn::send(const ngtcp2_path& path, std::span<const std::uint8_t> pkt) {
  udp::endpoint to;
  Listener* l = openListener(path, to);
  if (!l) return;
  if (shared_.salamander) {
    shared_.salamander->obfuscate(pkt, obf_);
    pkt = obf_;
  }
  place(l, to, pkt, false);
}

void ServerConn::place(Listener* l, const udp::endpoint& to, std::span<const std::uint8_t> pkt, bool obfuscate) {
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

void ServerConn::commitPacket(const ngtcp2_path& path, std::span<std::uint8_t> room) {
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

void ServerConn::sealPendingNow() {
  for (auto& s : pendingSeals_) {
    std::memcpy(s.payload, s.prefix.data(), Seal::kPrefix);
    std::size_t out = s.length + pendingTag_;
    gnutls_aead_cipher_encrypt(static_cast<gnutls_aead_cipher_hd_t>(pendingHandle_), s.nonce.data(), s.nonceLength,
                               s.aad.data(), s.aadLength, pendingTag_, s.payload, s.length, s.payload, &out);
  }
  pendingSeals_.clear();
}

void ServerConn::sendBatch() {
  if (!job_ || job_->empty()) return;
  if (!job_->listener || !job_->listener->socket.is_open()) return job_->clear();
  shared_.sender->submit(std::move(job_));
}

void ServerConn::flush() {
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
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE)
        datagrams_.pop_front();
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT ||
          nwrite == NGTCP2_ERR_INVALID_STATE)
        continue;
      if (nwrite < 0) return close(true);
    } else {
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      tSealTarget = {this, {buf, maxPacket}};
      nwrite =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, maxPacket, &datalen, flags, sid, vec.data(), cnt, ts);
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

void ServerConn::maybeUpdateKeys(ngtcp2_tstamp ts) {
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

void ServerConn::account(bool h3Data, ProxyStream* p, std::int64_t sid, ngtcp2_ssize datalen, std::size_t total,
                         int fin) {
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

void ServerConn::arm() {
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

}  // namespace velmora::test::hysteria2::detail
