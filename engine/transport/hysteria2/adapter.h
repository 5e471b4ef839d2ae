// The "hysteria2" outbound: built from a `proxies` entry, it owns one Hysteria 2 client
// (one QUIC connection, opened on first use) and offers it as a ProxyAdapter.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "engine/constant/adapter.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/options.h"

namespace YAML {
class Node;
}

namespace velmora::engine::hysteria2 {

// What the adapter takes from the engine. Every member may be left empty: the defaults
// are a plain UDP socket and the system resolver (asynchronously).
struct AdapterDeps {
  // Opens the UDP socket for the node: the base dialer's interface, routing mark and
  // the like apply here.
  OpenSocketFn openSocket;
  // Resolves the node's host name.
  ResolveFn resolveServer;
  // resolveServer answers with a loopback relay (see ClientOptions::loopbackIsRelay).
  bool serverIsRelayed = false;
  // Resolves a UDP destination's host name: the engine's default resolver with the
  // entry's ip-version preference.
  std::function<asio::awaitable<Result<asio::ip::address>>(std::string host)> resolveDestination;
};

Result<ProxyAdapterPtr> buildAdapter(const YAML::Node& entry, AdapterDeps deps = {});
Result<ProxyAdapterPtr> buildAdapter(const Hysteria2Option& option, AdapterDeps deps = {});

}  // namespace velmora::engine::hysteria2
