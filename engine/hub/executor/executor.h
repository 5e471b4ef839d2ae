// Installs a built configuration into the running engine in a fixed order while the
// tunnel refuses new connections, keeps the inbound listeners matching their ports, and
// tears the engine down.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/config/config.h"
#include "engine/dns/install.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/tun/tun.h"
#include "engine/tunnel/tunnel.h"

namespace velmora::engine::cachefile {
class CacheFile;
}

namespace velmora::engine::executor {

// The cache file's bucket of group choices: group name to the chosen member's name.
inline constexpr std::string_view kBucketSelected = "selected";

// Where the port-based listeners listen: loopback without LAN access; with it every
// interface for bind-address "*", else that address.
std::string genAddr(std::string_view bindAddress, int port, bool allowLan);

class Executor {
 public:
  Executor(tunnel::Tunnel& tunnel, asio::any_io_executor executor);
  ~Executor();

  // Never fails as a whole: each step logs its own problem and the rest goes on.
  asio::awaitable<void> ApplyConfig(std::shared_ptr<config::Config> cfg, bool force);

  // Make the listener of the kind match `port` under the current inbound settings; 0
  // closes it. An unchanged address keeps the open listener and its connections.
  void ReCreateMixed(int port);
  void ReCreateHTTP(int port);
  void ReCreateSocks(int port);
  void ReCreateTun(config::Tun settings);
  // The open adapter's settings, or the last ones asked for (enable cleared on failure).
  config::Tun GetTunConf() const;
  // Re-reads the open adapter's routes and the default interface (after a resume).
  void ReloadTun();
  void Shutdown();

  // Records a group's new choice in the cache file when the applied profile keeps
  // choices (`store-selected`); the next ApplyConfig forces it onto the group again.
  void StoreSelected(std::string_view group, std::string_view proxy);

  // The bound address of the open mixed listener, empty when closed.
  std::string MixedAddress() const;
  std::shared_ptr<const config::Config> Current() const;

 private:
  struct PortListener {
    std::mutex mu;
    std::shared_ptr<mixed::Listener> tcp;
    std::shared_ptr<mixed::UDPListener> udp;
  };
  // The profile step: remembers the switch and, when it is on, forces the stored choices
  // onto the groups of `cfg` that can be selected.
  void applyProfile(const config::Config& cfg);
  void reCreate(PortListener& slot, int port, bool withUdp, std::string_view kind, std::string_view errorText);

  tunnel::Tunnel& tunnel_;
  asio::any_io_executor executor_;
  std::mutex applyMu_;

  mutable std::mutex inboundMu_;
  bool allowLan_ = false;
  std::string bindAddress_ = "*";

  PortListener mixed_;
  PortListener http_;
  PortListener socks_;

  mutable std::mutex tunMu_;
  config::Tun lastTun_;
  std::shared_ptr<tun::Listener> tun_;

  std::mutex profileMu_;
  bool storeSelected_ = false;
  std::shared_ptr<cachefile::CacheFile> cacheFile_;

  mutable std::mutex currentMu_;
  std::shared_ptr<config::Config> current_;
  std::shared_ptr<const dns::Installed> dns_;
};

}  // namespace velmora::engine::executor
