// Installing the DNS part of a configuration: resolvers into the process-wide resolver
// slots, the enhancer, the service and the DNS listener.
#pragma once

#include <memory>

#include "engine/dns/enhancer.h"
#include "engine/dns/resolver.h"
#include "engine/dns/service.h"

namespace velmora::engine::config {
struct Config;
}

namespace velmora::engine::dns {

struct Installed {
  std::shared_ptr<Resolver> defaultResolver;  // resolves the other servers' names
  std::shared_ptr<Resolver> main;
  std::shared_ptr<Resolver> proxyServer;  // main when it has no servers of its own
  std::shared_ptr<Resolver> direct;       // main when it has no servers of its own
  std::shared_ptr<Enhancer> enhancer;
  ServicePtr service;
};

// With `dns.enable`: builds everything from `cfg`, takes over the mappings and fake
// addresses of `previous` (may be null), installs the resolvers into the resolver slots,
// makes the result current and re-creates the DNS listener on `dns.listen`. With DNS
// off it is Uninstall() and returns null. Servers that cannot be built are logged and
// left out.
std::shared_ptr<const Installed> Install(const config::Config& cfg, std::shared_ptr<const Installed> previous);
// Clears the resolver slots and the current state and stops the DNS listener.
void Uninstall();

// What is installed now (null with DNS off): for the TUN adapter's hijacked queries
// (`Current()->service`) and the shutdown's pool state.
std::shared_ptr<const Installed> Current();
// Whether the system hosts file is consulted (the `use-system-hosts` key).
bool UseSystemHosts();
// Saves the fake-IP pool positions of the current enhancer (shutdown).
void StoreFakePoolState();

// The pieces, for tests.
std::vector<ClientPtr> makeClients(const std::vector<config::NameServer>& servers, resolver::ResolverPtr hostResolver);

}  // namespace velmora::engine::dns
