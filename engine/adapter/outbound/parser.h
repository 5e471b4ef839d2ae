// The proxy factory: one `proxies` entry of the configuration into an outbound adapter
// in its proxy record.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/structure.h"
#include "engine/constant/adapter.h"

namespace velmora::engine::outbound {

// Applied to the common options of the entry after decoding (a provider sets its name).
using ProxyOption = std::function<void(BasicOption&)>;

// Finds a proxy of the configuration by name when a connection needs it: what an entry's
// `dialer-proxy` dials through. Empty when the caller has no proxy table.
using ProxyLookup = std::function<std::shared_ptr<engine::Proxy>(const std::string& name)>;

// What a protocol constructor gets: the entry to decode its own keys from (decoder and
// raw map), the common options already decoded (extra options applied), and the type.
struct ProtocolContext {
  const StructDecoder& entry;
  const YAML::Node& node;
  const BasicOption& basic;
  std::string_view type;
  AdapterType adapterType;
  const ProxyLookup& lookup;
};

// Builds the adapter of one entry; its error is returned by the factory unchanged.
using ProtocolConstructor = std::function<Result<ProxyAdapterPtr>(const ProtocolContext& context)>;

struct ProxyTypeInfo {
  std::string_view name;
  AdapterType type;
};

// The dial options an entry's common keys give (interface, routing mark, ip-version, fast
// open, multipath), with the resolver for proxy servers: what a protocol adapter hands
// the engine's dialer to reach its server.
dialer::Options ServerDialOptions(const BasicOption& basic);

// Every `type` the configuration accepts. Texts are matched exactly ("Direct" is not
// "direct").
std::span<const ProxyTypeInfo> ProxyTypes();

// The one place a protocol adapter is wired into the factory: from then on entries of
// `type` are built by `constructor`. Until a type has one, its entries build a
// placeholder that loads with the configuration and refuses to dial, naming the
// protocol. Fails for a type outside ProxyTypes().
// `honoursDialerProxy`: the constructor dials the entry's server through its
// `dialer-proxy` (then its connections name that proxy in their chains as well).
Result<> RegisterProtocol(std::string_view type, ProtocolConstructor constructor, bool honoursDialerProxy = false);
// Whether `type` has a real adapter (false for placeholders).
bool ProtocolAvailable(std::string_view type);

// For a constructor whose entry is well formed but asks for something this build lacks
// (a payload cipher, an obfuscation, a transport): an adapter that keeps the node in the
// configuration and fails every dial with "proxy <name>: <feature> is not supported by
// this build", so one such node never stops a whole subscription from loading.
Result<ProxyAdapterPtr> NotSupportedAdapter(const ProtocolContext& context, std::string feature);

// The adapter alone, closed when the last reference to it goes.
Result<ProxyAdapterPtr> ParseProxyAdapter(const YAML::Node& entry, const std::vector<ProxyOption>& options = {},
                                          const ProxyLookup& lookup = {});
// The adapter in a fresh proxy record (alive, empty delay history).
Result<std::shared_ptr<engine::Proxy>> ParseProxy(const YAML::Node& entry, const std::vector<ProxyOption>& options = {},
                                                  const ProxyLookup& lookup = {});

}  // namespace velmora::engine::outbound
