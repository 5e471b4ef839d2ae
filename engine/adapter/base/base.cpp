/*
 * Holds the settings common to outbound adapters and turns them into dial options, a proxy
 * description and JSON. dialServer() takes a set of options, adds a resolver if there is none, and
 * passes them with the stored address to the stored dialer function, which setServerDialer() can
 * replace. Both connection methods here fail, so an adapter carries traffic only by overriding
 * them.
 */
#include "engine/adapter/base/base.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace velmora::engine::outbound {

Base::Base(BaseOption option)
    : name_(std::move(option.Name)),
      addr_(std::move(option.Addr)),
      type_(option.Type),
      pdName_(std::move(option.ProviderName)),
      udp_(option.UDP),
      xudp_(option.XUDP),
      tfo_(option.TFO),
      mpTcp_(option.MPTCP),
      iface_(std::move(option.Interface)),
      rmark_(option.RoutingMark),
      prefer_(option.Prefer),
      dialerProxy_(std::move(option.DialerProxy)),
      dialer_([](std::string network, std::string address, dialer::Options options) {
        return dialer::DialContext(std::move(network), std::move(address), std::move(options));
      }),
      id_(boost::uuids::to_string(boost::uuids::random_generator()())) {}

asio::awaitable<Result<ConnPtr>> Base::DialContext(const Metadata&) { co_return fail("no support"); }

asio::awaitable<Result<PacketConnPtr>> Base::ListenPacketContext(const Metadata&) { co_return fail("no support"); }

engine::ProxyInfo Base::ProxyInfo() const {
  engine::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.SMUX = false;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  info.DialerProxy = dialerProxy_;
  return info;
}

std::string Base::MarshalJSON() const {
  // The ordered variant keeps insertion order, so "type" is written before "id".
  nlohmann::ordered_json j;
  j["type"] = std::string(toString(type_));
  j["id"] = id_;
  return j.dump();
}

dialer::Options Base::DialOptions() const {
  dialer::Options options;
  // An empty interface and a routing mark of 0 mean "not configured" and leave the dialer's own
  // defaults in place.
  if (!iface_.empty()) options.interfaceName = iface_;
  if (rmark_ != 0) options.routingMark = static_cast<std::uint32_t>(rmark_);
  options.prefer = prefer_;
  options.tfo = tfo_;
  options.mptcp = mpTcp_;
  return options;
}

asio::awaitable<Result<ConnPtr>> Base::dialServer(dialer::Options options) {
  // A resolver chosen by the caller is kept; only a missing one is replaced.
  if (!options.resolver) options.resolver = resolver::ProxyServerHostResolver();
  co_return co_await dialer_("tcp", addr_, std::move(options));
}

}  // namespace velmora::engine::outbound
