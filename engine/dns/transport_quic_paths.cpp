/*
 * Moves QUIC packets over a connected UDP socket or a proxy's packet connection. Sends report no
 * failure: the socket path drops the error, and the proxied path queues packets for one sender
 * coroutine at a time. The queue and its flags have no lock, so send and close must not run in
 * parallel with that coroutine on strand_.
 */
#include "engine/dns/transport_quic_paths.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::engine::dns::detail {

void SocketDatagrams::send(std::span<const std::uint8_t> packet) {
  error_code ec;
  socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
}

asio::awaitable<Result<std::size_t>> SocketDatagrams::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    // ICMP errors surface here on a connected socket; QUIC's timers decide about those.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return failf("read udp: {}", ec.message());
    co_return n;
  }
}

void SocketDatagrams::close() {
  error_code ec;
  socket_.close(ec);
}

void ProxiedDatagrams::send(std::span<const std::uint8_t> packet) {
  // With 256 packets waiting one more still goes in, making 257; the next is dropped, which bounds
  // the memory a slow proxy can tie up.
  if (closed_ || queue_.size() > 256) return;
  queue_.emplace_back(packet.begin(), packet.end());
  if (!sending_) {
    sending_ = true;
    asio::co_spawn(strand_, sender(shared_from_this()), asio::detached);
  }
}

asio::awaitable<Result<std::size_t>> ProxiedDatagrams::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto got = co_await conn_->readPacket(buffer);
    if (got.ec) co_return failf("read udp: {}", got.ec.message());
    if (got.from.ip.is_unspecified() || (got.from.ip == to_.ip && got.from.port == to_.port)) co_return got.size;
  }
}

void ProxiedDatagrams::close() {
  closed_ = true;
  conn_->close();
}

asio::awaitable<void> ProxiedDatagrams::sender(std::shared_ptr<ProxiedDatagrams> self) {
  while (!self->closed_ && !self->queue_.empty()) {
    auto packet = std::move(self->queue_.front());
    self->queue_.pop_front();
    auto ec = co_await self->conn_->writePacket(packet, self->to_);
    // Packets behind a failed write stay queued. The next send finds sending_ false and starts a
    // new task that continues with them.
    if (ec) break;
  }
  self->sending_ = false;
}

}  // namespace velmora::engine::dns::detail
