// The Windows implementations against the real system: the current user's hive, process
// handles, known folders and the file functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmd/velmora-core/sys/autostart.h"
#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/session_end.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "temp_dir.h"

namespace velmora::core::sys {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Tests that change the user's real Internet settings and Run key only run in a throwaway
// Windows profile, which the cross-check script announces.
bool realHiveAllowed() {
  // Only the exact value 1 opts in. An unset variable, or something like "true", keeps the real
  // settings untouched.
  const char* v = std::getenv("VELMORA_TEST_REAL_HIVE");
  return v && std::strcmp(v, "1") == 0;
}

// Works under a key named after the process id, so test programs running at the same time do not
// touch each other's values.
class WindowsHiveTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = "Software\\Velmora\\Tests\\" + std::to_string(::GetCurrentProcessId()); }
  void TearDown() override {
    // Widening character by character is correct only because the path is plain ASCII. Other text
    // would need a real UTF-8 conversion.
    const std::wstring wide(path_.begin(), path_.end());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, wide.c_str());
  }
  std::string path_;
};

TEST_F(WindowsHiveTest, ValuesRoundTripWithTypes) {
  auto hive = currentUserRegistry();
  // Nothing has created the key yet, so this must give a not-found error that callers can tell
  // from other failures.
  auto missing = hive->openKey(path_, KeyAccess::Query);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message();

  auto key = hive->createKey(path_, KeyAccess::QueryAndSet);
  ASSERT_TRUE(key) << key.error().message();
  // The largest 32-bit value shows up any signed or narrowing conversion on the way in or out.
  ASSERT_TRUE((*key)->setDword("ProxyEnable", 4294967295u));
  // Non-ASCII UTF-8 has to survive the trip to the wide-character registry functions and back.
  const std::string text = "C:\\Program Files\\\xe4\xb8\xad\xe6\x96\x87\\V.exe";
  ASSERT_TRUE((*key)->setString("Path", text));
  // An empty string is a stored value and must read back as one, not as missing.
  ASSERT_TRUE((*key)->setString("Empty", ""));

  auto again = hive->openKey(path_, KeyAccess::Query);
  ASSERT_TRUE(again);
  // Registry value names ignore case, so the lower-case spelling finds the value written as
  // ProxyEnable.
  EXPECT_EQ((*again)->getDword("proxyenable").value(), 4294967295u);
  EXPECT_EQ((*again)->getString("Path").value(), text);
  EXPECT_EQ((*again)->getString("Empty").value(), "");
  // A value of the wrong type gets its own error, so it is not mistaken for an absent one.
  EXPECT_EQ((*again)->getDword("Path").error().message(), "unexpected registry value type");
  EXPECT_EQ((*again)->getString("ProxyEnable").error().message(), "unexpected registry value type");
  EXPECT_TRUE(isNotFound((*again)->getString("Nope").error()));
  EXPECT_FALSE((*again)->setDword("X", 1)) << "a query-only key accepted a write";

  ASSERT_TRUE((*key)->deleteValue("Path"));
  // Deleting twice gives not-found the second time, which lets a caller treat a value that is
  // already gone as success.
  auto gone = (*key)->deleteValue("Path");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error())) << gone.error().message();
  // These bytes never occur in UTF-8, so the name cannot be converted and must be refused instead
  // of being stored altered.
  EXPECT_FALSE((*key)->setString("\xff\xfe", "x")) << "invalid UTF-8 name accepted";
}

// Runs the enable and disable round trip on the live hive, then the autostart entry. The user
// state seeded here has no ProxyOverride, so a correct restore must delete that value.
TEST(WindowsSystemTest, SysProxyAndAutostartOnTheRealHive) {
  if (!realHiveAllowed()) GTEST_SKIP() << "needs a throwaway profile (VELMORA_TEST_REAL_HIVE=1)";
  auto hive = currentUserRegistry();
  {
    auto key = hive->createKey(kInternetSettingsKey, KeyAccess::Set);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE((*key)->setDword("ProxyEnable", 1));
    ASSERT_TRUE((*key)->setString("ProxyServer", "proxy.corp.example:8080"));
    (void)(*key)->deleteValue("ProxyOverride");
  }
  auto proxy = newWindowsSysProxy(hive);
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  // This handle stays open across Disable, so the reads after it see the restored values without
  // opening the key again.
  auto key = hive->openKey(kInternetSettingsKey, KeyAccess::Query);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->getDword("ProxyEnable").value(), 1u);
  EXPECT_EQ((*key)->getString("ProxyServer").value(), "127.0.0.1:7890");
  EXPECT_EQ((*key)->getString("ProxyOverride").value(), kProxyBypassList);
  ASSERT_TRUE(proxy->Disable());
  EXPECT_EQ((*key)->getDword("ProxyEnable").value(), 1u);
  EXPECT_EQ((*key)->getString("ProxyServer").value(), "proxy.corp.example:8080");
  EXPECT_TRUE(isNotFound((*key)->getString("ProxyOverride").error()));

  // The spaces around the command are trimmed, while the inner quotes stay because the path itself
  // contains a space.
  ASSERT_TRUE(setAutoStart(*hive, true, " \"C:\\Program Files\\Velmora\\Velmora.exe\" "));
  EXPECT_TRUE(getAutoStart(*hive));
  auto run = hive->openKey(kRunKey, KeyAccess::Query);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)->getString(kAutostartValueName).value(), "\"C:\\Program Files\\Velmora\\Velmora.exe\"");
  ASSERT_TRUE(setAutoStart(*hive, false, ""));
  // Switching off an entry that is already gone must succeed too.
  ASSERT_TRUE(setAutoStart(*hive, false, ""));
  EXPECT_FALSE(getAutoStart(*hive));
}

