// A Hysteria 2 server for tests, written from the protocol's public description on the
// server side of the same QUIC library: HTTP/3 password authentication, proxied TCP
// streams to local targets, the UDP relay with fragmentation, Salamander, and several
// listening ports standing in for a port-hopping range redirected to one server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tools/nodes/target_log.h"

namespace velmora::test::hysteria2 {

enum class Congestion { Cubic, Bbr2 };

struct ServerOptions {
  std::string password = "secret";
  std::optional<std::string> salamanderPassword;
  bool udpEnabled = true;
  std::string rxReply = "0";  // Hysteria-CC-RX of the reply: a number or "auto"
  int portCount = 1;
  std::uint64_t streamWindow = 8 * 1024 * 1024;
  std::uint64_t connectionWindow = 20 * 1024 * 1024;
  // Threads (0 to 2) that seal large packets and send them, leaving the QUIC thread
  // only building them; with none, the QUIC thread does it all, which costs least in
  // all and is fastest while the client is the slower end.
  int sendingThreads = 0;
  // The controller of what the server sends. Cubic caps its window at about three times
  // the fastest delivery rate seen by the smallest round trip seen, which on loopback
  // (round trips of a tenth of a millisecond while idle) is smaller than the data a busy
  // client's threads hold in flight; BBR2 opens it further.
  Congestion congestion = Congestion::Cubic;
  // Starts a key update this often while sending (never when zero); the library allows a
  // new one only once the peer answered the last.
  std::chrono::milliseconds keyUpdateInterval{0};
  // The one TLS cipher the server accepts, by its GnuTLS name ("CHACHA20-POLY1305"); any
  // of the clients' when empty.
  std::string cipher;
  // Misbehaviour on demand: a stream response with a bad status byte, and a garbage
  // datagram ahead of every UDP reply.
  bool badStreamResponse = false;
  bool garbageDatagrams = false;
  // Proxies to any destination, resolving host names, instead of loopback targets only.
  bool anyTarget = false;
};

struct ServerStats {
  std::atomic<int> connections{0};
  std::atomic<int> authOk{0};
  std::atomic<int> authRefused{0};
  std::atomic<int> streams{0};
  std::atomic<int> udpPackets{0};
  std::atomic<int> droppedPackets{0};
  std::atomic<std::uint64_t> maxSeenClientRx{0};
  std::atomic<std::uint64_t> sealedBySenders{0};  // packets sealed on sending threads
  std::atomic<int> keyUpdates{0};                 // key updates this server started
  TargetLog targets;                              // streams by destination as the clients named it
};

class TestServer {
 public:
  // Starts listening on 127.0.0.1 and runs on threads of its own.
  explicit TestServer(ServerOptions options);
  ~TestServer();

  const std::vector<std::uint16_t>& ports() const;
  std::string certificateSha256() const;  // hex
  std::string certificatePem() const;     // self-signed, for "localhost"
  ServerStats& stats();
  // CPU time the server's threads (QUIC, sending, and the TCP targets' sockets) have
  // used so far, in seconds (0 where unknown).
  double cpuSeconds() const;
  // Ports on which a packet of an authenticated connection arrived.
  std::set<std::uint16_t> portsSeen() const;
  // Drops every connection without a word, as a crashed server would.
  void dropAll();
  // Stops answering entirely (sockets closed) / starts again on the same ports.
  void stop();
  void start();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::test::hysteria2
