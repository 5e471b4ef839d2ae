// What every inbound shares: who may connect (LAN allow/deny lists, auth-free prefixes),
// the authentication stores, the listener's additions to each request's metadata, and
// SOCKS-style target addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "engine/constant/metadata.h"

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
  void Set(std::shared_ptr<const inbound::Authenticator> authenticator) {
    current_.store(std::move(authenticator));
  }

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
  std::string host;  // set for names
  asio::ip::address ip;  // set for addresses
  std::uint16_t port = 0;
};

// Builds the metadata of an accepted stream. A target name that is an IP literal fills
// DstIP, any other fills Host.
Metadata tcpMetadata(engine::Type type, const Target& target, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& local, const Additions& additions, std::string user);

// "host:port" with an optional bracketed IPv6 host into a Target.
Result<Target> parseTarget(std::string_view hostPort, std::uint16_t defaultPort = 0);

}  // namespace velmora::engine::inbound
