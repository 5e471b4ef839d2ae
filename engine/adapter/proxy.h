// The proxy record: every entry of the proxy map wraps its outbound adapter in one of
// these, which adds the delay bookkeeping that groups and the node list read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constant/adapter.h"

namespace velmora::engine::adapter {

// Delay tests time a second request on the same connection (the general unified-delay
// setting; process-wide, set when a configuration is applied).
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

inline constexpr std::size_t kMaxDelayHistory = 10;

class Proxy final : public engine::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(ProxyAdapterPtr adapter);

  // ProxyAdapter, forwarded to the adapter.
  const std::string& Name() const override { return adapter_->Name(); }
  AdapterType Type() const override { return adapter_->Type(); }
  std::string Addr() const override { return adapter_->Addr(); }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  engine::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  std::shared_ptr<engine::Proxy> Unwrap(const Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }
  Result<> RewriteMetadata(Metadata& metadata) override { return adapter_->RewriteMetadata(metadata); }
  // The adapter's object with the delay state and the common flags added.
  std::string MarshalJSON() const override;
  Result<> Close() override { return adapter_->Close(); }

  const ProxyAdapterPtr& Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<engine::DelayHistory> DelayHistory() const override;
  std::vector<engine::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const override;
  std::map<std::string, ProxyState> ExtraDelayHistories() const override;
  std::uint16_t LastDelayForTestUrl(std::string_view url) const override;
  asio::awaitable<Result<std::uint16_t>> URLTest(std::string url, StatusRanges expected) override;

  bool Alive() const { return alive_.load(std::memory_order_relaxed); }

 private:
  // A bounded queue, oldest first, that serialises its own appends and copies. A vector
  // rather than a deque: an empty one allocates nothing, and most nodes of a long list are
  // never tested (a deque takes over half a kilobyte before its first entry).
  class History {
   public:
    void push(engine::DelayHistory entry);
    std::vector<engine::DelayHistory> copy() const;
    std::optional<engine::DelayHistory> last() const;

   private:
    mutable std::mutex mu_;
    // A vector, not a deque: an empty deque already holds a 512-byte block, and a large
    // subscription has two histories for each of its thousand nodes.
    std::vector<engine::DelayHistory> entries_;
  };
  struct UrlState {
    std::atomic<bool> alive{true};
    History history;
  };

  std::shared_ptr<UrlState> findState(std::string_view url) const;
  std::shared_ptr<UrlState> stateFor(const std::string& url);
  void record(const std::string& url, bool ok, bool satisfied, std::uint16_t delay);

  ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  History history_;
  mutable std::mutex extraMu_;  // guards the map only; entries are never removed
  std::map<std::string, std::shared_ptr<UrlState>, std::less<>> extra_;
};

std::shared_ptr<engine::Proxy> NewProxy(ProxyAdapterPtr adapter);

}  // namespace velmora::engine::adapter
