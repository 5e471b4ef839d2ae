// The built-in outbounds: DIRECT (and COMPATIBLE, the placeholder of empty groups),
// REJECT, REJECT-DROP and the PASS / PASS-RULE markers the tunnel skips rules with.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/loopback.h"

namespace velmora::engine::outbound {

class Direct : public Base {
 public:
  // `detectLoopback` false: no detector (DISABLE_LOOPBACK_DETECTOR).
  Direct(BaseOption option, bool detectLoopback);

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

  const std::shared_ptr<LoopbackDetector>& loopbackDetector() const { return detector_; }

 private:
  std::shared_ptr<LoopbackDetector> detector_;
};

// How long REJECT-DROP keeps the client waiting before the end of the stream.
inline constexpr std::chrono::seconds kRejectDropHold{60};

class Reject : public Base {
 public:
  Reject(BaseOption option, bool drop);

  // Never fails: the connection ends at once (REJECT) or after the hold (REJECT-DROP).
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  // Swallows every datagram; reads end at once.
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;

  // The hold of REJECT-DROP; shortened only by tests.
  void setDropHold(std::chrono::milliseconds hold) { hold_ = hold; }

 private:
  bool drop_;
  std::chrono::milliseconds hold_ = kRejectDropHold;
};

// The built-ins under their fixed names. DIRECT and COMPATIBLE honour
// DISABLE_LOOPBACK_DETECTOR as read when they are built.
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Base> NewPass();
std::shared_ptr<Base> NewPassRule();

// All six, each in its proxy record, in the order DIRECT, REJECT, REJECT-DROP,
// COMPATIBLE, PASS, PASS-RULE.
std::vector<std::shared_ptr<engine::Proxy>> BuiltinProxies();

}  // namespace velmora::engine::outbound
