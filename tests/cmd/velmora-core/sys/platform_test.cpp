/*
 * Tests the platform layer against the running system: forked children for the parent watchers,
 * /proc and environment variables for privileges and config paths, temporary directories for file
 * modes. Both watcher implementations go through one parameterised suite, which hands them a pid
 * and an action. ExitProbe supplies that action and carries its run count, under a mutex, from
 * whichever thread runs it back to the test.
 */
#include "cmd/velmora-core/sys/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/velmora-core/sys/parent_watch.h"
#include "temp_dir.h"

namespace velmora::core::sys {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Counts runs of a watch action and lets the test wait for them with a deadline.
class ExitProbe {
 public:
  // The lambda holds a bare this, so the probe has to outlive the watcher's use of it. Notifying
  // with the lock held keeps a waiter from returning, and perhaps dropping the probe, while cv_ is
  // still being signalled.
  std::function<void()> action() {
    return [this] {
      std::lock_guard lock(mu_);
      ++runs_;
      cv_.notify_all();
    };
  }
  // The count is tested before the first wait, so an action that ran earlier is not missed. A
  // result of 0 means the limit passed without a run.
  int waitForRun(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return runs_ > 0; });
    return runs_;
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

// A child that would live for a minute at most unless the test kills it first.
pid_t startSleepingChild() {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips the test program's exit handlers and does not
  // flush the output buffers copied by fork.
  if (pid == 0) {
    for (int i = 0; i < 600; ++i) ::usleep(100'000);
    ::_exit(0);
  }
  return pid;
}

// Reaping matters as much as killing: until waitpid collects it, a dead child stays a zombie that
// keeps its pid, and kill(pid, 0) still succeeds for it.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A pid that named a process a moment ago and names none now.
pid_t vanishedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

using Watch = std::function<void(int, std::function<void()>)>;

// The name becomes the suffix of the test names, where gtest accepts letters, digits and
// underscores but no spaces.
struct WatchKind {
  const char* name;
  Watch watch;
};

class ParentWatchTest : public ::testing::TestWithParam<WatchKind> {};

TEST_P(ParentWatchTest, RunsOnceWhenTheWatchedProcessEnds) {
  const pid_t child = startSleepingChild();
  ASSERT_GT(child, 0);
  // The probe outlives the detached watcher thread's use of it: the action has run (and
  // only once) before the test returns.
  auto probe = std::make_shared<ExitProbe>();
  GetParam().watch(child, probe->action());
  // Six polling periods of 50 ms, enough for a watcher that fires too early to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe->runs(), 0) << "action ran while the process was alive";
  // Taken before the kill, so the 3 s limit covers killing, reaping and detection. The 5 s wait is
  // longer so that a slow watcher fails on the time and not on the count.
  const auto killedAt = std::chrono::steady_clock::now();
  killAndReap(child);
  EXPECT_EQ(probe->waitForRun(5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 3s);
  // Leaves room for a second run, which must not come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe->runs(), 1);
}

TEST_P(ParentWatchTest, RunsAtOnceForAProcessThatCannotBeWatched) {
  // To kill(), 0 and -1 address a group or a broadcast and not one process, so a plain existence
  // probe would report success for them.
  for (int pid : {static_cast<int>(vanishedPid()), 0, -1}) {
    SCOPED_TRACE(pid);
    // Shared, in case the id was reused at once and a real watcher outlives this loop.
    auto probe = std::make_shared<ExitProbe>();
    GetParam().watch(pid, probe->action());
    // Read without waiting: the action must have finished before the watch call returned.
    EXPECT_EQ(probe->runs(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParentWatchTest,
                         ::testing::Values(WatchKind{"ProcessDescriptor",
                                                     [](int pid, std::function<void()> f) {
                                                       watchParentProcess(pid, std::move(f));
                                                     }},
                                           WatchKind{"Polling",
                                                     [](int pid, std::function<void()> f) {
                                                       detail::watchProcessByPolling(pid, std::move(f), 50ms);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformTest, ElevationFollowsEffectiveUid) {
  if (::geteuid() != 0) {
    // Without root the answer depends on CAP_NET_ADMIN, which an ordinary login lacks.
    std::ifstream status("/proc/self/status");
    std::string line;
    // Stays 0 if no CapEff line is found, and the test then expects isElevated to be false.
    unsigned long long caps = 0;
    for (int i = 0; i < 256 && std::getline(status, line); ++i) {
      // The 7 skips "CapEff:", and strtoull passes over the tab before the hex digits. A mask of
      // 1000 hex, for example, has bit 12 set, so the shift below leaves 1.
      if (line.starts_with("CapEff:")) caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    }
    EXPECT_EQ(isElevated(), ((caps >> 12) & 1u) != 0);
    return;
  }
  EXPECT_TRUE(isElevated());
}

TEST(PlatformTest, ProcessIdIsOurs) { EXPECT_EQ(currentProcessId(), static_cast<int>(::getpid())); }

// Puts an environment variable back when the scope ends, or unsets it if it was unset before. The
// value is copied because later setenv calls may invalidate the pointer from getenv; the name is
// kept as a pointer and must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(PlatformTest, RoamingConfigDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  EnvGuard xdg("XDG_CONFIG_HOME");
  EnvGuard home("HOME");
  // An XDG value counts only if it is absolute; empty, relative and unset ones fall back to
  // .config under HOME. HOME must be absolute too, or there is no result. A null pointer means
  // unset, which differs from the empty string.
  for (const Case& c : {Case{"/xdg/config", "/home/u", "/xdg/config"}, Case{"", "/home/u", "/home/u/.config"},
                        Case{"relative/dir", "/home/u", "/home/u/.config"}, Case{nullptr, "/home/u", "/home/u/.config"},
                        Case{nullptr, nullptr, std::nullopt}, Case{nullptr, "relative", std::nullopt}}) {
    xdg.set(c.xdg);
    home.set(c.home);
    EXPECT_EQ(roamingConfigDir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(PlatformTest, SystemRandomFillsBuffers) {
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  ASSERT_TRUE(systemRandom(a, sizeof a));
  ASSERT_TRUE(systemRandom(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(systemRandom(nullptr, 0));
  // A megabyte exercises requests far beyond key size; the count below rules out no more than a
  // buffer left entirely zero.
  std::vector<unsigned char> big(1 << 20);
  ASSERT_TRUE(systemRandom(big.data(), big.size()));
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));
}

TEST(PlatformTest, MakeOwnerOnlyDirsCreatesMissingLevels) {
  TempDir tmp;
  const auto deep = tmp.path() / "x" / "y" / "z";
  ASSERT_TRUE(makeOwnerOnlyDirs(deep));
  ASSERT_TRUE(makeOwnerOnlyDirs(deep));  // existing is fine
  // The levels in between are checked as well, since they are created by the same call and must be
  // just as private.
  for (const auto& dir : {tmp.path() / "x", tmp.path() / "x" / "y", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  writeAll(tmp.path() / "file", "f");
  std::string error;
  EXPECT_FALSE(makeOwnerOnlyDirs(tmp.path() / "file" / "sub", &error));
  EXPECT_FALSE(error.empty());
}

TEST(PlatformTest, WriteFileAtomicReplacesContentsOwnerOnly) {
  TempDir tmp;
  const auto file = tmp.path() / "prefs.json";
  // The longer old text would leave a tail if the file were overwritten without truncation, and
  // mode 0644 shows that the result does not inherit the old permissions.
  writeAll(file, "old contents that are longer than the new ones");
  ::chmod(file.c_str(), 0644);
  std::string error;
  ASSERT_TRUE(writeFileAtomic(file, "{\"new\":1}", &error)) << error;
  EXPECT_EQ(readAll(file), "{\"new\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeFileAtomic(file, std::string_view{}));
  EXPECT_EQ(readAll(file), "");
  // Counting the entries catches a temporary file left beside the target after the two writes.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "prefs.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST(PlatformTest, WriteFileAtomicReportsMissingDirectory) {
  TempDir tmp;
  std::string error;
  EXPECT_FALSE(writeFileAtomic(tmp.path() / "missing" / "f", "x", &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // The failed write must not create the missing directory or leave a temporary file above it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace velmora::core::sys
