// Building a group from one `proxy-groups` entry of the configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/provider.h"
#include "engine/constant/adapter.h"

namespace velmora::engine::outboundgroup {

// The delay test URL of groups and providers that name none.
std::string DefaultTestURL();

// One group from its map. `proxyMap` holds the proxies and the groups built so far (the
// loader calls this in dependency order and registers each result, wrapped in a proxy
// record, under its name); `providers` holds the proxy providers, and on success gains
// the group's own member provider under the group's name. `allProxies` and
// `allProviders` are the document's proxy and provider names in order (include-all*).
// `executor` runs the group's background work. On failure nothing is registered.
Result<std::shared_ptr<ProxyGroup>> ParseProxyGroup(const YAML::Node& config, const ProxyMap& proxyMap,
                                                    provider::ProviderMap& providers,
                                                    const std::vector<std::string>& allProxies,
                                                    const std::vector<std::string>& allProviders,
                                                    asio::any_io_executor executor);

// The built-in "GLOBAL" selector over one provider named "default" holding `members`
// (DIRECT, REJECT, then the document's proxies and groups); it never checks on its own.
Result<std::shared_ptr<Selector>> NewGlobalGroup(std::vector<ProxyPtr> members, ProxyPtr emptyFallback,
                                                 asio::any_io_executor executor);

}  // namespace velmora::engine::outboundgroup
