#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/resource.h>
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
#include "cmd/velmora-core/sys/sysproxy_backup.h"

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

std::uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t wanted = lim.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; its own ceiling is the most it allows.
    wanted = 1u << 20;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long v = 0;
    if (nrOpen >> v && v > 0) wanted = static_cast<rlim_t>(v);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(lim.rlim_cur);
}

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
    // A symlink planted where the log goes must not redirect what the daemon writes.
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) setError(error, "open " + file.string() + ": " + errnoText(errno));
  return fd;
}

std::int64_t fileSize(int fd) {
  struct stat st {};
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

std::string userSuffix() { return "-" + std::to_string(::geteuid()); }

bool secureHomeDir(const fs::path& dir, std::string* error) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return true;
  const uid_t me = ::geteuid();
  // Someone else's entry in a shared directory (a planted directory or symlink) would hand
  // them the log, the preferences and the engine's files.
  if (link.st_uid != me) {
    setError(error, "owned by uid " + std::to_string(link.st_uid));
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (st.st_uid != me) {
    setError(error, "owned by uid " + std::to_string(st.st_uid));
    return false;
  }
  // A sticky, shared directory (a temporary directory) is nobody's home.
  if ((st.st_mode & S_ISVTX) != 0) {
    setError(error, "a shared directory");
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    setError(error, "chmod 0700: " + errnoText(errno));
    return false;
  }
  return true;
}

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
    struct stat st {};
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

namespace {

// 1: connected, 0: refused or unreachable, -1: no answer in time (something may be there).
int tryConnect(const sockaddr* addr, socklen_t len, int family, std::chrono::milliseconds limit) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = 0;
  if (::connect(fd, addr, len) == 0) {
    result = 1;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      result = -1;
    } else if (r > 0) {
      int err = 0;
      socklen_t errLen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
      result = err == 0 ? 1 : 0;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

bool loopbackListenerPresent(const LoopbackServer& server) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const auto port = htons(static_cast<std::uint16_t>(server.port));
  auto v4 = [&](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    if (::inet_pton(AF_INET, text, &a.sin_addr) != 1) return 0;
    return tryConnect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, kLimit);
  };
  auto v6 = [&]() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    a.sin6_addr = in6addr_loopback;
    return tryConnect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET6, kLimit);
  };
  int r;
  if (server.host == "::1") {
    r = v6();
  } else if (server.host.find_first_not_of("0123456789.") == std::string::npos) {
    r = v4(server.host.c_str());
  } else {
    // "localhost": whichever loopback address a program would reach.
    r = v4("127.0.0.1");
    if (r == 0) r = v6();
  }
  // No answer in time is not proof of absence; the settings are then left as they are.
  return r != 0;
}

void useBinaryStandardStreams() {
  // Streams carry bytes as written here already.
}

void refreshInternetSettings() {
  // No system-wide proxy announcement exists here; desktop environments read their own
  // settings.
}

}  // namespace velmora::core::sys
