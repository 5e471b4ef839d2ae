// The group that goes to the first member that is alive, or to the member the user fixed
// while that one stays alive.
#pragma once

#include <mutex>

#include "engine/adapter/outboundgroup/group_base.h"

namespace velmora::engine::outboundgroup {

// The one test given to a dead member the user fixes.
inline constexpr std::chrono::seconds kSetTestTimeout{5};

struct FallbackOption {
  bool disableUDP = false;
  std::string testUrl;
  std::string expectedStatus = "*";
  StatusRanges expected;
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  static Result<std::shared_ptr<Fallback>> create(GroupBaseOption option, FallbackOption fallback);

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override;
  std::string MarshalJSON() const override;

  std::string Now() const override;
  // A dead member that is fixed is tested once at once, in the background.
  Result<> Set(std::string_view name) override;
  void ForceSet(std::string name) override;

  const std::string& testUrl() const { return option_.testUrl; }
  std::string fixed() const;

 private:
  Fallback(PreparedBase base, FallbackOption option);
  ProxyPtr findAliveProxy(bool touch) const;

  FallbackOption option_;
  mutable std::mutex mu_;
  mutable std::string fixed_;
};

}  // namespace velmora::engine::outboundgroup
