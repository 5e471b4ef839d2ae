// Recognises connections that DIRECT opened and that came back into the engine (a rule
// sent a connection DIRECT to the engine's own inbound port): the local endpoint of
// every TCP connection DIRECT holds and the local port of every UDP socket it holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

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
  // The address in its IPv6 form (IPv4 as mapped) and the port.
  struct Key {
    std::array<unsigned char, 16> address;
    std::uint16_t port;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key key(const boost::asio::ip::address& address, std::uint16_t port);

  mutable std::mutex mu_;
  // Counted: a port may be reused while an older socket on it is still being torn down.
  std::unordered_map<Key, int, KeyHash> tcp_;
  std::unordered_map<std::uint16_t, int> udp_;
};

// False when the environment variable DISABLE_LOOPBACK_DETECTOR holds a true boolean.
bool loopbackDetectorEnabled();

}  // namespace velmora::engine::outbound
