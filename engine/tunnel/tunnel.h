// The engine's core: every inbound connection and datagram is admitted, its metadata
// completed, its outbound chosen by mode and rules, dialled with retries, tracked and
// relayed. The configuration (proxies, rules, sub-rules, hosts) is one immutable snapshot
// swapped atomically, so a connection matches against exactly one configuration without
// taking a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapter.h"
#include "engine/constant/tunnel.h"
#include "engine/rules/rule_list.h"
#include "engine/tunnel/statistic/manager.h"

namespace velmora::engine::tunnel {

// What the hosts table answers for a name: addresses, or the domain it aliases.
struct HostsAnswer {
  std::vector<asio::ip::address> addresses;
  std::string alias;
};

// The DNS side the tunnel consults before matching (fake IPs and the name mapping).
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const asio::ip::address& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const asio::ip::address& ip) const = 0;
};

struct Snapshot {
  ProxyMap proxies;
  std::shared_ptr<const rules::RuleList> rules;
  std::unordered_map<std::string, std::vector<RulePtr>> subRules;
  // The configuration's hosts table; `followAlias` resolves aliases to their addresses.
  std::function<std::optional<HostsAnswer>(std::string_view host, bool followAlias)> hosts;
};

// Owner lookup of a client socket; unset on platforms without one.
struct ProcessInfo {
  std::string path;
  std::uint32_t uid = 0;
};
using ProcessFinder = std::function<Result<ProcessInfo>(NetWork, const asio::ip::address&, std::uint16_t)>;

class Tunnel final : public engine::Tunnel {
 public:
  // UDP sessions run on strands of `executor`; TCP connections on their own executors.
  Tunnel(statistic::Manager& manager, asio::any_io_executor executor);
  ~Tunnel() override;

  void HandleTCPConn(ConnPtr conn, Metadata metadata) override;
  asio::awaitable<void> ServeTCPConn(ConnPtr conn, Metadata metadata) override;
  void HandleUDPPacket(UdpPacketPtr packet, Metadata metadata) override;

