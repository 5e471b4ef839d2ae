#include "cmd/velmora-core/sys/rolling_log.h"

#include <cstdio>
#include <system_error>

#include "cmd/velmora-core/sys/file_io.h"
#include "cmd/velmora-core/sys/platform.h"

namespace velmora::core::sys {

RollingLogWriter::RollingLogWriter(std::filesystem::path path, std::int64_t maxBytes,
                                   std::function<void(std::string_view)> report)
    : path_(std::move(path)), maxBytes_(maxBytes), report_(std::move(report)) {}

RollingLogWriter::~RollingLogWriter() { Close(); }

Result<> RollingLogWriter::open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return {};
  return openLocked();
}

Result<> RollingLogWriter::openLocked() {
  if (path_.has_parent_path()) (void)makeOwnerOnlyDirs(path_.parent_path());
  std::string error;
  const int fd = detail::openAppend(path_, &error);
  if (fd < 0) {
    fd_ = -1;
    return fail(std::move(error));
  }
  fd_ = fd;
  const std::int64_t size = detail::fileSize(fd);
  written_ = size < 0 ? 0 : size;
  return {};
}

std::size_t RollingLogWriter::Write(std::span<const char> bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // A file lost in a roll comes back as soon as it can be opened again, so one bad moment
    // (no descriptors, a full disk) does not cost the log for the rest of the run.
    if (!reopenPending_ || !openLocked()) return bytes.size();
    reopenPending_ = false;
  }

  const auto n = static_cast<std::int64_t>(bytes.size());
  if (maxBytes_ > 0 && written_ + n > maxBytes_) {
    detail::closeFd(fd_);
    fd_ = -1;
    std::filesystem::path previous = path_;
    previous += ".1";
    std::error_code ec;
    std::filesystem::remove(previous, ec);
    std::filesystem::rename(path_, previous, ec);
    if (auto opened = openLocked(); !opened) {
      reopenPending_ = true;
      if (!reported_) {
        reported_ = true;
        const std::string text =
            "velmora-core: log file cannot be reopened, retrying on each write: " + opened.error().message() + "\n";
        if (report_) {
          report_(text);
        } else {
          std::fwrite(text.data(), 1, text.size(), stderr);
          std::fflush(stderr);
        }
      }
      return bytes.size();
    }
  }

  // A failed write is not the caller's problem: the bytes count as written either way, and
  // only what reached the file counts towards the cap.
  written_ += static_cast<std::int64_t>(detail::writeAll(fd_, bytes.data(), bytes.size()));
  return bytes.size();
}

void RollingLogWriter::Close() {
  std::lock_guard lock(mu_);
  reopenPending_ = false;
  if (fd_ >= 0) {
    detail::closeFd(fd_);
    fd_ = -1;
  }
}

std::int64_t RollingLogWriter::writtenForTest() {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace velmora::core::sys
