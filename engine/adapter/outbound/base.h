// The common configuration keys of every `proxies` entry, and the adapters' shared base
// they feed.
#pragma once

#include <string>

#include "common/error.h"
#include "engine/adapter/base/base.h"
#include "engine/adapter/outbound/structure.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::outbound {

// The common keys of every `proxies` entry.
struct BasicOption {
  bool TFO = false;                                                // tfo
  bool MPTCP = false;                                              // mptcp
  std::string Interface;                                           // interface-name
  int RoutingMark = 0;                                             // routing-mark
  resolver::DNSPrefer IPVersion = resolver::DNSPrefer::DualStack;  // ip-version
  std::string DialerProxy;                                         // dialer-proxy
  // Set by the provider that holds the proxy; not a configuration key.
  std::string ProviderName;
};

// Reads the common keys. An `ip-version` text outside the five values is logged and
// read as "dual", so one odd entry does not sink a whole subscription.
Result<> decodeBasicOption(const StructDecoder& decoder, BasicOption& out);

}  // namespace velmora::engine::outbound
