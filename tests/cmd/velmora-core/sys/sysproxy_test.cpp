/*
 * Tests the system proxy switch, which on Enable points the Internet Settings values at a local
 * port and on Disable puts the user's own values back from a backup held by the proxy object.
 * Tests seed the key with a user's settings, run a sequence of calls on one object and compare all
 * three values at once. A FailingRegistry refuses chosen writes in some tests, while seeding and
 * checking go straight to the store behind it. The order of the writes and the lifetime of the
 * backup are both part of what is checked.
 */
#include "cmd/velmora-core/sys/sysproxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "cmd/velmora-core/sys/registry.h"
#include "fake_registry.h"
#include "temp_dir.h"

namespace velmora::core::sys {
namespace {

using testing::TempDir;

// The three values as they stand in the hive; nullopt means absent.
struct ProxyValues {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> override_;
  // Lets a test compare the whole state in one step, including which values are absent.
  bool operator==(const ProxyValues&) const = default;
};

// GoogleTest uses this to print both states when a comparison fails; a dash stands for an absent
// value.
std::ostream& operator<<(std::ostream& os, const ProxyValues& v) {
  os << "{enable=" << (v.enable ? std::to_string(*v.enable) : "-") << " server=" << v.server.value_or("-")
     << " override=" << v.override_.value_or("-") << "}";
  return os;
}

class SysProxyTest : public ::testing::Test {
 protected:
  SysProxyTest() : registry_(fileRegistry(tmp_.path() / "hive")) {}

  // Writes only the values that are present but creates the key in any case, so seeding with
  // nothing still leaves an empty key that Disable can open.
  void seed(const ProxyValues& v) {
    auto key = registry_->createKey(kInternetSettingsKey, KeyAccess::Set);
    ASSERT_TRUE(key) << key.error().message();
    if (v.enable) {
      ASSERT_TRUE((*key)->setDword("ProxyEnable", *v.enable));
    }
    if (v.server) {
      ASSERT_TRUE((*key)->setString("ProxyServer", *v.server));
    }
    if (v.override_) {
      ASSERT_TRUE((*key)->setString("ProxyOverride", *v.override_));
    }
  }

  // A missing key, a missing value and a value of another type all read as absent.
  ProxyValues current() {
    ProxyValues v;
    auto key = registry_->openKey(kInternetSettingsKey, KeyAccess::Query);
    if (!key) return v;
    if (auto d = (*key)->getDword("ProxyEnable")) v.enable = *d;
    if (auto s = (*key)->getString("ProxyServer")) v.server = *s;
    if (auto s = (*key)->getString("ProxyOverride")) v.override_ = *s;
    return v;
  }

