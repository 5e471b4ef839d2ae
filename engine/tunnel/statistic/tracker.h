// Connections wrapped for accounting: every byte read or written is added to the
// connection's own figures and, for tunnelled traffic, to the manager's counters.
// "Upload" is what goes out through the outbound (writes), "download" what comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule.h"
#include "engine/tunnel/statistic/manager.h"

namespace velmora::engine::statistic {

struct TrackerInfo {
  std::string UUID;  // canonical text of a random (version 4) UUID
  engine::Metadata Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  std::vector<std::string> Chain;
  std::vector<std::string> ProviderChain;
  std::string Rule;
  std::string RulePayload;
};

void to_json(nlohmann::json& out, const TrackerInfo& info);

class Tracker {
 public:
  virtual ~Tracker() = default;
  const std::string& ID() const { return info_.UUID; }
  const TrackerInfo& Info() const { return info_; }
  // Leaves the manager, then closes the wrapped connection. Safe from any thread: the
  // close itself runs on the connection's executor.
  virtual void Close() = 0;

  // The accounting of one transfer, for fast paths that move bytes past Read and Write.
  void countUpload(std::int64_t n);
  void countDownload(std::int64_t n);

 protected:
  Tracker(Manager& manager, engine::Metadata metadata, const engine::Rule* rule, bool pushToManager,
          const Chained& chains);
  void initialCounts(std::int64_t upload, std::int64_t download);

  Manager& manager_;
  TrackerInfo info_;
  bool pushToManager_;
};

class TcpTracker final : public Tracker, public Conn, public std::enable_shared_from_this<TcpTracker> {
 public:
  // Wraps `conn`, joins the manager. `uploadTotal` counts bytes already sent while dialling.
  static std::shared_ptr<TcpTracker> New(ConnPtr conn, Manager& manager, const engine::Metadata& metadata,
                                         const engine::Rule* rule, std::int64_t uploadTotal, std::int64_t downloadTotal,
                                         bool pushToManager);

  executor_type get_executor() override { return upstream_->get_executor(); }
  void close() override { Close(); }
  void shutdownWrite() override { upstream_->shutdownWrite(); }
  // Never the raw socket: a splice past this wrapper must use Upstream() and count itself.
  asio::ip::tcp::socket* plainSocket() override { return nullptr; }

  void Close() override;
  Conn& Upstream() { return *upstream_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  TcpTracker(ConnPtr conn, Manager& manager, engine::Metadata metadata, const engine::Rule* rule, bool pushToManager);

  ConnPtr upstream_;
  std::atomic<bool> closed_{false};
};

class UdpTracker final : public Tracker, public PacketConn, public std::enable_shared_from_this<UdpTracker> {
 public:
  static std::shared_ptr<UdpTracker> New(PacketConnPtr conn, Manager& manager, const engine::Metadata& metadata,
                                         const engine::Rule* rule, std::int64_t uploadTotal, std::int64_t downloadTotal,
                                         bool pushToManager);

  asio::any_io_executor get_executor() override { return upstream_->get_executor(); }
  void close() override { Close(); }
  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override;
  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override;
  asio::awaitable<error_code> ResolveUDP(engine::Metadata& metadata) override;

  void Close() override;
  PacketConn& Upstream() { return *upstream_; }

 private:
  UdpTracker(PacketConnPtr conn, Manager& manager, engine::Metadata metadata, const engine::Rule* rule,
             bool pushToManager);

  PacketConnPtr upstream_;
  std::atomic<bool> closed_{false};
};

}  // namespace velmora::engine::statistic
