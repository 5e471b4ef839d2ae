// What every inbound shares: who may connect (LAN allow/deny lists, auth-free prefixes),
// the authentication stores, the listener's additions to each request's metadata, and
// SOCKS-style target addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/constant/tunnel.h"

namespace velmora::engine::inbound {

// An address prefix such as 192.168.0.0/16 or fd00::/8.
struct Prefix {
  asio::ip::address base;
  int bits = 0;

  static Result<Prefix> parse(std::string_view text);
  // IPv4-mapped IPv6 addresses are compared as IPv4.
  bool contains(const asio::ip::address& ip) const;
};

bool anyContains(const std::vector<Prefix>& prefixes, const asio::ip::address& ip);

// Process-wide LAN policy of the listeners that use the engine-wide store. Defaults:
// every address allowed, none disallowed, no auth-free prefixes.
void SetAllowedIPs(std::vector<Prefix> prefixes);
void SetDisAllowedIPs(std::vector<Prefix> prefixes);
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes);
// Whether a client at `ip` may use a listener at all.
bool lanAdmits(const asio::ip::address& ip);
bool skipAuth(const asio::ip::address& ip);

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};

// The `authentication` list ("user:pass" entries) held in memory; exact comparison.
class MemoryAuthenticator final : public Authenticator {
 public:
  explicit MemoryAuthenticator(std::unordered_map<std::string, std::string> users) : users_(std::move(users)) {}
  bool Verify(std::string_view user, std::string_view pass) const override;
  std::vector<std::string> Users() const override;

 private:
  std::unordered_map<std::string, std::string> users_;
};

// Accepts any user name and password: for SOCKS5 clients that insist on method 2 when
// no users are configured.
class AcceptAllAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

class AuthStore {
 public:
  std::shared_ptr<const inbound::Authenticator> Get() const { return current_.load(); }
  void Set(std::shared_ptr<const inbound::Authenticator> authenticator) { current_.store(std::move(authenticator)); }

 private:
  std::atomic<std::shared_ptr<const inbound::Authenticator>> current_;
};

// The engine-wide store (set from the configuration's `authentication`) and the one
// that never authenticates (clients inside skip-auth-prefixes).
AuthStore& DefaultAuthStore();
AuthStore& SkipAuthStore();

// What a listener adds to each request's metadata.
struct Additions {
  std::string inName = "DEFAULT-MIXED";
  std::string specialRules;
};

// A target as SOCKS carries it: an address or a name, and a port.
struct Target {
  std::string host;      // set for names
  asio::ip::address ip;  // set for addresses
  std::uint16_t port = 0;
};

// Builds the metadata of an accepted stream. A target name that is an IP literal fills
// DstIP, any other fills Host.
Metadata tcpMetadata(engine::Type type, const Target& target, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& local, const Additions& additions, std::string user);

// The tunnel's task for a client whose handshake is done, to be awaited by the handler.
// A plain function, not a coroutine: the metadata is built here and moves straight into
// the tunnel's own frame, so the awaiting handler holds none of it while the connection
// runs.
asio::awaitable<void> serveTunnel(Tunnel& tunnel, ConnPtr conn, engine::Type type, const Target& target,
                                  const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& local,
                                  const Additions& additions, std::string user);

// Writes all of a short answer to a client. On a plain non-blocking socket it goes out at
// once when the socket takes it, without a trip through the reactor; the rest, if any,
// goes the usual way.
asio::awaitable<error_code> writeAll(Conn& conn, const void* data, std::size_t size);

// "host:port" with an optional bracketed IPv6 host into a Target.
Result<Target> parseTarget(std::string_view hostPort, std::uint16_t defaultPort = 0);

// What the accept loop already knows about a client when a protocol handler takes it
// over: both addresses, and the bytes read to tell the protocols apart (not consumed
// by anyone yet).
struct ClientStart {
  asio::ip::tcp::endpoint source;
  asio::ip::tcp::endpoint local;
  std::string first;
  // Called once the handshake is complete (the handshake deadline ends there).
  std::function<void()> onHandshakeDone;

  // Ends the handshake deadline and lets go of the first bytes and the callback, for a
  // handler whose frame then lives as long as the connection.
  void handshakeDone() {
    if (onHandshakeDone) std::exchange(onHandshakeDone, nullptr)();
    std::string().swap(first);
  }
};

// How long a client may take from accept to a complete handshake (SOCKS request, or an
// HTTP request head) before the connection is closed. Ten seconds unless set otherwise.
std::chrono::milliseconds HandshakeTimeout();
void SetHandshakeTimeout(std::chrono::milliseconds timeout);

// Closes `socket` when the handshake timeout passes before Done. The socket must stay
// alive until Done is called; Done runs on the socket's executor (as the timer does).
class HandshakeDeadline : public std::enable_shared_from_this<HandshakeDeadline> {
 public:
  static std::shared_ptr<HandshakeDeadline> Start(asio::ip::tcp::socket& socket);
  explicit HandshakeDeadline(asio::ip::tcp::socket& socket);
  void Done();

 private:
  asio::ip::tcp::socket* socket_;
  asio::steady_timer timer_;
};

// A stream that first returns `prefix` (bytes read past a handshake), then the inner
// connection's bytes.
class PrefixedConn final : public Conn {
 public:
  PrefixedConn(std::string prefix, ConnPtr inner);
  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  ConnPtr inner_;
};

// `conn` as it is when nothing is left over, else behind a PrefixedConn.
ConnPtr withPrefix(ConnPtr conn, std::string_view leftover);

}  // namespace velmora::engine::inbound
