// The user's system proxy against real daemons killed and started again: the file-backed
// hive, real engines on real ports, SIGKILL.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "tests/integration/daemon/harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace sys = core::sys;

const std::string kBinary = VELMORA_CORE_BIN;

// The only rule is MATCH, so starting the engine needs no geo database.
constexpr std::string_view kDocument = R"(proxies:
  - {name: "香港 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01"]}
rules:
  - MATCH,DIRECT
)";

// An unset field means the value is absent from the hive, which compares unequal to 0 or an empty
// string.
struct Values {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> proxyOverride;
  bool operator==(const Values&) const = default;
};

// Lets a failed comparison print readable settings, with "-" for an absent value.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{enable=" << (v.enable ? std::to_string(*v.enable) : "-") << " server=" << v.server.value_or("-")
            << " override=" << v.proxyOverride.value_or("-") << "}";
}

// The test and its daemons work on the same directory: registry_ opens tmp_/registry directly and
// startDaemon passes that path in VELMORA_REGISTRY_DIR. What seed writes the daemon finds, and
// what the daemon writes current reads.
class SysProxyProcessTest : public ::testing::Test {
 protected:
  SysProxyProcessTest() : registry_(sys::fileRegistry(tmp_.path() / "registry")) {}

  // Unset fields are skipped, not deleted, so values already in the hive remain. A failed ASSERT
  // leaves only this function; the test itself goes on.
  void seed(const Values& v) {
    auto key = registry_->createKey(sys::kInternetSettingsKey, sys::KeyAccess::Set);
    ASSERT_TRUE(key);
    if (v.enable) {
      ASSERT_TRUE((*key)->setDword("ProxyEnable", *v.enable));
    }
    if (v.server) {
      ASSERT_TRUE((*key)->setString("ProxyServer", *v.server));
    }
    if (v.proxyOverride) {
      ASSERT_TRUE((*key)->setString("ProxyOverride", *v.proxyOverride));
    }
  }

  Values current() {
    Values v;
    auto key = registry_->openKey(sys::kInternetSettingsKey, sys::KeyAccess::Query);
    // A missing key reads as all values absent, not as a failure.
    if (!key) return v;
    if (auto d = (*key)->getDword("ProxyEnable")) v.enable = *d;
    if (auto s = (*key)->getString("ProxyServer")) v.server = *s;
    if (auto s = (*key)->getString("ProxyOverride")) v.proxyOverride = *s;
    return v;
  }

  struct Daemon {
    // Process can be neither copied nor moved, so the pointer is what lets a Daemon be returned.
    // Dropping it kills a daemon that has not been reaped.
    std::unique_ptr<Process> process;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> auth;
  };

  // A daemon on this test's hive and home; its banner read.
  std::optional<Daemon> startDaemon() {
    Daemon d;
    // Home, hive and config directory all lie under tmp_, so a restarted daemon finds what the
    // previous one left behind.
    d.process = std::make_unique<Process>(
        kBinary, std::vector<std::string>{"--home", home().string()},
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_REGISTRY_DIR", (tmp_.path() / "registry").string()},
                                                         {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}});
    // The tests check the settings as soon as this returns, so they count on the startup repair
    // being finished by the time the banner is printed.
    auto line = d.process->readLine(10s);
    if (!line) {
      ADD_FAILURE() << "no banner: " << d.process->readAllErr(1s);
      return std::nullopt;
    }
    const auto banner = json::parse(*line);
    d.port = banner["port"];
    d.auth = {{"X-Velmora-Token", banner["token"]}};
    return d;
  }

  // Starts the engine with the system proxy; the mixed port, or 0. A free port of its own:
  // the engine's default range is shared with every other daemon on this machine, and a
  // live listener there would (rightly) keep a repair from touching the settings.
  int connect(Daemon& d, int mixedPort = freeLoopbackPort()) {
    // enableSystemProxy is left out, and the tests expect the proxy to be set all the same; a
    // start without it has to send false.
    const json start = {{"configYaml", std::string(kDocument)}, {"mode", "rule"}, {"mixedPort", mixedPort}};
    auto started = httpRequest(d.port, "POST", "/start", d.auth, start.dump());
    if (!started || started->status != 200) {
      ADD_FAILURE() << (started ? started->body : "no answer to /start");
      // Callers check for a port above 0, which stops the test after a failed start.
      return 0;
    }
    return json::parse(started->body)["mixedPort"];
  }

  void stopCleanly(Daemon& d) {
    d.process->signal(SIGTERM);
    // Only a normal exit with code 0 passes: death by the signal itself would give -15, and a
    // timeout gives nullopt.
    EXPECT_EQ(d.process->wait(10s), 0);
  }

  fs::path home() const { return tmp_.path() / "home"; }

  // Must stay declared before registry_, whose initializer uses its path; members are built in
  // declaration order.
  TempDir tmp_;
  std::shared_ptr<sys::Registry> registry_;
};

