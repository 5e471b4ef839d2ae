#include "engine/adapter/outbound/loopback.h"

#include <cstdlib>

#include "engine/adapter/outbound/structure.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::outbound {

LoopbackDetector::Key LoopbackDetector::key(const boost::asio::ip::address& address, std::uint16_t port) {
  const auto plain = resolver::unmap(address);
  const auto v6 = plain.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, plain.to_v4())
                                : plain.to_v6();
  return Key{v6.to_bytes(), port};
}

std::size_t LoopbackDetector::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the address bytes and the port.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char b : k.address) h = (h ^ b) * 1099511628211ull;
  h = (h ^ (k.port & 0xff)) * 1099511628211ull;
  h = (h ^ (k.port >> 8)) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

void LoopbackDetector::addTcp(const boost::asio::ip::address& address, std::uint16_t port) {
  std::lock_guard lock(mu_);
  ++tcp_[key(address, port)];
}

void LoopbackDetector::removeTcp(const boost::asio::ip::address& address, std::uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = tcp_.find(key(address, port));
  if (it != tcp_.end() && --it->second <= 0) tcp_.erase(it);
}

bool LoopbackDetector::checkTcp(const boost::asio::ip::address& address, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  return tcp_.contains(key(address, port));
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
  const auto disabled = parseBool(value);
  return !(disabled && *disabled);
}

}  // namespace velmora::engine::outbound
