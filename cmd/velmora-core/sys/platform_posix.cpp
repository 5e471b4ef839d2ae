#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "cmd/velmora-core/sys/file_io.h"
#include "cmd/velmora-core/sys/parent_watch.h"
#include "cmd/velmora-core/sys/platform.h"

namespace velmora::core::sys {
namespace {

namespace fs = std::filesystem;

constexpr int kCapNetAdmin = 12;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string errnoText(int err) { return std::generic_category().message(err); }

// Whether CAP_NET_ADMIN is in the effective set, read from the kernel's own report so no
// capability library is needed.
bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int i = 0; i < 256 && std::getline(status, line); ++i) {
    if (!line.starts_with("CapEff:")) continue;
    const std::string hex = line.substr(7);
    char* end = nullptr;
    errno = 0;
    const unsigned long long caps = std::strtoull(hex.c_str(), &end, 16);
    if (errno != 0 || end == hex.c_str()) return false;
    return (caps >> kCapNetAdmin) & 1u;
  }
  return false;
}

int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool processAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void runDetached(std::function<void()> body, const std::function<void()>& onExit) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread means no watch; acting now is the safe side (the daemon cleans up).
    if (onExit) onExit();
  }
}

bool syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int currentProcessId() { return static_cast<int>(::getpid()); }

bool isElevated() { return ::geteuid() == 0 || hasNetAdmin(); }

std::optional<fs::path> roamingConfigDir() {
  // Relative values are ignored as the XDG rules ask: they would depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config";
  return std::nullopt;
}

bool systemRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // getrandom hands out at most 32 MiB per call and can be interrupted; each pass makes
  // progress or fails, so the loop ends.
  int interrupts = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR && ++interrupts < 100) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void watchParentProcess(int pid, std::function<void()> onExit) {
  if (pid <= 0) {
    // 0 and negative ids name process groups to kill(2); they are no parent we can watch.
    if (onExit) onExit();
    return;
  }
  const int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno == ENOSYS) {
      detail::watchProcessByPolling(pid, std::move(onExit), std::chrono::seconds(1));
      return;
    }
    if (onExit) onExit();
    return;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(onExit));
  runDetached(
      [fd, shared] {
        pollfd p{fd, POLLIN, 0};
        for (;;) {
          const int r = ::poll(&p, 1, -1);
          if (r > 0 || (r < 0 && errno != EINTR)) break;
        }
        ::close(fd);
        if (*shared) (*shared)();
      },
      [shared, fd] {
        ::close(fd);
        if (*shared) (*shared)();
      });
}

namespace detail {

void watchProcessByPolling(int pid, std::function<void()> onExit, std::chrono::milliseconds interval) {
  if (pid <= 0 || !processAlive(pid)) {
    if (onExit) onExit();
    return;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(onExit));
  runDetached(
      [pid, interval, shared] {
        while (processAlive(pid)) std::this_thread::sleep_for(interval);
        if (*shared) (*shared)();
      },
      [shared] {
        if (*shared) (*shared)();
      });
}

int openAppend(const fs::path& file, std::string* error) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) setError(error, "open " + file.string() + ": " + errnoText(errno));
  return fd;
}

std::int64_t fileSize(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::size_t writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void closeFd(int fd) { ::close(fd); }

}  // namespace detail

bool makeOwnerOnlyDirs(const fs::path& dir, std::string* error) {
  if (dir.empty()) {
    setError(error, "empty directory path");
    return false;
  }
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st{};
    // An existing directory is fine even where mkdir reports no permission for it.
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    setError(error, "mkdir " + current.string() + ": " + errnoText(err == EEXIST ? ENOTDIR : err));
    return false;
  }
  return true;
}

bool writeFileAtomic(const fs::path& file, std::string_view bytes, std::string* error) {
  const fs::path dir = file.parent_path();
  std::string name(1, '.');
  name.append(file.filename().string()).append(".tmp-XXXXXX");
  std::string tmpl = ((dir.empty() ? fs::path(".") : dir) / name).string();
  // mkstemp creates the file 0600 with O_EXCL, so nobody else can have it open.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, "create temporary file in " + dir.string() + ": " + errnoText(errno));
    return false;
  }
  auto failWith = [&](std::string text) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    setError(error, std::move(text));
    return false;
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod " + tmpl + ": " + errnoText(errno));
  if (detail::writeAll(fd, bytes.data(), bytes.size()) != bytes.size()) {
    return failWith("write " + tmpl + ": " + errnoText(errno));
  }
  if (::fsync(fd) != 0) return failWith("fsync " + tmpl + ": " + errnoText(errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    setError(error, "close " + tmpl + ": " + errnoText(err));
    return false;
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    setError(error, "rename to " + file.string() + ": " + errnoText(err));
    return false;
  }
  // The rename is durable only once the directory entry is on disk; a failure here leaves a
  // complete file either way.
  (void)syncDirectory(dir);
  return true;
}

void useBinaryStandardStreams() {
  // Streams carry bytes as written here already.
}

void refreshInternetSettings() {
  // No system-wide proxy announcement exists here; desktop environments read their own
  // settings.
}

}  // namespace velmora::core::sys