const Values kUser{1u, "proxy.corp.example:8080", "*.corp.example;<local>"};

// Each round starts a daemon, checks that the user's values are back, sets the proxy and kills the
// daemon, so the next round's start has to undo this one's change.
TEST_F(SysProxyProcessTest, EveryKilledRunIsRepairedByTheNextStart) {
  seed(kUser);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    // The first start has nothing to repair; every later one follows a kill.
    ASSERT_EQ(current(), kUser);
    const int mixed = connect(*daemon);
    ASSERT_GT(mixed, 0);
    ASSERT_EQ(current().server, "127.0.0.1:" + std::to_string(mixed));
    daemon->process->signal(SIGKILL);
    // Reaps the killed daemon before the next start. One still alive would be a live owner, whose
    // settings a new daemon leaves alone.
    daemon->process->wait(5s);
  }
  // The twentieth kill has no later round to check it, so one more start does.
  auto last = startDaemon();
  ASSERT_TRUE(last);
  EXPECT_EQ(current(), kUser);
  EXPECT_FALSE(sys::loadSysProxyBackup(*registry_)->backup) << "the record outlived the repair";
  stopCleanly(*last);
  // With the record gone, a clean stop must not change the settings again.
  EXPECT_EQ(current(), kUser);
  const std::string log = readFile(home() / "core.log");
  // foundEnable=1 shows that the repair met a proxy still switched on.
  EXPECT_NE(log.find("msg=\"system proxy left by an earlier run repaired\" action=restored foundEnable=1"),
            std::string::npos)
      << log;
}

// Both daemons share one hive and home, so the second finds a backup record and a proxy address
// whose owner is still running. It must leave them alone both when it starts and when it stops.
TEST_F(SysProxyProcessTest, ALiveDaemonsSettingsAreLeftAlone) {
  seed(kUser);
  auto first = startDaemon();
  ASSERT_TRUE(first);
  const int mixed = connect(*first);
  ASSERT_GT(mixed, 0);
  const Values ours = current();
  ASSERT_EQ(ours.server, "127.0.0.1:" + std::to_string(mixed));

  auto second = startDaemon();
  ASSERT_TRUE(second);
  EXPECT_EQ(current(), ours);
  // The first daemon still needs this record to put the user's values back, as the last check
  // shows.
  EXPECT_TRUE(sys::loadSysProxyBackup(*registry_)->backup);
  stopCleanly(*second);
  EXPECT_EQ(current(), ours) << "a daemon that never enabled the proxy touched it on its way out";

  stopCleanly(*first);
  EXPECT_EQ(current(), kUser);
}

// No seed call here: it writes to the hive itself, and the final check is that the registry
// directory does not exist.
TEST_F(SysProxyProcessTest, NothingIsWrittenWhenTheProxyWasNeverEnabled) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  const json start = {{"configYaml", std::string(kDocument)}, {"enableSystemProxy", false}};
  auto started = httpRequest(daemon->port, "POST", "/start", daemon->auth, start.dump());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(httpRequest(daemon->port, "POST", "/stop", daemon->auth)->status, 200);
  stopCleanly(*daemon);
  EXPECT_FALSE(fs::exists(tmp_.path() / "registry")) << "the hive was written";
}

