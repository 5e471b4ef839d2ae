/*
 * Checks that turning the system proxy on, turning it off and repairing it after a killed run give
 * users back the settings they had. Each fixture test works on its own file-backed registry:
 * seed() writes a starting state, the code under test changes it, and current() reads the result
 * for comparison. Failures come from a wrapper around that same registry, so a test can seed and
 * inspect through the plain one while the proxy code sees refused calls. The backup record stored
 * in the registry links the enable, disable and repair tests. Separate tests cover its text form,
 * loopback address parsing and the listener probe.
 */
#include "cmd/velmora-core/sys/sysproxy.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <optional>
#include <variant>
#include <vector>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "fake_registry.h"
#include "temp_dir.h"

namespace velmora::core::sys {
namespace {

using testing::TempDir;

#if defined(_WIN32)
using socklen_t = int;
// Winsock refuses socket calls until WSAStartup has run. A namespace-scope object does that before
// main, so the probe test needs no setup of its own.
struct WinsockInit {
  WinsockInit() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsockInit;
void closeSocket(SOCKET fd) { ::closesocket(fd); }
// SOCKET is unsigned on Windows, so a test for a negative value could not detect failure; the
// comparison has to be with INVALID_SOCKET.
bool validSocket(SOCKET fd) { return fd != INVALID_SOCKET; }
#else
void closeSocket(int fd) { ::close(fd); }
bool validSocket(int fd) { return fd >= 0; }
#endif

// The three values as they stand in the hive; nullopt means absent.
struct ProxyValues {
  // Absent and zero are different states here: a hive without ProxyEnable does not compare equal
  // to one that holds 0.
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> proxyOverride;
  // Memberwise comparison also separates an absent string from an empty one, which lets the tests
  // tell a deleted value from a blanked one.
  bool operator==(const ProxyValues&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. Absent fields show as a dash,
// so an empty hive prints {enable=- server=- override=-}.
std::ostream& operator<<(std::ostream& os, const ProxyValues& v) {
  os << "{enable=" << (v.enable ? std::to_string(*v.enable) : "-") << " server=" << v.server.value_or("-")
     << " override=" << v.proxyOverride.value_or("-") << "}";
  return os;
}

class SysProxyTest : public ::testing::Test {
 protected:
  // Reads tmp_, so tmp_ must stay declared before registry_: members are built in declaration
  // order and destroyed in reverse, which also keeps the directory until the fixture's registry
  // pointer is gone.
  SysProxyTest() : registry_(fileRegistry(tmp_.path() / "hive")) {}

  // Creates the key even when all fields are empty, and writes only the fields that are set. It
  // deletes nothing, so seeding a used hive leaves older values in place for fields that are
  // nullopt. A failed ASSERT leaves only this helper, not the calling test.
  void seed(const ProxyValues& v) {
    auto key = registry_->createKey(kInternetSettingsKey, KeyAccess::Set);
    ASSERT_TRUE(key) << key.error().message();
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

  // Reads through the unwrapped registry, so injected failures cannot disturb it. A missing key
  // yields three absent fields, and a value that cannot be read also counts as absent.
  ProxyValues current() {
    ProxyValues v;
    auto key = registry_->openKey(kInternetSettingsKey, KeyAccess::Query);
    if (!key) return v;
    if (auto d = (*key)->getDword("ProxyEnable")) v.enable = *d;
    if (auto s = (*key)->getString("ProxyServer")) v.server = *s;
    if (auto s = (*key)->getString("ProxyOverride")) v.proxyOverride = *s;
    return v;
  }

  TempDir tmp_;
  std::shared_ptr<Registry> registry_;
};

// The exact length together with both ends catches an entry lost or added in the middle. The text
// matters beyond its effect on bypassing, since the repair cases below use it to recognise
// settings written by this program.
TEST_F(SysProxyTest, BypassListIsExact) {
  EXPECT_EQ(kProxyBypassList.size(), 190u);
  EXPECT_TRUE(kProxyBypassList.starts_with("localhost;127.*;10.*;172.16.*;"));
  EXPECT_TRUE(kProxyBypassList.ends_with(";172.31.*;192.168.*;*.local;<local>"));
}

// Nothing is seeded, so Enable also has to create the Internet Settings key before it can write
// the three values.
TEST_F(SysProxyTest, EnablePointsSettingsAtTheLocalPort) {
  auto proxy = newWindowsSysProxy(registry_);
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  EXPECT_EQ(current(), (ProxyValues{1u, "127.0.0.1:7890", std::string(kProxyBypassList)}));
}

// Enable and Disable are plain step tags held in a variant, so a case can list any sequence of
// calls as data.
struct Enable {
  int port;
};
struct Disable {};
using Step = std::variant<Enable, Disable>;

// One scenario: the values seeded first, the calls made in order, and the values expected once the
// last call has returned.
struct BackupCase {
  const char* name;
  ProxyValues before;
  std::vector<Step> steps;
  ProxyValues after;
};

class SysProxyBackupTest : public SysProxyTest, public ::testing::WithParamInterface<BackupCase> {};

// Plays the steps on a single proxy object, because what a later step restores depends on what an
// earlier one saved.
TEST_P(SysProxyBackupTest, UserSettingsComeBack) {
  const BackupCase& c = GetParam();
  seed(c.before);
  auto proxy = newWindowsSysProxy(registry_);
  for (const Step& step : c.steps) {
    if (const auto* e = std::get_if<Enable>(&step)) {
      auto r = proxy->Enable("127.0.0.1", e->port);
      ASSERT_TRUE(r) << r.error().message();
      // Checked after every Enable, so a case cannot pass merely because Enable changed nothing
      // and Disable had nothing to undo. With ports 7890 and 7891 the server must follow each
      // call.
      EXPECT_EQ(current().server, "127.0.0.1:" + std::to_string(e->port));
    } else {
      auto r = proxy->Disable();
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  EXPECT_EQ(current(), c.after);
}

// An owned string, built explicitly, that the case tables can place directly in the optional
// string fields.
const std::string kBypass(kProxyBypassList);

INSTANTIATE_TEST_SUITE_P(
    Cases, SysProxyBackupTest,
    ::testing::Values(BackupCase{"UserProxyEnabledBefore",
                                 {1u, "proxy.corp.example:8080", "*.corp.example;<local>"},
                                 {Enable{7890}, Disable{}},
                                 {1u, "proxy.corp.example:8080", "*.corp.example;<local>"}},
                      BackupCase{"NoServerNoOverrideBefore", {0u, {}, {}}, {Enable{7890}, Disable{}}, {0u, {}, {}}},
                      BackupCase{"NothingAtAllBefore", {}, {Enable{7890}, Disable{}}, {0u, {}, {}}},
                      BackupCase{"SecondEnableKeepsFirstBackup",
                                 {0u, "10.0.0.1:3128", {}},
                                 {Enable{7890}, Enable{7891}, Disable{}},
                                 {0u, "10.0.0.1:3128", {}}},
                      BackupCase{"OwnLeftoverRestoredDisabled",
                                 {1u, "127.0.0.1:17890", kBypass},
                                 {Enable{17891}, Disable{}},
                                 {0u, "127.0.0.1:17890", kBypass}},
                      // Only our bypass list marks a loopback proxy as ours when no record says so:
                      // another program's local proxy in the same port range is the user's own.
                      BackupCase{"LoopbackProxyWithoutOurBypassListStaysEnabled",
                                 {1u, "  127.0.0.1:17899 ", {}},
                                 {Enable{7890}, Disable{}},
                                 {1u, "  127.0.0.1:17899 ", {}}},
                      BackupCase{"OtherLoopbackProxyStaysEnabled",
                                 {1u, "127.0.0.1:1080", {}},
                                 {Enable{7890}, Disable{}},
                                 {1u, "127.0.0.1:1080", {}}},
                      BackupCase{"DisableWithoutEnableTouchesOnlyProxyEnable",
                                 {1u, "proxy.corp.example:8080", "<local>"},
                                 {Disable{}},
                                 {0u, "proxy.corp.example:8080", "<local>"}},
                      BackupCase{"BackupIsDiscardedAfterDisable",
                                 {1u, "proxy.corp.example:8080", {}},
                                 {Enable{7890}, Disable{}, Disable{}},
                                 {0u, "proxy.corp.example:8080", {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The hive is empty here. Unlike Enable, Disable does not create the key, and the system's
// not-found text follows a prefix naming the step that failed.
TEST_F(SysProxyTest, DisableOnMissingKeyReportsOpenError) {
  auto r = newWindowsSysProxy(registry_)->Disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open Internet Settings registry: The system cannot find the file specified.");
}

TEST_F(SysProxyTest, OpenFailureIsWrapped) {
  // The failure switches are shared with the wrapper, so a test can turn them on or off after the
  // proxy has been built.
  auto failures = std::make_shared<testing::Failures>();
  failures->openKeys = true;
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));
  EXPECT_EQ(proxy->Enable("127.0.0.1", 7890).error().message(), "open Internet Settings registry: Access is denied.");
  EXPECT_EQ(proxy->Disable().error().message(), "open Internet Settings registry: Access is denied.");
}

// Names the one value whose write is refused, the exact error expected, and how far the settings
// had changed by then.
struct WriteFailureCase {
  const char* value;
  const char* error;
  ProxyValues leftAfterFailure;
};

class SysProxyWriteFailureTest : public SysProxyTest, public ::testing::WithParamInterface<WriteFailureCase> {};

// Enable stops at the first refused write and does not roll back. What makes this recoverable is
// that the backup was saved beforehand and survives the failure.
TEST_P(SysProxyWriteFailureTest, FailedEnableKeepsBackupAndWrittenValues) {
  const WriteFailureCase& c = GetParam();
  const ProxyValues user{0u, "proxy.corp.example:8080", "<local>"};
  // Seeded through the plain registry, so the refusal set up below applies only to the writes
  // Enable makes.
  seed(user);
  auto failures = std::make_shared<testing::Failures>();
  failures->setValues.insert(c.value);
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));

  auto r = proxy->Enable("127.0.0.1", 7890);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
  EXPECT_EQ(current(), c.leftAfterFailure);

  // A retry must not take the half-written values for the user's own.
  failures->setValues.clear();
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7891));
  ASSERT_TRUE(proxy->Disable());
  EXPECT_EQ(current(), user);
}

// The leftovers pin the write order: ProxyEnable, then ProxyServer, then ProxyOverride. When
// ProxyServer is refused, for instance, enable is already 1 while the server is still the user's.
INSTANTIATE_TEST_SUITE_P(
    Values, SysProxyWriteFailureTest,
    ::testing::Values(
        WriteFailureCase{
            "ProxyEnable", "set ProxyEnable: Access is denied.", {0u, "proxy.corp.example:8080", "<local>"}},
        WriteFailureCase{
            "ProxyServer", "set ProxyServer: Access is denied.", {1u, "proxy.corp.example:8080", "<local>"}},
        WriteFailureCase{"ProxyOverride", "set ProxyOverride: Access is denied.", {1u, "127.0.0.1:7890", "<local>"}}),
    [](const auto& info) { return std::string(info.param.value); });

// Disable tries all three values even after one fails, and joins the errors with a semicolon in
// the order the values are restored.
TEST_F(SysProxyTest, FailedRestoreIsReportedAndKeepsTheBackupForARetry) {
  const ProxyValues user{0u, "proxy.corp.example:8080", {}};
  seed(user);
  auto failures = std::make_shared<testing::Failures>();
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  failures->setValues.insert("ProxyServer");
  // The user had no override, so restoring it means deleting the value. That is why the delete is
  // refused here and not the write.
  failures->deleteValues.insert("ProxyOverride");
  auto r = proxy->Disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restore ProxyServer: Access is denied.; restore ProxyOverride: Access is denied.");
  // What could be written was; the rest waits, and so does the record on disk.
  EXPECT_EQ(current(), (ProxyValues{0u, "127.0.0.1:7890", kBypass}));
  // The outer result says whether the record could be read at all; the inner optional says whether
  // there is one.
  EXPECT_TRUE(loadSysProxyBackup(*registry_)->backup);

  failures->setValues.clear();
  failures->deleteValues.clear();
  // The retry works from the kept record alone, since the hive still holds our server and bypass
  // list at this point.
  ASSERT_TRUE(proxy->Disable());
  EXPECT_EQ(current(), user);
  EXPECT_FALSE(loadSysProxyBackup(*registry_)->backup);
}

// With no Enable before it there is no record, so Disable only clears ProxyEnable. The message
// starts with "set" rather than "restore", which shows which of the two paths was taken.
TEST_F(SysProxyTest, DisableWithoutBackupReportsAFailedWrite) {
  seed({1u, "proxy.corp.example:8080", {}});
  auto failures = std::make_shared<testing::Failures>();
  failures->setValues.insert("ProxyEnable");
  auto r = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures))->Disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "set ProxyEnable: Access is denied.");
}

// Enable must save the record first and give up if that fails. Changing the settings first would
// leave a crash in between with no way back to the user's values.
TEST_F(SysProxyTest, BackupIsOnDiskBeforeTheFirstChange) {
  const ProxyValues user{1u, "proxy.corp.example:8080", "<local>"};
  seed(user);
  auto failures = std::make_shared<testing::Failures>();
  failures->setValues.insert(std::string(kSysProxyBackupValue));
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));
  auto r = proxy->Enable("127.0.0.1", 7890);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save system proxy backup: Access is denied.");
  EXPECT_EQ(current(), user) << "settings changed without a durable backup";

