// The daemon's log file: appends to one file, and when a write would take it past the
// cap, moves it to "<path>.1" and starts afresh. It never reports an error, so logging
// can never disturb the daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace velmora::core::sys {

class RollingLogWriter final : public log::Sink {
 public:
  // `report` hears, once per writer, that the file could not be reopened after a roll;
  // standard error when empty.
  RollingLogWriter(std::filesystem::path path, std::int64_t maxBytes,
                   std::function<void(std::string_view)> report = {});
  ~RollingLogWriter() override;
  RollingLogWriter(const RollingLogWriter&) = delete;
  RollingLogWriter& operator=(const RollingLogWriter&) = delete;

  // Opens (creating) the file for appending; on failure later writes are dropped.
  Result<> open();
  // Reports every byte as written, also when the bytes were dropped or the write failed.
  std::size_t Write(std::span<const char> bytes);
  void Close();

  void write(std::string_view line) override { Write(std::span<const char>(line.data(), line.size())); }

  std::int64_t writtenForTest();

 private:
  Result<> openLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  std::int64_t maxBytes_;
  std::int64_t written_ = 0;
  int fd_ = -1;  // POSIX descriptor or CRT descriptor on Windows
  // The file was lost in a roll (not closed): each write tries to open it again.
  bool reopenPending_ = false;
  bool reported_ = false;
  std::function<void(std::string_view)> report_;
};

}  // namespace velmora::core::sys