  TempDir tmp_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(SysProxyTest, BypassListIsExact) {
  EXPECT_EQ(kProxyBypassList.size(), 190u);
  EXPECT_TRUE(kProxyBypassList.starts_with("localhost;127.*;10.*;172.16.*;"));
  EXPECT_TRUE(kProxyBypassList.ends_with(";172.31.*;192.168.*;*.local;<local>"));
}

TEST_F(SysProxyTest, EnablePointsSettingsAtTheLocalPort) {
  auto proxy = newWindowsSysProxy(registry_);
  // Nothing was seeded, so Enable has to create the key itself.
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  EXPECT_EQ(current(), (ProxyValues{1u, "127.0.0.1:7890", std::string(kProxyBypassList)}));
}

struct Enable {
  int port;
};
struct Disable {};
using Step = std::variant<Enable, Disable>;

struct BackupCase {
  const char* name;
  ProxyValues before;
  std::vector<Step> steps;
  ProxyValues after;
};

// Adds the case parameter to the plain fixture so that seed and current can be reused.
class SysProxyBackupTest : public SysProxyTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(SysProxyBackupTest, UserSettingsComeBack) {
  const BackupCase& c = GetParam();
  seed(c.before);
  // One object serves all the steps, because the backup taken by Enable is needed by a later
  // Disable.
  auto proxy = newWindowsSysProxy(registry_);
  for (const Step& step : c.steps) {
    if (const auto* e = std::get_if<Enable>(&step)) {
      auto r = proxy->Enable("127.0.0.1", e->port);
      ASSERT_TRUE(r) << r.error().message();
      // Each Enable must take effect, including a second one on another port that leaves the
      // backup alone.
      EXPECT_EQ(current().server, "127.0.0.1:" + std::to_string(e->port));
    } else {
      auto r = proxy->Disable();
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  EXPECT_EQ(current(), c.after);
}

// A string copy is needed because a string_view does not convert implicitly to the optional
// strings in ProxyValues.
const std::string kBypass(kProxyBypassList);

INSTANTIATE_TEST_SUITE_P(
    Cases, SysProxyBackupTest,
    ::testing::Values(
        BackupCase{"UserProxyEnabledBefore",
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
        BackupCase{"OwnLeftoverWithBlanksRestoredDisabled",
                   {1u, "  127.0.0.1:17899 ", {}},
                   {Enable{7890}, Disable{}},
                   {0u, "  127.0.0.1:17899 ", {}}},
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

TEST_F(SysProxyTest, DisableOnMissingKeyReportsOpenError) {
  // Unlike Enable, Disable does not create the key, and the missing key is reported as an error.
  auto r = newWindowsSysProxy(registry_)->Disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open Internet Settings registry: The system cannot find the file specified.");
}

TEST_F(SysProxyTest, OpenFailureIsWrapped) {
  auto failures = std::make_shared<testing::Failures>();
  failures->openKeys = true;
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));
  EXPECT_EQ(proxy->Enable("127.0.0.1", 7890).error().message(), "open Internet Settings registry: Access is denied.");
  EXPECT_EQ(proxy->Disable().error().message(), "open Internet Settings registry: Access is denied.");
}

// Names the value whose write is refused, the exact error expected, and the state that the writes
// before it leave behind.
struct WriteFailureCase {
  const char* value;
  const char* error;
  ProxyValues leftAfterFailure;
};

class SysProxyWriteFailureTest : public SysProxyTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(SysProxyWriteFailureTest, FailedEnableKeepsBackupAndWrittenValues) {
  const WriteFailureCase& c = GetParam();
  const ProxyValues user{0u, "proxy.corp.example:8080", "<local>"};
  // Seeds through the real registry, so the refused value can still be set up.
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
  // The retry uses another port and the same proxy object. The backup from the failed attempt must
  // survive, or Disable would bring back values such as ProxyEnable 1 in place of the user's 0.
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7891));
  ASSERT_TRUE(proxy->Disable());
  EXPECT_EQ(current(), user);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SysProxyWriteFailureTest,
    ::testing::Values(WriteFailureCase{"ProxyEnable", "set ProxyEnable: Access is denied.",
                                       {0u, "proxy.corp.example:8080", "<local>"}},
                      WriteFailureCase{"ProxyServer", "set ProxyServer: Access is denied.",
                                       {1u, "proxy.corp.example:8080", "<local>"}},
                      WriteFailureCase{"ProxyOverride", "set ProxyOverride: Access is denied.",
                                       {1u, "127.0.0.1:7890", "<local>"}}),
    [](const auto& info) { return std::string(info.param.value); });

TEST_F(SysProxyTest, DisableRestoresWhatItCanWhenOneWriteFails) {
  seed({0u, "proxy.corp.example:8080", {}});
  auto failures = std::make_shared<testing::Failures>();
  auto proxy = newWindowsSysProxy(std::make_shared<testing::FailingRegistry>(registry_, failures));
  ASSERT_TRUE(proxy->Enable("127.0.0.1", 7890));
  // Set only after Enable, which has to write ProxyServer itself.
  failures->setValues.insert("ProxyServer");
  // The user had no ProxyOverride, so restoring it means deleting it, and it is the delete that
  // must fail.
  failures->deleteValues.insert("ProxyOverride");
  // Success is still returned, as ProxyEnable could be restored to 0; the server and bypass list
  // keep the values from Enable.
  EXPECT_TRUE(proxy->Disable());
  EXPECT_EQ(current(), (ProxyValues{0u, "127.0.0.1:7890", kBypass}));
}

}  // namespace
}  // namespace velmora::core::sys
