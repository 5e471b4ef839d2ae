// What every outbound adapter shares: its identity (name, server address, type, a random
// id), its capabilities, the dial options of its common configuration keys and the
// dialer it reaches its server with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapter.h"

namespace velmora::engine::outbound {

struct BaseOption {
  std::string Name;
  std::string Addr;  // "host:port" of the server; empty for built-ins
  AdapterType Type = AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  resolver::DNSPrefer Prefer = resolver::DNSPrefer::DualStack;
  // The configured `dialer-proxy`, reported so the loader can check it names a proxy.
  std::string DialerProxy;
};

// How an adapter reaches its server: the engine's dialer unless a dialer proxy stands in.
using ServerDialer =
    std::function<asio::awaitable<Result<ConnPtr>>(std::string network, std::string address, dialer::Options options)>;

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption option);

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return addr_; }
  const std::string& Id() const { return id_; }
  resolver::DNSPrefer Prefer() const { return prefer_; }

  // Adapters that carry streams or datagrams override these.
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;

  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override;
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  // {"type": <adapter type>, "id": <uuid>}
  std::string MarshalJSON() const override;
  Result<> Close() override { return {}; }

  // The options of the common keys: interface, routing mark, ip-version, fast open,
  // multipath.
  dialer::Options DialOptions() const;

  // Reaching the server (protocol adapters): "tcp" to Addr() unless told otherwise.
  asio::awaitable<Result<ConnPtr>> dialServer(dialer::Options options);
  void setServerDialer(ServerDialer dialer) { dialer_ = std::move(dialer); }

 protected:
  // Tags a connection with this adapter's name as the newest link of its chain.
  template <class ConnT>
  std::unique_ptr<ConnT> chained(std::unique_ptr<ConnT> conn) const {
    conn->AppendToChains(name_);
    if (!pdName_.empty()) conn->AppendToProviderChains(pdName_);
    return conn;
  }

 private:
  std::string name_;
  std::string addr_;
  AdapterType type_;
  std::string pdName_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  std::string iface_;
  int rmark_;
  resolver::DNSPrefer prefer_;
  std::string dialerProxy_;
  ServerDialer dialer_;
  std::string id_;
};

}  // namespace velmora::engine::outbound
