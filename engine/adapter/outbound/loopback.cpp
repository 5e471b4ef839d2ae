#include "engine/adapter/outbound/loopback.h"

#include <cstdlib>

#include <fmt/format.h>

#include "engine/adapter/outbound/structure.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::outbound {

std::string LoopbackDetector::key(const boost::asio::ip::address& address, std::uint16_t port) {
  return fmt::format("{}|{}", resolver::unmap(address).to_string(), port);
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
