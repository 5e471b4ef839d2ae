#include "engine/listener/tun/rule_keeper.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

// The keeper and the process it watches share a stream socket, the keeper's end on
// descriptor 3. The process first hands over the removal requests, each as a 32-bit length
// in host order and the message, a zero length ending the list; the keeper answers with one
// byte once it holds them all. A byte from the process later means the rules are gone and
// the keeper leaves; the end closing without a word means the process is gone, and the
// keeper sends the removals.
//
// The daemon starts its keeper as a fresh run of its own executable: a fork would keep a
// copy-on-write image of the whole daemon, which turns into a private copy as the daemon's
// heap changes, for as long as the adapter lives. Other processes that make adapters (the
// tests) do not handle the keeper argument and fork, as does the daemon when its
// executable cannot run; the keeper's own code, the same in both cases, makes only
// async-signal-safe calls so that it may run in the child of a process with other threads.

namespace velmora::engine::tun {
namespace {

constexpr int kKeeperFd = 3;
constexpr char kHeld = 'k';
constexpr char kDone = 'x';
// Rules come in a few dozen messages of well under 100 bytes.
constexpr std::size_t kCapacity = 64 * 1024;
constexpr int kConfirmMs = 5000;

// Set by RunRuleKeeperIfAsked before any thread exists, read only afterwards.
const char* gProgramName = nullptr;

// The signals a terminal or a service manager sends to the whole process group: the rules
// must outlive the daemon, so they must not end the keeper first.
constexpr int kGroupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

bool readAll(int fd, void* to, std::size_t size) {
  auto* at = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void keep() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigset_t group;
  ::sigemptyset(&group);
  for (int sig : kGroupSignals) {
    ::sigaction(sig, &ignore, nullptr);
    ::sigaddset(&group, sig);
  }
  // Blocked until now by whoever started the keeper, so that none arrived before this.
  ::sigprocmask(SIG_UNBLOCK, &group, nullptr);
  // Nothing of the watched process stays open here: not its adapter, sockets or output,
  // and not its end of the socket, whose closing is the news the keeper waits for.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < kKeeperFd; ++fd) ::dup2(null, fd);
  ::close_range(kKeeperFd + 1, ~0u, 0);

  // The messages as they came, each after its length; static, so that nothing allocates.
  alignas(std::uint32_t) static std::uint8_t held[kCapacity];
  std::size_t used = 0;
  bool whole = true;
  for (;;) {
    std::uint32_t length;
    if (!readAll(kKeeperFd, &length, sizeof length)) {
      whole = false;
      break;
    }
    if (length == 0) break;
    const std::size_t stored = (sizeof length + length + 3) & ~std::size_t{3};
    if (length < sizeof(nlmsghdr) || stored > kCapacity - used) ::_exit(2);
    std::memcpy(held + used, &length, sizeof length);
    if (!readAll(kKeeperFd, held + used + sizeof length, length)) {
      whole = false;
      break;
    }
    used += stored;
  }
  // A process that ended while handing the list over still had rules in place.
  bool remove = !whole;
  if (whole) {
    char word = kHeld;
    (void)sendAll(kKeeperFd, &word, 1);
    ssize_t n;
    while ((n = ::read(kKeeperFd, &word, 1)) < 0 && errno == EINTR) {
    }
    remove = n == 0;
  }
  if (remove) {
    const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // The kernel handles each request within the send.
    for (std::size_t at = 0; at < used;) {
      std::uint32_t length;
      std::memcpy(&length, held + at, sizeof length);
      (void)!::send(nl, held + at + sizeof length, length, 0);
      at += (sizeof length + length + 3) & ~std::size_t{3};
    }
  }
  ::_exit(0);
}

// A fresh run of this executable in keeper mode, in a session of its own so that signals
// to the daemon's process group do not reach it.
pid_t spawnSelf(int end) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t group;
  ::sigemptyset(&group);
  for (int sig : kGroupSignals) ::sigaddset(&group, sig);
  pid_t pid = -1;
  // The daemon keeps its descriptors close-on-exec; closing the rest as well keeps a
  // stray one from holding anything of the daemon's open in the keeper.
  const bool ready = ::posix_spawn_file_actions_adddup2(&actions, end, kKeeperFd) == 0 &&
                     ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) == 0 &&
                     ::posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
                     ::posix_spawn_file_actions_adddup2(&actions, 0, 2) == 0 &&
                     ::posix_spawn_file_actions_addclosefrom_np(&actions, kKeeperFd + 1) == 0 &&
                     ::posix_spawnattr_setsigmask(&attributes, &group) == 0 &&
                     ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) == 0;
  if (ready) {
    char* argv[] = {const_cast<char*>(gProgramName), const_cast<char*>(kRuleKeeperArgument.data()), nullptr};
    // The running executable itself, even when its file was replaced since it started.
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ) != 0) pid = -1;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t forkKeeper(int end) {
  sigset_t group, before;
  ::sigemptyset(&group);
  for (int sig : kGroupSignals) ::sigaddset(&group, sig);
  ::pthread_sigmask(SIG_BLOCK, &group, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (end != kKeeperFd) ::dup2(end, kKeeperFd);
    keep();
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return pid;
}

void endUnconfirmed(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void RunRuleKeeperIfAsked(int argc, char** argv) {
  if (argc == 2 && argv[1] == kRuleKeeperArgument) {
    struct stat st {};
    if (::fstat(kKeeperFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "%s: the daemon starts %s itself, with its socket on descriptor %d\n", argv[0],
                   kRuleKeeperArgument.data(), kKeeperFd);
      ::_exit(2);
    }
    keep();
  }
  gProgramName = argc > 0 ? argv[0] : "velmora-core";
}

std::unique_ptr<RuleKeeper> RuleKeeper::start(const std::vector<std::vector<std::uint8_t>>& removals) {
  std::vector<std::uint8_t> list;
  for (const auto& m : removals) {
    const auto length = static_cast<std::uint32_t>(m.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
    list.insert(list.end(), bytes, bytes + sizeof length);
    list.insert(list.end(), m.begin(), m.end());
  }
  list.insert(list.end(), sizeof(std::uint32_t), 0);
  // What the keeper can hold, with the padding it stores.
  std::size_t stored = 0;
  for (const auto& m : removals) stored += (sizeof(std::uint32_t) + m.size() + 3) & ~std::size_t{3};
  if (stored > kCapacity) return nullptr;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  pid_t pid = gProgramName != nullptr ? spawnSelf(ends[1]) : -1;
  // Without an executable that offers the keeper, or when it cannot run, a copy of this
  // process keeps the rules: dearer, but better than none.
  if (pid < 0) pid = forkKeeper(ends[1]);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return nullptr;
  }
  char word = 0;
  pollfd ready{ends[0], POLLIN, 0};
  const bool held = sendAll(ends[0], list.data(), list.size()) && ::poll(&ready, 1, kConfirmMs) == 1 &&
                    readAll(ends[0], &word, 1) && word == kHeld;
  if (!held) {
    // Ended before the socket closes, so that it removes nothing it was not meant to.
    endUnconfirmed(pid);
    ::close(ends[0]);
    return nullptr;
  }
  return std::unique_ptr<RuleKeeper>(new RuleKeeper(pid, ends[0]));
}

RuleKeeper::~RuleKeeper() {
  const char word = kDone;
  (void)sendAll(fd_, &word, 1);
  ::close(fd_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora::engine::tun
