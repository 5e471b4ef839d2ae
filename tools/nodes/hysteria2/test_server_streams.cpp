// A server connection's proxied streams and UDP sessions: the targets it dials, the data both
// ways, acknowledgements and stream ends.
#include "tools/nodes/hysteria2/test_server_internal.h"

namespace velmora::test::hysteria2::detail {

int ServerConn::onStreamData(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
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

int ServerConn::feedH3(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
  if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(n));
  return 0;
}

void ServerConn::connectTarget(std::shared_ptr<ProxyStream> p, const std::string& address) {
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

void ServerConn::resolveTarget(std::shared_ptr<ProxyStream> p, const std::string& host, unsigned port) {
  auto resolver = std::make_shared<tcp::resolver>(shared_.targetIo);
  auto done = asio::bind_executor(
      shared_.io, [self = shared_from_this(), p, resolver](error_code e, tcp::resolver::results_type results) {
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

void ServerConn::dialTarget(std::shared_ptr<ProxyStream> p, std::vector<tcp::endpoint> endpoints) {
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

void ServerConn::closeTarget(const std::shared_ptr<tcp::socket>& sock) {
  asio::post(shared_.targetIo, [sock] {
    error_code ec;
    sock->close(ec);
  });
}

void ServerConn::respond(const std::shared_ptr<ProxyStream>& p, bool ok, const std::string& message) {
  auto response = hy::encodeTcpResponse(ok, message, hy::randomBetween(0, 64));
  if (shared_.options.badStreamResponse) response[0] = 0x07;
  queue(*p, response);
  if (!ok) {
    p->finPending = true;
    p->dead = true;
  }
  flush();
}

void ServerConn::pumpToTarget(const std::shared_ptr<ProxyStream>& p) {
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

void ServerConn::readTarget(const std::shared_ptr<ProxyStream>& p) {
  if (p->readingTarget || closed_ || p->dead || p->finPending) return;
  p->readingTarget = true;
  asio::post(shared_.targetIo, [self = shared_from_this(), p] { self->readTargetLoop(p); });
}

void ServerConn::readTargetLoop(const std::shared_ptr<ProxyStream>& p) {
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

void ServerConn::onTargetData(const std::shared_ptr<ProxyStream>& p, Chunk& buf, error_code e, std::size_t n) {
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

void ServerConn::queue(ProxyStream& p, std::span<const std::uint8_t> data) {
  Chunk c = takeChunk(data.size());
  std::memcpy(c.data(), data.data(), data.size());
  c.length = data.size();
  p.tx.push_back(std::move(c));
  p.txEnd += data.size();
  enqueue(p);
}

Chunk ServerConn::takeChunk(std::size_t atLeast) {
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

void ServerConn::recycleChunk(Chunk&& c) {
  std::lock_guard lock(spareMutex_);
  if (spare_.size() < 32) spare_.push_back(std::move(c));
}

void ServerConn::enqueue(ProxyStream& p) {
  if (p.queued || p.blocked) return;
  if (p.txSent == p.txEnd && (!p.finPending || p.finSent)) return;
  p.queued = true;
  sendQueue_.push_back(p.id);
}

int ServerConn::onAcked(std::int64_t id, std::uint64_t off, std::uint64_t n) {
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

void ServerConn::onStreamClose(std::int64_t id) {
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

void ServerConn::onDatagram(std::span<const std::uint8_t> data) {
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

asio::awaitable<void> ServerConn::udpReceive(std::shared_ptr<UdpRelay> relay) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    error_code ec;
    auto n = co_await relay->socket->async_receive_from(asio::buffer(buf), from,
                                                        asio::redirect_error(asio::use_awaitable, ec));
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

}  // namespace velmora::test::hysteria2::detail
