#include <system_error>

#include "cmd/velmora-core/sys/platform.h"

namespace velmora::core::sys {

namespace fs = std::filesystem;

bool isOurTempFileName(std::string_view name) {
  // ".<name>.tmp-" and a random suffix: six characters from mkstemp, sixteen hexadecimal
  // digits on Windows.
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() < 2 || name.front() != '.') return false;
  const auto mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  const std::string_view suffix = name.substr(mark + kMark.size());
  if (suffix.size() < 6 || suffix.size() > 16) return false;
  for (char c : suffix) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

void removeStaleTempFiles(const fs::path& dir, std::chrono::seconds minAge) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  // Bounded: a home directory holds a handful of files.
  int seen = 0;
  for (const auto& entry : it) {
    if (++seen > 10'000) break;
    if (!isOurTempFileName(entry.path().filename().string())) continue;
    const auto status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto modified = entry.last_write_time(ec);
    if (ec || now - modified < minAge) continue;
    fs::remove(entry.path(), ec);
  }
}

}  // namespace velmora::core::sys
