// Where a provider's list comes from and how it stays fresh: a file in the home directory,
// a download cached in such a file, or text given in the document itself. The fetcher
// reads or downloads the bytes, lets the provider check them, and only then replaces the
// cached file (atomically, owner-only) and the provider's contents. A list that fails its
// check changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/adapter/provider/provider.h"
#include "engine/constant/adapter.h"

namespace velmora::engine::provider {

// Downloads of one list: the whole exchange, and the most bytes taken. The first loads
// run inside an engine start, which the app gives 25 s: an unreachable list host must
// leave the start time to finish.
inline constexpr std::chrono::seconds kDefaultFetchTimeout{15};
inline constexpr std::size_t kDefaultMaxListBytes = 64u << 20;

struct VehicleOption {
  provider::VehicleType type = VehicleType::File;
  std::filesystem::path path;        // File: the list; HTTP: its cache (already checked to be safe)
  std::string url;                   // HTTP
  std::string proxy;                 // HTTP: the outbound downloads go through; empty: DIRECT
  std::chrono::seconds interval{0};  // 0: never again after the first load
  std::chrono::milliseconds timeout{kDefaultFetchTimeout};
  std::size_t maxBytes = kDefaultMaxListBytes;
  std::string userAgent;
};

// Finds the outbound a download goes through at the time of the download (the proxy map
// is complete only after the whole document is built).
using ProxyLookup = std::function<ProxyPtr(const std::string& name)>;

// Checks and prepares a list; the returned step installs it and cannot fail. An error
// keeps the provider's contents as they are.
using Commit = std::function<void()>;
using ListParser = std::function<Result<Commit>(std::string_view bytes)>;

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  static std::shared_ptr<Fetcher> create(std::string name, VehicleOption option, ProxyLookup lookup, ListParser parse);
  ~Fetcher();

  const VehicleOption& option() const { return option_; }
  // The first load: the file (or the cache of a download); a download when there is no
  // usable cache or it is older than the interval; a failed download falls back to the
  // cache. Fails only when nothing usable was found. Then the periodic updates start.
  asio::awaitable<Result<>> initial(asio::any_io_executor executor);
  // One read or download now; true when the contents changed.
  asio::awaitable<Result<bool>> update();
  void close();
  // When the contents last changed or were confirmed unchanged (system clock; 0: never).
  std::chrono::system_clock::time_point updatedAt() const;

 private:
  struct Loop;
  Fetcher(std::string name, VehicleOption option, ProxyLookup lookup, ListParser parse);
  // The download of an HTTP list.
  asio::awaitable<Result<std::string>> pull() const;
  Result<bool> apply(const std::string& bytes, bool fromCache);
  static asio::awaitable<void> loop(std::weak_ptr<Fetcher> weak, std::shared_ptr<Loop> state);

  std::string name_;
  VehicleOption option_;
  ProxyLookup lookup_;
  ListParser parse_;
  std::mutex mu_;  // the hash of the installed bytes, the loop
  std::size_t hash_ = 0;
  bool loaded_ = false;
  std::shared_ptr<Loop> loop_;
  std::atomic<std::int64_t> updatedAt_{0};
};

// Writes `bytes` to a temporary file beside `path` (owner-only) and renames it into place.
Result<> writeOwnerOnlyAtomic(const std::filesystem::path& path, std::string_view bytes);
// The whole file, refused when larger than `maxBytes`.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace velmora::engine::provider
