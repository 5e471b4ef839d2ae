#include "engine/tunnel/statistic/tracker.h"

#include <ctime>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::engine::statistic {
namespace {

// Version-4 UUIDs from a per-thread generator seeded once from the system's entropy:
// identities of connections, not secrets, so no system call per connection.
std::string newUuid() {
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

// Splits the time into whole seconds for the calendar conversion and a remainder padded to nine
// digits: 1,500,000,000 ns after the epoch becomes 1 and 500,000,000, printed as
// 1970-01-01T00:00:01.500000000Z.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  const long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The destination as the outbound connection sees it: the peer of a plain socket, else
// the address the metadata names.
std::string remoteDestination(Conn& conn, const engine::Metadata& metadata) {
  if (auto* socket = conn.plainSocket()) {
    error_code ec;
    // The socket may already have lost its peer; this overload reports that through ec instead of
    // throwing, and the metadata's address is used.
    const auto peer = socket->remote_endpoint(ec);
    if (!ec) return joinHostPort(peer.address().to_string(), peer.port());
  }
  return metadata.RemoteAddress();
}

}  // namespace

void to_json(nlohmann::json& out, const TrackerInfo& info) {
  // Each counter is loaded by itself, so the two figures may come from slightly different moments
  // while bytes are moving.
  out = nlohmann::json{
      {"id", info.UUID},
      {"metadata", info.Metadata},
      {"upload", info.UploadTotal.load(std::memory_order_relaxed)},
      {"download", info.DownloadTotal.load(std::memory_order_relaxed)},
      {"start", rfc3339(info.Start)},
      {"chains", info.Chain},
      {"providerChains", info.ProviderChain},
      {"rule", info.Rule},
      {"rulePayload", info.RulePayload},
  };
}

Tracker::Tracker(Manager& manager, engine::Metadata metadata, const engine::Rule* rule, bool pushToManager,
                 const Chained& chains)
    : manager_(manager), pushToManager_(pushToManager) {
  info_.UUID = newUuid();
  info_.Metadata = std::move(metadata);
  info_.Start = std::chrono::system_clock::now();
  info_.Chain = chains.Chains();
  info_.ProviderChain = chains.ProviderChains();
  // There is no rule when the proxy was chosen without one, as in global or direct mode; both
  // strings then stay empty.
  if (rule != nullptr) {
    info_.Rule = std::string(toString(rule->RuleType()));
    info_.RulePayload = rule->Payload();
  }
}

// Plain stores replace the record's figures, so this must run before any transfer is counted; the
// manager's shared counters are added to instead. With 300 early bytes, the record starts at 300
// and the global upload grows by 300.
void Tracker::initialCounts(std::int64_t upload, std::int64_t download) {
  info_.UploadTotal.store(upload, std::memory_order_relaxed);
  info_.DownloadTotal.store(download, std::memory_order_relaxed);
  if (pushToManager_) {
    if (upload > 0) manager_.PushUploaded(upload);
    if (download > 0) manager_.PushDownloaded(download);
  }
}

void Tracker::countUpload(std::int64_t n) {
  info_.UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.PushUploaded(n);
}

void Tracker::countDownload(std::int64_t n) {
  info_.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (pushToManager_) manager_.PushDownloaded(n);
}

// The base is initialised before upstream_, so *conn is still valid when its chains are read; only
// then is the pointer moved.
TcpTracker::TcpTracker(ConnPtr conn, Manager& manager, engine::Metadata metadata, const engine::Rule* rule,
                       bool pushToManager)
    : Tracker(manager, std::move(metadata), rule, pushToManager, *conn), upstream_(std::move(conn)) {
  for (const auto& name : upstream_->Chains()) AppendToChains(name);
  for (const auto& name : upstream_->ProviderChains()) AppendToProviderChains(name);
}

std::shared_ptr<TcpTracker> TcpTracker::New(ConnPtr conn, Manager& manager, const engine::Metadata& metadata,
                                            const engine::Rule* rule, std::int64_t uploadTotal,
                                            std::int64_t downloadTotal, bool pushToManager) {
  engine::Metadata m = metadata;
  // Worked out before conn is moved into the tracker, and written to a copy, so the caller's
  // metadata stays as it was.
  m.RemoteDst = remoteDestination(*conn, metadata);
  // The private constructor is out of reach of make_shared, hence the plain new; a shared_ptr must
  // own the object before shared_from_this works.
  std::shared_ptr<TcpTracker> tracker(new TcpTracker(std::move(conn), manager, std::move(m), rule, pushToManager));
  tracker->initialCounts(uploadTotal, downloadTotal);
  manager.Join(tracker);
  return tracker;
}

void TcpTracker::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  upstream_->async_read_some(
      buffer, asio::bind_cancellation_slot(
                  slot, [self = shared_from_this(), h = std::move(handler)](error_code ec, std::size_t n) mutable {
                    if (n > 0) self->countDownload(static_cast<std::int64_t>(n));
                    std::move(h)(ec, n);
                  }));
}

