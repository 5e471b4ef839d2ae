// Recognises connections that DIRECT opened and that came back into the engine (a rule
// sent a connection DIRECT to the engine's own inbound port): the local endpoint of
// every TCP connection DIRECT holds and the local port of every UDP socket it holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

namespace velmora::engine::outbound {

class LoopbackDetector {
 public:
  void addTcp(const boost::asio::ip::address& address, std::uint16_t port);
  void removeTcp(const boost::asio::ip::address& address, std::uint16_t port);
  bool checkTcp(const boost::asio::ip::address& address, std::uint16_t port) const;

  void addUdp(std::uint16_t port);
  void removeUdp(std::uint16_t port);
  bool checkUdp(std::uint16_t port) const;

 private:
  static std::string key(const boost::asio::ip::address& address, std::uint16_t port);

  mutable std::mutex mu_;
  // Counted: a port may be reused while an older socket on it is still being torn down.
  std::unordered_map<std::string, int> tcp_;
  std::unordered_map<std::uint16_t, int> udp_;
};

// False when the environment variable DISABLE_LOOPBACK_DETECTOR holds a true boolean.
bool loopbackDetectorEnabled();

}  // namespace velmora::engine::outbound