// The cases run in sequence on one daemon and build on each other: no change of ours, a change
// with a record, then leftovers without one.
TEST_F(SysProxyProcessTest, RepairRouteWithAndWithoutABackup) {
  seed(kUser);
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  auto repair = [&] {
    auto a = httpRequest(daemon->port, "POST", "/sysproxy/repair", daemon->auth);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? json::parse(a->body) : json();
  };
  // Without the token header the route must refuse the call.
  EXPECT_EQ(httpRequest(daemon->port, "POST", "/sysproxy/repair")->status, 401);
  // The user's own proxy with no record beside it is not ours to undo.
  EXPECT_EQ(repair()["action"], "nothing");
  EXPECT_EQ(current(), kUser);

  // Our own change: back to the user's values, the engine keeps running.
  ASSERT_GT(connect(*daemon), 0);
  EXPECT_EQ(repair()["action"], "restored");
  EXPECT_EQ(current(), kUser);
  auto health = json::parse(httpRequest(daemon->port, "GET", "/health")->body);
  // The repair takes back only the system settings and the daemon's own view of them; the engine
  // stays up.
  EXPECT_EQ(health["sysProxyEnabled"], false);
  EXPECT_EQ(health["running"], true);

  // Leftovers with no record (a dead port of ours, known by our bypass list): turned off.
  seed({1u, "127.0.0.1:" + std::to_string(freeLoopbackPort()), std::string(sys::kProxyBypassList)});
  EXPECT_EQ(repair()["action"], "turnedOff");
  EXPECT_EQ(current().enable, 0u);
  stopCleanly(*daemon);
}

TEST_F(SysProxyProcessTest, DamagedBackupIsReportedAndMakesNothingWorse) {
  const std::string dead = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  seed({1u, dead, std::string(sys::kProxyBypassList)});
  {
    // The enclosing braces release the key before a daemon opens the same hive.
    auto key = registry_->createKey(sys::kClientKey, sys::KeyAccess::Set);
    // The record carries a server of its own, evil:1, so a value taken from it would show up in
    // the comparison after the start.
    ASSERT_TRUE((*key)->setString(sys::kSysProxyBackupValue, "velmora-sysproxy-backup 1\nowner=12\nserver=evil:1\n"));
  }
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  // The proxy that pointed at nothing is off; the damaged record put nothing in.
  EXPECT_EQ(current(), (Values{0u, dead, std::string(sys::kProxyBypassList)}));
  stopCleanly(*daemon);
  // Read only after the daemon has exited, when it can add no more lines.
  const std::string log = readFile(home() / "core.log");
  EXPECT_NE(log.find("system proxy backup is damaged and was not used"), std::string::npos) << log;
  EXPECT_NE(log.find("action=turnedOff"), std::string::npos) << log;

  // A fresh record replaces it at the next change, and the user's values survive a kill.
  seed(kUser);
  auto next = startDaemon();
  ASSERT_TRUE(next);
  // This start has to save kUser in a usable record; the kill and the next start then prove it by
  // restoring from it.
  ASSERT_GT(connect(*next), 0);
  next->process->signal(SIGKILL);
  next->process->wait(5s);
  auto last = startDaemon();
  ASSERT_TRUE(last);
  EXPECT_EQ(current(), kUser);
  stopCleanly(*last);
}

// Removal has to depend on both name and age: stale matches in both, fresh is too young, and other
// is old but named differently.
TEST_F(SysProxyProcessTest, StaleTemporaryFilesAreRemovedAtStart) {
  fs::create_directories(home());
  const fs::path stale = home() / ".prefs.json.tmp-Ab12Cd";
  const fs::path fresh = home() / ".prefs.json.tmp-Zz99Yy";
  const fs::path other = home() / "notes.tmp-Ab12Cd";
  for (const auto& f : {stale, fresh, other}) {
    // The temporary stream closes at the end of the statement, so no later write can undo the time
    // set below.
    std::ofstream(f) << "{\"half\":";
  }
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 1h);
  // other is aged as well, so only its name can be what saves it; fresh keeps its current time.
  for (const auto& f : {stale, other}) {
    struct utimbuf times {
      old, old
    };
    ASSERT_EQ(::utime(f.c_str(), &times), 0);
  }
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  EXPECT_FALSE(fs::exists(stale)) << "a killed write's temporary file survived the start";
  EXPECT_TRUE(fs::exists(fresh)) << "a write that may be in progress lost its file";
  EXPECT_TRUE(fs::exists(other));
  stopCleanly(*daemon);
}

}  // namespace
}  // namespace velmora::testing
