// The group whose member the user chooses.
#pragma once

#include <mutex>

#include "engine/adapter/outboundgroup/group_base.h"

namespace velmora::engine::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  static Result<std::shared_ptr<Selector>> create(GroupBaseOption option, bool disableUDP, std::string testUrl,
                                                  std::string defaultSelected);

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& metadata) const override;
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override;
  std::string MarshalJSON() const override;

  std::string Now() const override;
  Result<> Set(std::string_view name) override;
  void ForceSet(std::string name) override;

  const std::string& testUrl() const { return testUrl_; }

 private:
  Selector(PreparedBase base, bool disableUDP, std::string testUrl, std::string selected);
  // The member named by the choice, else the first member.
  ProxyPtr selectedProxy(bool touch) const;

  bool disableUDP_;
  std::string testUrl_;
  mutable std::mutex mu_;
  std::string selected_;
  // The last answer, valid while the member list and the choice are the same objects.
  mutable const ProxyList* resolvedFor_ = nullptr;
  mutable ProxyListPtr resolvedList_;
  mutable ProxyPtr resolved_;
};

}  // namespace velmora::engine::outboundgroup
