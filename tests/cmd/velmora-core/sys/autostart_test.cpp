/*
 * Tests setAutoStart and getAutoStart on a registry kept in files under a temporary directory. The
 * fixture's runValue and setRunValue go to the Run key directly, so a test can plant or check the
 * raw value without the code under test. The last test wraps the same registry in one that fails
 * on demand, to see which errors reach the caller.
 */
#include "cmd/velmora-core/sys/autostart.h"

#include <gtest/gtest.h>

#include "cmd/velmora-core/sys/registry.h"
#include "fake_registry.h"
#include "temp_dir.h"

namespace velmora::core::sys {
namespace {

using testing::TempDir;

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() : registry_(fileRegistry(tmp_.path() / "hive")) {}

  Result<std::string> runValue() {
    auto key = registry_->openKey(kRunKey, KeyAccess::Query);
    if (!key) return std::unexpected(key.error());
    return (*key)->getString(kAutostartValueName);
  }
  void setRunValue(std::string_view value) {
    auto key = registry_->createKey(kRunKey, KeyAccess::Set);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->setString(kAutostartValueName, value));
  }

  // Must stay above registry_: members are initialised in declaration order, and registry_ is
  // built from this path.
  TempDir tmp_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(AutostartTest, EnableStoresThePathInOnePairOfQuotes) {
  struct Case {
    std::string_view given;
    std::string_view stored;
  };
  // Outer blanks and quotes are stripped, balanced or not, before one pair is put back: both
  // ""C:\V.exe"" and C:\V.exe" are stored as "C:\V.exe". Spaces inside the path stay.
  for (const Case& c :
       {Case{"C:\\Program Files\\Velmora\\Velmora.exe", "\"C:\\Program Files\\Velmora\\Velmora.exe\""},
        Case{"  \"C:\\Program Files\\Velmora\\Velmora.exe\"\t", "\"C:\\Program Files\\Velmora\\Velmora.exe\""},
        Case{"\"\"C:\\V.exe\"\"", "\"C:\\V.exe\""}, Case{"C:\\V.exe\"", "\"C:\\V.exe\""}}) {
    SCOPED_TRACE(c.given);
    auto r = setAutoStart(*registry_, true, c.given);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(runValue().value(), c.stored);
    EXPECT_TRUE(getAutoStart(*registry_));
  }
}

TEST_F(AutostartTest, EnableWithBlankPathIsRefusedAndChangesNothing) {
  setRunValue("\"C:\\Old.exe\"");
  // The last path is a blank inside quotes inside blanks, so the emptiness test has to hold after
  // the quotes are gone as well.
  for (std::string_view path : {"", "   ", "\t\n", "\"\"", " \" \" "}) {
    auto r = setAutoStart(*registry_, true, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "exePath is empty");
  }
  EXPECT_EQ(runValue().value(), "\"C:\\Old.exe\"");
}

TEST_F(AutostartTest, DisableRemovesOnlyOurValueAndSucceedsTwice) {
  ASSERT_TRUE(setAutoStart(*registry_, true, "C:\\V.exe"));
  {
    auto key = registry_->createKey(kRunKey, KeyAccess::Set);
    ASSERT_TRUE((*key)->setString("OtherApp", "\"C:\\Other.exe\""));
  }
  ASSERT_TRUE(setAutoStart(*registry_, false, ""));
  EXPECT_TRUE(isNotFound(runValue().error()));
  EXPECT_FALSE(getAutoStart(*registry_));
  // The value is already gone here, so a not-found result from the removal has to count as
  // success.
  EXPECT_TRUE(setAutoStart(*registry_, false, ""));
  auto key = registry_->openKey(kRunKey, KeyAccess::Query);
  EXPECT_EQ((*key)->getString("OtherApp").value(), "\"C:\\Other.exe\"");
}

TEST_F(AutostartTest, DisableWithoutRunKeySucceeds) {
  EXPECT_TRUE(setAutoStart(*registry_, false, "C:\\V.exe"));
  EXPECT_FALSE(getAutoStart(*registry_));
}

TEST_F(AutostartTest, GetReadsOnlyNonBlankStrings) {
  EXPECT_FALSE(getAutoStart(*registry_));  // no Run key at all
  setRunValue("   ");
  EXPECT_FALSE(getAutoStart(*registry_));
  setRunValue("C:\\Any\\Program.exe");  // the stored path is not compared with anything
  EXPECT_TRUE(getAutoStart(*registry_));
  auto key = registry_->createKey(kRunKey, KeyAccess::Set);
  // The dword replaces the string under the same name, and getAutoStart turns the resulting type
  // error into false.
  ASSERT_TRUE((*key)->setDword(kAutostartValueName, 1));
  EXPECT_FALSE(getAutoStart(*registry_));
}

TEST_F(AutostartTest, RegistryFailuresAreReported) {
  auto failures = std::make_shared<testing::Failures>();
  // The wrapper sits on top of registry_, so setRunValue and runValue still work while calls
  // through failing are refused.
  testing::FailingRegistry failing(registry_, failures);
  failures->openKeys = true;
  EXPECT_EQ(setAutoStart(failing, true, "C:\\V.exe").error().message(), "open Windows Run key: Access is denied.");
  EXPECT_EQ(setAutoStart(failing, false, "").error().message(), "open Windows Run key: Access is denied.");
  EXPECT_FALSE(getAutoStart(failing));

  failures->openKeys = false;
  setRunValue("\"C:\\V.exe\"");
  // With failures tied to the value name, the key opens and the later step fails; that error comes
  // back without the Run key prefix, and the old value survives.
  failures->deleteValues.insert(std::string(kAutostartValueName));
  failures->setValues.insert(std::string(kAutostartValueName));
  EXPECT_EQ(setAutoStart(failing, false, "").error().message(), "Access is denied.");
  EXPECT_EQ(setAutoStart(failing, true, "C:\\New.exe").error().message(), "Access is denied.");
  EXPECT_EQ(runValue().value(), "\"C:\\V.exe\"");
}

}  // namespace
}  // namespace velmora::core::sys
