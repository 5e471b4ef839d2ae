// The engine's cache file: a small LMDB environment in the home directory that keeps
// state across restarts (the fake-IP relations and pool positions).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "engine/component/fakeip/pool.h"

namespace velmora::engine::cachefile {

namespace asio = boost::asio;

inline constexpr std::string_view kFileName = "cache.db";
inline constexpr std::string_view kBucketFakeIP4 = "fakeip";
inline constexpr std::string_view kBucketFakeIP6 = "fakeip6";
inline constexpr std::string_view kKeyOffset = "key-offset-fake-ip";
inline constexpr std::string_view kKeyCycle = "key-cycle-fake-ip";

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  // Opens (creating, owner-only) the file at `path`.
  static Result<std::shared_ptr<CacheFile>> Open(const std::filesystem::path& path);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // The store of one address family's pool relations and state.
  std::shared_ptr<fakeip::Store> FakeIPStore(bool v6);

  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  Result<> Put(std::string_view bucket, std::string_view key, std::string_view value);
  Result<> Delete(std::string_view bucket, std::string_view key);
  Result<> Drop(std::string_view bucket);
  // Every key and value of a bucket.
  Result<std::vector<std::pair<std::string, std::string>>> Entries(std::string_view bucket);
  // Flushes committed writes to the disk.
  Result<> Sync();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  CacheFile(std::unique_ptr<Impl> impl, std::filesystem::path path);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

// The process's cache file in the engine's home directory, opened on first use. A
// failure is returned each time it is asked for (and logged by the caller).
Result<std::shared_ptr<CacheFile>> Default(const std::filesystem::path& homeDir);

}  // namespace velmora::engine::cachefile