// Counts how often a watcher's action runs. The watcher may call it from another thread, so the
// count is guarded by a mutex and a condition variable wakes the waiting test.
class ExitProbe {
 public:
  std::function<void()> action() {
    // Captures a bare pointer, so the probe must still exist whenever the action can run.
    return [this] {
      std::lock_guard lock(mu_);
      ++runs_;
      cv_.notify_all();
    };
  }
  int waitForRun(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate covers a run that happened before the wait began as well as spurious wakeups.
    // On timeout the count returned is still 0.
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

// A suspended copy of this program: a real process that does nothing until it is ended.
PROCESS_INFORMATION startSuspendedChild() {
  // The child never executes its main code, so it stays alive until it is terminated. The caller
  // must end it and close both handles; on failure the handles are null.
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The argument makes the program only list its tests, should it ever be resumed. CreateProcessW
  // may write to its command line, so this must be a modifiable buffer and not a literal.
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    return PROCESS_INFORMATION{};
  }
  return pi;
}

TEST(WindowsSystemTest, ParentWatchRunsOnceWhenTheProcessEnds) {
  PROCESS_INFORMATION child = startSuspendedChild();
  ASSERT_NE(child.hProcess, nullptr);
  auto probe = std::make_shared<ExitProbe>();
  watchParentProcess(static_cast<int>(child.dwProcessId), probe->action());
  // Gives a watcher that fires too early time to show itself while the child is still alive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe->runs(), 0);
  ::TerminateProcess(child.hProcess, 9);
  EXPECT_EQ(probe->waitForRun(5s), 1);
  // The extra pause catches a second run, which the wait above would miss because it returns after
  // the first.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe->runs(), 1);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
}

TEST(WindowsSystemTest, ParentWatchRunsAtOnceForAnUnwatchableProcess) {
  PROCESS_INFORMATION child = startSuspendedChild();
  ASSERT_NE(child.hProcess, nullptr);
  ::TerminateProcess(child.hProcess, 9);
  ::WaitForSingleObject(child.hProcess, 5000);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  // An id that names nothing cannot be opened, so the action runs before the call returns.
  for (int pid : {0, -1}) {
    SCOPED_TRACE(pid);
    // A local probe is enough here: the action runs inside the call, so the count can be read
    // without waiting.
    ExitProbe probe;
    watchParentProcess(pid, probe.action());
    EXPECT_EQ(probe.runs(), 1);
  }
  // The ended child's id may still open while the system tears the process down (Wine keeps
  // it a moment longer); then the wait returns at once instead.
  auto probe = std::make_shared<ExitProbe>();
  // Whether the id still opens or not, the result must be one run, hence a wait instead of an
  // immediate check.
  watchParentProcess(static_cast<int>(child.dwProcessId), probe->action());
  EXPECT_EQ(probe->waitForRun(5s), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe->runs(), 1);
}

TEST(WindowsSystemTest, ProcessFacts) {
  EXPECT_EQ(currentProcessId(), static_cast<int>(::GetCurrentProcessId()));
  auto dir = roamingConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::is_directory(*dir)) << dir->string();
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  ASSERT_TRUE(systemRandom(a, sizeof a));
  ASSERT_TRUE(systemRandom(b, sizeof b));
  // Two independent draws of 32 bytes would match with a chance of 1 in 2^256, so equality means
  // the buffers were not filled with random data.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(WindowsSystemTest, FilesAreReplacedAtomically) {
  TempDir tmp;
  const auto dir = tmp.path() / "x" / "y";
  ASSERT_TRUE(makeOwnerOnlyDirs(dir));
  const auto file = dir / "prefs.json";
  // Longer than the replacement, so writing over the old file without truncating it would leave a
  // visible tail.
  writeAll(file, "old contents that are longer");
  std::string error;
  ASSERT_TRUE(writeFileAtomic(file, "{\"new\":1}", &error)) << error;
  EXPECT_EQ(readAll(file), "{\"new\":1}");
  // A single remaining entry shows that no temporary file stays beside the target after the
  // replacement.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "prefs.json");
  }
  EXPECT_EQ(entries, 1);
  // The parent directory does not exist, and the write must fail instead of creating it.
  EXPECT_FALSE(writeFileAtomic(tmp.path() / "missing" / "f", "x", &error));
}

// The session's end reaches the hidden window as the system sends it: a query that must be
// granted, then the end, during which the handler has to have run before the reply.
TEST(WindowsSystemTest, SessionEndMessagesRunTheHandlerBeforeTheyAreAnswered) {
  std::atomic<int> ran{0};
  watchSessionEnd([&ran] { ran.fetch_add(1); });
  const std::wstring cls(kSessionWindowClass);
  HWND window = nullptr;
  // The window's thread may take seconds to come up under Wine on a loaded machine.
  for (int i = 0; i < 1000 && !window; ++i) {
    window = ::FindWindowW(cls.c_str(), nullptr);
    if (!window) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(window, nullptr) << "no session window";
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // The query only asks for consent and the session may still go on, so the handler must not have
  // run yet.
  EXPECT_EQ(ran.load(), 0);
  ::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // the end was cancelled
  EXPECT_EQ(ran.load(), 0);
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(ran.load(), 1);
  // The handler refers to a local counter, so it is removed before the test returns. The window
  // stays and must answer a further end message without running anything.
  watchSessionEnd(nullptr);
  ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velmora::core::sys