  failures->setValues.clear();
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  auto stored = loadSysProxyBackup(*registry_);
  ASSERT_TRUE(stored && stored->backup);
  // The record keeps what was written as well as what was there before, so later code can tell
  // whether the current server is still ours.
  EXPECT_EQ(stored->backup->wrote, "127.0.0.1:7890");
  EXPECT_EQ(stored->backup->prevServer, "proxy.corp.example:8080");
  EXPECT_EQ(stored->backup->ownerPid, currentProcessId());
  ASSERT_TRUE(proxy->Disable());
  EXPECT_FALSE(loadSysProxyBackup(*registry_)->backup) << "record kept after a good restore";
  // Checks that the record was removed, not left behind in a form that no longer decodes.
  EXPECT_FALSE(loadSysProxyBackup(*registry_)->damage);
}

// A run killed while the proxy pointed at it (any port: chosen by the user, probed) is
// followed by a run that enables and disables again: the user's values come back, never
// the dead port as enabled.
TEST_F(SysProxyTest, RunAfterAKilledOneRestoresTheUsersValues) {
  // Each round seeds all three values again, so nothing from the previous port carries over. The
  // ports lie both near and far from the 17891 used by the second run.
  for (const int killedPort : {7890, 17900, 17890}) {
    SCOPED_TRACE(killedPort);
    const ProxyValues user{1u, "proxy.corp.example:8080", "*.corp.example"};
    seed(user);
    {
      auto killed = newWindowsSysProxy(registry_);
      ASSERT_TRUE(killed->Enable("127.0.0.1", killedPort));
    }  // gone without Disable
    // A new object stands in for the next process. It finds the dead port in the hive and must
    // keep the earlier record instead of saving that port as the user's choice.
    auto next = newWindowsSysProxy(registry_);
    ASSERT_TRUE(next->Enable("127.0.0.1", 17891));
    ASSERT_TRUE(next->Disable());
    EXPECT_EQ(current(), user);
  }
}

TEST(SysProxyBackupRecordTest, RoundTripAndDamage) {
  SysProxyBackup b;
  b.hasEnable = true;
  b.prevEnable = 1;
  b.hasServer = true;
  // Holds bytes that a line-based text format has to escape: a newline, a control byte, non-ASCII
  // text and a percent sign. The literal %41 must come back as those three characters, not as the
  // letter A.
  b.prevServer = "http=p.example:80;https=p.example:443 %41\n\x01 \xe4\xb8\xad";
  b.hasOverride = false;
  b.wrote = "127.0.0.1:7890";
  b.ownerPid = 4242;
  const std::string text = encodeSysProxyBackup(b);
  EXPECT_EQ(decodeSysProxyBackup(text).value(), b);
  // The absent form has to survive as well, since a restore deletes the value in that case instead
  // of writing an empty one.
  b.hasServer = false;
  b.prevServer.clear();
  EXPECT_EQ(decodeSysProxyBackup(encodeSysProxyBackup(b)).value(), b);

  // Any change to the text, any cut, or something else entirely is refused.
  std::string flipped = text;
  // 4242 becomes 5242, which is still a well-formed number, so the refusal has to come from a
  // check over the content and not from parsing the field.
  flipped[text.find("4242")] = '5';
  for (const std::string& bad : {flipped, text.substr(0, text.size() - 1), text.substr(0, text.size() / 2),
                                 std::string(), std::string("sum=0\n"), std::string("garbage")}) {
    EXPECT_FALSE(decodeSysProxyBackup(bad)) << bad;
  }
}

TEST(LoopbackServerTest, OnlyLoopbackHostsWithAPort) {
  struct Case {
    const char* text;
    int port;  // 0: refused
  } cases[] = {{"127.0.0.1:7890", 7890},
               {" 127.0.0.1:17890 ", 17890},
               {"127.8.9.10:1", 1},
               {"LocalHost:8080", 8080},
               {"[::1]:443", 443},
               {"10.0.0.1:8080", 0},
               {"127.0.0.1", 0},
               {"127.0.0.1:0", 0},
               {"127.0.0.1:65536", 0},
               {"127.0.0.256:80", 0},
               {"127.0.0:80", 0},
               {"http=127.0.0.1:80", 0},
               {"proxy:8080", 0},
               {"::1:80", 0},
               {"", 0}};
  for (const Case& c : cases) {
    auto parsed = parseLoopbackServer(c.text);
    EXPECT_EQ(parsed ? parsed->port : 0, c.port) << c.text;
  }
}

TEST(LoopbackServerTest, ProbeSeesARealListenerAndItsAbsence) {
  const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(validSocket(fd));
  // The port stays zero, so bind picks a free one and getsockname reads it back. A fixed port
  // could clash with something already running on the machine.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  // Holding a port is not enough: until listen is called nothing can connect there, so the probe
  // must report it as dead.
  EXPECT_FALSE(loopbackListenerPresent({"127.0.0.1", port})) << "bound but not listening";
  // The system completes incoming connections on a listening socket by itself, so the test needs
  // no thread that calls accept.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(loopbackListenerPresent({"127.0.0.1", port}));
  EXPECT_TRUE(loopbackListenerPresent({"localhost", port}));
  closeSocket(fd);
  EXPECT_FALSE(loopbackListenerPresent({"127.0.0.1", port}));
}

// The repair of what an earlier run left: the user's values (before), a backup record (or
// none, or a damaged one), the values found, and whether something listens there.
struct RepairCase {
  const char* name;
  std::optional<ProxyValues> user;  // a backup record of these values; nullopt: none
  bool damagedRecord;
  ProxyValues found;
  // The answer the fake probe gives, so no case depends on what really runs on the machine.
  bool listening;
  RepairAction action;
  ProxyValues after;
  // True when anything is still stored afterwards, whether it decodes or not.
  bool recordKept;
};

class SysProxyRepairTest : public SysProxyTest, public ::testing::WithParamInterface<RepairCase> {};

const ProxyValues kUser{1u, "proxy.corp.example:8080", "*.corp.example"};
// The server must equal the address put in the record's wrote field below, or the cases would no
// longer describe settings left by an earlier run.
const ProxyValues kOurs{1u, "127.0.0.1:7890", std::string(kProxyBypassList)};

// Plants the found values and, where the case asks for it, a record, then runs one repair and
// compares the action, the settings and what remains stored.
TEST_P(SysProxyRepairTest, PutsBackOnlyOurDeadSettings) {
  const RepairCase& c = GetParam();
  seed(c.found);
  if (c.user || c.damagedRecord) {
    auto key = registry_->createKey(kClientKey, KeyAccess::Set);
    ASSERT_TRUE(key);
    std::string text;
    if (c.user) {
      SysProxyBackup b;
      // A nullopt field becomes a cleared flag with a neutral value, so the record can say that
      // the user had no such setting.
      b.hasEnable = c.user->enable.has_value();
      b.prevEnable = c.user->enable.value_or(0);
      b.hasServer = c.user->server.has_value();
      b.prevServer = c.user->server.value_or("");
      b.hasOverride = c.user->proxyOverride.has_value();
      b.prevOverride = c.user->proxyOverride.value_or("");
      b.wrote = "127.0.0.1:7890";
      b.ownerPid = 1;
      text = encodeSysProxyBackup(b);
    }
    // Two kinds of damage: a real record that lost its first character, or, when there is no user
    // state to encode, a header and owner line without the rest.
    if (c.damagedRecord) text = text.empty() ? "velmora-sysproxy-backup 1\nowner=1\n" : text.substr(1);
    ASSERT_TRUE((*key)->setString(kSysProxyBackupValue, text));
  }
  std::vector<int> probed;
  auto report = repairSystemProxy(*registry_, [&](const LoopbackServer& s) {
    probed.push_back(s.port);
    return c.listening;
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->action, c.action);
  EXPECT_EQ(current(), c.after);
  // Damage is reported even if the settings needed no repair, and is absent for a good record or
  // none.
  EXPECT_EQ(report->damage.has_value(), c.damagedRecord);
  auto stored = loadSysProxyBackup(*registry_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->backup.has_value() || stored->damage.has_value(), c.recordKept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysProxyRepairTest,
    ::testing::Values(
        RepairCase{"NoRecordUserSettings", {}, false, kUser, false, RepairAction::Nothing, kUser, false},
        RepairCase{"RecordAndDeadPort", kUser, false, kOurs, false, RepairAction::Restored, kUser, false},
        RepairCase{"RecordWithAbsentValues", ProxyValues{}, false, kOurs, false, RepairAction::Restored,
                   ProxyValues{0u, {}, {}}, false},
        RepairCase{"LiveDaemonLeftAlone", kUser, false, kOurs, true, RepairAction::LeftAlone, kOurs, true},
        RepairCase{"UserChangedThemSince", kUser, false, ProxyValues{0u, "other.example:3128", {}}, false,
                   RepairAction::Nothing, ProxyValues{0u, "other.example:3128", {}}, false},
        RepairCase{"ProxyAlreadyOff", kUser, false, ProxyValues{0u, "127.0.0.1:7890", std::string(kProxyBypassList)},
                   false, RepairAction::Nothing, ProxyValues{0u, "127.0.0.1:7890", std::string(kProxyBypassList)},
                   false},
        RepairCase{"NoRecordButOurBypassList",
                   {},
                   false,
                   kOurs,
                   false,
                   RepairAction::TurnedOff,
                   ProxyValues{0u, "127.0.0.1:7890", std::string(kProxyBypassList)},
                   false},
        RepairCase{"NoRecordOtherLocalProxy",
                   {},
                   false,
                   ProxyValues{1u, "127.0.0.1:7890", {}},
                   false,
                   RepairAction::Nothing,
                   ProxyValues{1u, "127.0.0.1:7890", {}},
                   false},
        RepairCase{"DamagedRecordOurDeadSettings", kUser, true, kOurs, false, RepairAction::TurnedOff,
                   ProxyValues{0u, "127.0.0.1:7890", std::string(kProxyBypassList)}, false},
        RepairCase{"DamagedRecordUserSettings", {}, true, kUser, false, RepairAction::Nothing, kUser, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed repair must leave the record in place, because it is the only copy of the user's
// server, and a later repair has to be able to finish the job.
TEST_F(SysProxyTest, RepairThatCannotWriteKeepsTheRecord) {
  seed(kOurs);
  {
    auto key = registry_->createKey(kClientKey, KeyAccess::Set);
    SysProxyBackup b;
    // Only the server is marked as present, so a full restore should end with ProxyEnable at 0 and
    // no override.
    b.hasServer = true;
    b.prevServer = "proxy.corp.example:8080";
    b.wrote = "127.0.0.1:7890";
    ASSERT_TRUE((*key)->setString(kSysProxyBackupValue, encodeSysProxyBackup(b)));
  }
  auto failures = std::make_shared<testing::Failures>();
  failures->setValues.insert("ProxyEnable");
  testing::FailingRegistry failing(registry_, failures);
  auto report = repairSystemProxy(failing, [](const LoopbackServer&) { return false; });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "restore ProxyEnable: Access is denied.");
  EXPECT_TRUE(loadSysProxyBackup(*registry_)->backup);
  // Runs on the plain registry, where the write to ProxyEnable is no longer refused.
  auto again = repairSystemProxy(*registry_, [](const LoopbackServer&) { return false; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action, RepairAction::Restored);
  EXPECT_EQ(current(), (ProxyValues{0u, "proxy.corp.example:8080", {}}));
}

}  // namespace
}  // namespace velmora::core::sys
