// Port hopping: a new socket towards another of the server's ports at random intervals.
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {

std::uint16_t Session::pickPort(std::uint16_t avoid1, std::uint16_t avoid2) {
  if (options_->hopPorts.empty()) return options_->port;
  std::uint64_t total = 0;
  for (const auto& r : options_->hopPorts) total += r.last - r.first + 1u;
  auto nth = [&](std::uint64_t pick) -> std::uint16_t {
    for (const auto& r : options_->hopPorts) {
      const std::uint64_t n = r.last - r.first + 1u;
      if (pick < n) return static_cast<std::uint16_t>(r.first + pick);
      pick -= n;
    }
    return options_->hopPorts.front().first;
  };
  std::uint16_t port = nth(randomBetween(0, total - 1));
  for (int attempt = 0; attempt < 16 && total > 2 && (port == avoid1 || port == avoid2); ++attempt)
    port = nth(randomBetween(0, total - 1));
  for (int attempt = 0; attempt < 16 && total == 2 && port == avoid1; ++attempt)
    port = nth(randomBetween(0, total - 1));
  return port;
}

void Session::scheduleHop() {
  if (options_->hopPorts.empty()) return;
  const auto lo = options_->hopIntervalMin.count();
  const auto hi = std::max(lo, options_->hopIntervalMax.count());
  hopTimer_.expires_after(
      std::chrono::milliseconds(randomBetween(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi))));
  hopTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->state_ == State::Closed) return;
    self->hop();
    self->scheduleHop();
  });
}

void Session::hop() {
  udp::endpoint remote(serverIp_,
                       pickPort(current_ ? current_->remote.port() : 0, previous_ ? previous_->remote.port() : 0));
  auto sock = openSocket(remote);
  if (!sock) {
    log::warning("hysteria2 port hop failed", {{"error", sock.error()}});
    return;
  }
  if (previous_) {
    error_code ec;
    previous_->socket.close(ec);
  }
  previous_ = current_;
  current_ = *sock;
  receiveLoop(current_);
  log::debug("hysteria2 port hop", {{"server", options_->server}, {"port", remote.port()}});
  flush();
}

}  // namespace velmora::engine::hysteria2::detail
