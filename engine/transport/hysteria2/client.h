// The Hysteria 2 client: one QUIC connection to the node, opened on first use, shared by
// every proxied stream and UDP session of the adapter, and opened again once it has died.
// A connection's QUIC, TLS and HTTP/3 state lives on one of the QUIC connection threads
// (engine/transport/quic/threads.h); callers may be on any executor, and read and write
// their streams on their own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "engine/common/text.h"
#include "engine/constant/conn.h"

namespace velmora::engine::hysteria2 {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

// Resolves the node's host name without blocking an I/O thread.
using ResolveFn = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string host)>;
// Opens the UDP socket that carries the QUIC packets towards `remote` (the dialer's
// interface and routing settings apply here).
using OpenSocketFn =
    std::function<Result<asio::ip::udp::socket>(const asio::any_io_executor&, const asio::ip::udp::endpoint& remote)>;

struct ClientOptions {
  std::string server;  // host name or address literal
  std::uint16_t port = 0;
  // Port hopping: when non-empty the client starts on a random port of these ranges and
  // moves to another one at a random interval within [hopIntervalMin, hopIntervalMax].
  std::vector<PortRange> hopPorts;
  std::chrono::milliseconds hopIntervalMin{30000};
  std::chrono::milliseconds hopIntervalMax{30000};

  std::string password;
  std::optional<std::string> salamanderPassword;

  std::string serverName;
  bool skipCertVerify = false;
  std::string fingerprint;  // SHA-256 of the server certificate, hex
  std::string verifyName;   // name to check the certificate for, else the SNI
  std::string certificate;  // client certificate: PEM text or file path
  std::string privateKey;   // its key: PEM text or file path
  std::vector<std::string> alpn{"h3"};

  std::size_t udpMtu = 1197;  // largest UDP relay datagram payload
  std::uint64_t initialStreamReceiveWindow = 8 * 1024 * 1024;
  std::uint64_t maxStreamReceiveWindow = 8 * 1024 * 1024;
  std::uint64_t initialConnectionReceiveWindow = 20 * 1024 * 1024;
  std::uint64_t maxConnectionReceiveWindow = 20 * 1024 * 1024;

  std::uint64_t upBytesPerSecond = 0;    // 0: the library's congestion control
  std::uint64_t downBytesPerSecond = 0;  // declared to the server; 0: unknown

  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds keepAlive{10000};

  ResolveFn resolve;        // default: the system resolver, asynchronously; when set it also gets literals
  OpenSocketFn openSocket;  // default: an unbound socket of the endpoint's family
  // The resolved loopback address is a relay towards a server elsewhere: packets keep
  // the size of an ordinary path instead of the large ones loopback allows.
  bool loopbackIsRelay = false;
};

// What the server told the client when it accepted the password.
struct AuthInfo {
  bool udpEnabled = false;
  bool rxAuto = false;         // the server left the client's sending rate to congestion control
  std::uint64_t serverRx = 0;  // server's receive cap for this client, bytes/s; 0: none
  std::uint64_t sendRate = 0;  // the rate this client sends at (fixed-rate mode), 0: off
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A proxied TCP stream to "host:port" (brackets around IPv6 literals).
  asio::awaitable<Result<ConnPtr>> dialTcp(std::string address);
  // A UDP session; each datagram carries its own destination.
  asio::awaitable<Result<PacketConnPtr>> listenUdp();
  // Connects (when not connected yet) and reports what the server negotiated.
  asio::awaitable<Result<AuthInfo>> connect();
  // Closes the current QUIC connection; the next dial opens a new one.
  void close();

  const ClientOptions& options() const;
  // How many QUIC connections this client has opened (for diagnostics and tests).
  std::uint64_t connectionCount() const;

  struct Impl;  // the strand, the settings and the current connection

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::engine::hysteria2
