/*
 * Keeps counts of the sockets the direct outbound has open, TCP by local and remote endpoint and
 * UDP by local port, so that traffic returning from one can be recognised. Each add needs one
 * matching remove, which the close callbacks supply. One mutex guards both tables, since
 * connections may open and close on different threads.
 */
#include "engine/adapter/outbound/loopback.h"

#include <cstdlib>

#include "engine/adapter/outbound/structure.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::outbound {

namespace {

// Plain and v4-mapped forms of an IPv4 address give the same 16 bytes, so they compare and hash
// alike.
std::array<unsigned char, 16> v6Bytes(const boost::asio::ip::address& address) {
  const auto plain = resolver::unmap(address);
  const auto v6 =
      plain.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, plain.to_v4()) : plain.to_v6();
  return v6.to_bytes();
}

}  // namespace

LoopbackDetector::Key LoopbackDetector::key(const Endpoint& local, const Endpoint& remote) {
  return Key{v6Bytes(local.first), v6Bytes(remote.first), local.second, remote.second};
}

std::size_t LoopbackDetector::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the address bytes and the ports.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
  for (unsigned char b : k.localAddress) mix(b);
  for (unsigned char b : k.remoteAddress) mix(b);
  // Each port goes in low byte first: 7890 is 0x1ED2, mixed as 0xD2 and then 0x1E.
  for (std::uint16_t port : {k.localPort, k.remotePort}) {
    mix(static_cast<unsigned char>(port & 0xff));
    mix(static_cast<unsigned char>(port >> 8));
  }
  return static_cast<std::size_t>(h);
}

void LoopbackDetector::addTcp(const Endpoint& local, const Endpoint& remote) {
  std::lock_guard lock(mu_);
  ++tcp_[key(local, remote)];
}

void LoopbackDetector::removeTcp(const Endpoint& local, const Endpoint& remote) {
  std::lock_guard lock(mu_);
  auto it = tcp_.find(key(local, remote));
  // Checks test for presence, not for the count, so an entry must go when it reaches zero: 2 drops
  // to 1 and stays, 1 drops to 0 and is erased. An unknown pair is ignored.
  if (it != tcp_.end() && --it->second <= 0) tcp_.erase(it);
}

bool LoopbackDetector::checkTcp(const Endpoint& source, const Endpoint& reached) const {
  std::lock_guard lock(mu_);
  return tcp_.contains(key(source, reached));
}

void LoopbackDetector::addUdp(std::uint16_t port) {
  std::lock_guard lock(mu_);
  ++udp_[port];
}

void LoopbackDetector::removeUdp(std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = udp_.find(port);
  if (it != udp_.end() && --it->second <= 0) udp_.erase(it);
}

bool LoopbackDetector::checkUdp(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  return udp_.contains(port);
}

bool loopbackDetectorEnabled() {
  const char* value = std::getenv("DISABLE_LOOPBACK_DETECTOR");
  if (value == nullptr) return true;
  // Only a value that parses as true switches detection off; unparsable text leaves it on.
  const auto disabled = parseBool(value);
  return !(disabled && *disabled);
}

}  // namespace velmora::engine::outbound
