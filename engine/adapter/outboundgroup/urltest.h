// The group that goes to its fastest member by measured delay, keeping the current one
// unless another is faster by more than the tolerance.
#pragma once

#include <chrono>
#include <mutex>

#include "engine/adapter/outboundgroup/group_base.h"

namespace velmora::engine::outboundgroup {

// How long a choice of the fastest member stands before it is worked out again.
inline constexpr std::chrono::seconds kFastLifetime{10};

struct URLTestOption {
  bool disableUDP = false;
  std::string testUrl;
  std::string expectedStatus = "*";  // the text, as reported
  StatusRanges expected;
  std::uint16_t tolerance = 0;
};

class URLTest final : public GroupBase, public SelectAble {
 public:
  static Result<std::shared_ptr<URLTest>> create(GroupBaseOption option, URLTestOption urlTest);

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override;
  std::string MarshalJSON() const override;

  std::string Now() const override;
  Result<> Set(std::string_view name) override;
  void ForceSet(std::string name) override;

  const std::string& testUrl() const { return option_.testUrl; }
  std::string fixed() const;
  // Forgets the cached choice (the next caller works it out again).
  void resetFast();
  asio::awaitable<void> healthCheck() override;

 private:
  URLTest(PreparedBase base, URLTestOption option);
  ProxyPtr fast(bool touch) const;
  ProxyPtr computeFast(bool touch) const;

  URLTestOption option_;
  mutable std::mutex fixedMu_;
  std::string fixed_;
  // Concurrent callers wait here and share one computation; the choice itself is quick
  // and never suspends.
  mutable std::mutex fastMu_;
  mutable ProxyPtr fastNode_;
  mutable ProxyPtr result_;
  mutable std::chrono::steady_clock::time_point resultAt_;
};

}  // namespace velmora::engine::outboundgroup