void TcpTracker::writeSome(asio::const_buffer buffer, IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  upstream_->async_write_some(
      buffer, asio::bind_cancellation_slot(
                  slot, [self = shared_from_this(), h = std::move(handler)](error_code ec, std::size_t n) mutable {
                    if (n > 0) self->countUpload(static_cast<std::int64_t>(n));
                    std::move(h)(ec, n);
                  }));
}

void TcpTracker::Close() {
  // Only the first close leaves: a later one (a connection closed again by its own end
  // after a close-all) must not touch a manager that may be gone. Leaving before the
  // upstream closes means no one can find a connection that is already going away.
  if (closed_.exchange(true)) return;
  manager_.Leave(*this);
  // Connections run on their own strand; closing there never races their operations.
  auto self = shared_from_this();
  asio::dispatch(upstream_->get_executor(), [self] { self->upstream_->close(); });
}

UdpTracker::UdpTracker(PacketConnPtr conn, Manager& manager, engine::Metadata metadata, const engine::Rule* rule,
                       bool pushToManager)
    : Tracker(manager, std::move(metadata), rule, pushToManager, *conn), upstream_(std::move(conn)) {
  for (const auto& name : upstream_->Chains()) AppendToChains(name);
  for (const auto& name : upstream_->ProviderChains()) AppendToProviderChains(name);
}

std::shared_ptr<UdpTracker> UdpTracker::New(PacketConnPtr conn, Manager& manager, const engine::Metadata& metadata,
                                            const engine::Rule* rule, std::int64_t uploadTotal,
                                            std::int64_t downloadTotal, bool pushToManager) {
  engine::Metadata m = metadata;
  // A packet connection may talk to many peers, so the address comes from the metadata and not
  // from a socket.
  m.RemoteDst = metadata.RemoteAddress();
  std::shared_ptr<UdpTracker> tracker(new UdpTracker(std::move(conn), manager, std::move(m), rule, pushToManager));
  tracker->initialCounts(uploadTotal, downloadTotal);
  manager.Join(tracker);
  return tracker;
}

asio::awaitable<ReadPacketResult> UdpTracker::readPacket(std::span<std::uint8_t> buffer) {
  // Keeps the tracker alive while the coroutine is suspended, even if its other owners let go
  // meanwhile.
  auto self = shared_from_this();
  ReadPacketResult result = co_await upstream_->readPacket(buffer);
  if (result.size > 0) countDownload(static_cast<std::int64_t>(result.size));
  co_return result;
}

asio::awaitable<error_code> UdpTracker::writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) {
  auto self = shared_from_this();
  error_code ec = co_await upstream_->writePacket(payload, to);
  // A datagram goes whole or not at all.
  if (!ec) countUpload(static_cast<std::int64_t>(payload.size()));
  co_return ec;
}

asio::awaitable<error_code> UdpTracker::ResolveUDP(engine::Metadata& metadata) {
  co_return co_await upstream_->ResolveUDP(metadata);
}

void UdpTracker::Close() {
  if (closed_.exchange(true)) return;
  manager_.Leave(*this);
  auto self = shared_from_this();
  asio::dispatch(upstream_->get_executor(), [self] { self->upstream_->close(); });
}

}  // namespace velmora::engine::statistic