  void UpdateProxies(ProxyMap proxies);
  void UpdateRules(std::shared_ptr<const rules::RuleList> rules,
                   std::unordered_map<std::string, std::vector<RulePtr>> subRules);
  void UpdateHosts(std::function<std::optional<HostsAnswer>(std::string_view, bool)> hosts);
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(); }
  ProxyMap Proxies() const { return snapshot()->proxies; }

  void SetMode(TunnelMode mode) { mode_.store(mode, std::memory_order_relaxed); }
  TunnelMode Mode() const { return mode_.load(std::memory_order_relaxed); }
  void SetStatus(TunnelStatus status) { status_.store(status, std::memory_order_relaxed); }
  TunnelStatus Status() const { return status_.load(std::memory_order_relaxed); }
  void SetFindProcessMode(FindProcessMode mode) { findProcessMode_.store(mode, std::memory_order_relaxed); }

  void SetEnhancer(std::shared_ptr<const Enhancer> enhancer) { enhancer_.store(std::move(enhancer)); }
  void SetResolver(resolver::ResolverPtr resolver) { resolver_.store(std::move(resolver)); }
  void SetProcessFinder(ProcessFinder finder);
  // One-thread event loops for the UDP dispatch: each worker, and the sessions it opens,
  // then lives on one of them, so that a datagram crosses no thread between its worker and
  // its socket and back. Without them the dispatch runs on strands of the tunnel's
  // executor. Takes effect only before the first datagram.
  void SetUdpLoops(std::vector<asio::any_io_executor> loops) { udpLoops_ = std::move(loops); }

  // The outbound for `metadata` (which matching may amend) and the rule that chose it.
  struct Resolution {
    ProxyPtr proxy;
    RulePtr rule;
    // Where `rule` stands: its position in the rule list, or in the sub-rule list named.
    std::size_t ruleIndex = 0;
    std::string subRules;
    // The target the rule named (a sub-rule's own target for SUB-RULE lines).
    std::string target;
  };
  // `lookupProcess` false keeps the socket owner lookup out, for records without a socket.
  asio::awaitable<Result<Resolution>> resolveMetadata(Metadata& metadata, bool lookupProcess = true);

  // What a connection with this metadata would take now: the same admission-free matching
  // a real connection runs (with the lazy resolve when a rule asks for an address), never
  // a dial. `chain` runs from the chosen outbound down to the node that would carry it.
  struct Explanation {
    Metadata metadata;  // as matching left it (resolved address, rematch names)
    TunnelMode mode = TunnelMode::Rule;
    Resolution resolution;
    std::vector<std::string> chain;
  };
  asio::awaitable<Result<Explanation>> Explain(Metadata metadata);
  // Where the connections the engine makes itself through proxies are tracked too.
  statistic::Manager& StatisticManager() { return manager_; }

  std::size_t NatSize() const;
  // UDP packets dropped because their worker's queue was full.
  std::uint64_t UdpDropped() const { return udpDropped_.load(std::memory_order_relaxed); }

 private:
  struct UdpSession;
  struct UdpWorker;

  void startUdpWorkers();
  std::size_t udpWorkerFor(std::string_view key) const;
  asio::awaitable<void> runUdpWorker(std::shared_ptr<UdpWorker> worker);

  asio::awaitable<void> handleTcp(ConnPtr conn, Metadata metadata);
  bool admits(const Metadata& metadata) const;
  Result<> preHandleMetadata(Metadata& metadata, const Snapshot& snapshot) const;
  asio::awaitable<Result<Resolution>> match(Metadata& metadata, const Snapshot& snapshot, const RuleMatchHelper& helper,
                                            std::function<asio::awaitable<void>()>& pending);
  void logMetadata(const Metadata& metadata, const Resolution& resolution, const Chained& chains) const;
  void logMetadataErr(const Metadata& metadata, const Resolution& resolution, const Error& error) const;

  asio::awaitable<void> runUdpSession(std::shared_ptr<UdpSession> session, Metadata metadata);

  statistic::Manager& manager_;
  asio::any_io_executor executor_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<TunnelMode> mode_{TunnelMode::Rule};
  std::atomic<TunnelStatus> status_{TunnelStatus::Suspend};
  std::atomic<FindProcessMode> findProcessMode_{FindProcessMode::Off};
  std::atomic<std::shared_ptr<const Enhancer>> enhancer_;
  std::atomic<resolver::ResolverPtr> resolver_;
  std::atomic<std::shared_ptr<const ProcessFinder>> processFinder_;

  mutable std::mutex natMu_;
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> nat_;

  std::once_flag udpStarted_;
  std::uint64_t udpSeed_ = 0;
  std::vector<std::shared_ptr<UdpWorker>> udpWorkers_;
  std::vector<asio::any_io_executor> udpLoops_;
  std::atomic<std::uint64_t> udpDropped_{0};
};

// Fixed numbers of the dispatch.
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kResolveTimeout{5};
inline constexpr std::chrono::seconds kUdpIdleTimeout{60};
inline constexpr std::chrono::milliseconds kEarlyDataWait{200};
inline constexpr int kMaxDialAttempts = 10;
inline constexpr std::size_t kUdpSenderQueue = 128;
inline constexpr std::size_t kUdpWorkerQueue = 64;
// max(4, processors), as the dispatch starts them.
std::size_t udpWorkerCount();

// The retry back-off: min × 2^attempt, jittered uniformly between min and that, clamped.
std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds min = std::chrono::milliseconds(10),
                                       std::chrono::milliseconds max = std::chrono::seconds(1));
// Errors after which another attempt cannot help.
bool shouldStopRetry(const Error& error);
// "a" or "outer[inner]" from a chain listed innermost first.
std::string chainText(const std::vector<std::string>& chains);

}  // namespace velmora::engine::tunnel
