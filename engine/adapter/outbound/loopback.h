// Recognises connections that DIRECT opened and that came back into the engine (a rule
// sent a connection DIRECT to the engine's own inbound port): both endpoints of every
// TCP connection DIRECT holds and the local port of every UDP socket it holds.
//
// A TCP connection is known by both of its ends: the system hands one local port to
// several connections at once when their peers differ, so on loopback a client of the
// inbound may well share its port with a connection DIRECT holds to somewhere else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace velmora::engine::outbound {

class LoopbackDetector {
 public:
  using Endpoint = std::pair<boost::asio::ip::address, std::uint16_t>;

  // `local` → `remote`: the connection as DIRECT opened it.
  void addTcp(const Endpoint& local, const Endpoint& remote);
  void removeTcp(const Endpoint& local, const Endpoint& remote);
  // Whether a connection from `source` to `reached` is one DIRECT holds.
  bool checkTcp(const Endpoint& source, const Endpoint& reached) const;

  void addUdp(std::uint16_t port);
  void removeUdp(std::uint16_t port);
  bool checkUdp(std::uint16_t port) const;

 private:
  // Both addresses in their IPv6 form (IPv4 as mapped) and both ports.
  struct Key {
    std::array<unsigned char, 16> localAddress;
    std::array<unsigned char, 16> remoteAddress;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key key(const Endpoint& local, const Endpoint& remote);

  mutable std::mutex mu_;
  // Counted: a port may be reused while an older socket on it is still being torn down.
  std::unordered_map<Key, int, KeyHash> tcp_;
  std::unordered_map<std::uint16_t, int> udp_;
};

// False when the environment variable DISABLE_LOOPBACK_DETECTOR holds a true boolean.
bool loopbackDetectorEnabled();

}  // namespace velmora::engine::outbound
