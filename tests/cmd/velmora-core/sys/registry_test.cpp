/*
 * Tests fileRegistry, which stores registry keys as files in one directory. The fixture's
 * registry() builds a new object on every call, so what one object writes and another reads has to
 * travel through the files. Most tests create kKey, change values through a RegistryKey and read
 * them back; the corruption test edits the key's file by hand. The last two, built outside
 * Windows, check file modes and the directory override.
 */
#include "cmd/velmora-core/sys/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmora::core::sys {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

constexpr std::string_view kKey = "Software\\Velmora\\Test Key";

class FileRegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path storeDir() const { return tmp_.path() / "hive"; }
  std::shared_ptr<Registry> registry() const { return fileRegistry(storeDir()); }
  // Also reopens kKey when it exists, so tests use it to look at earlier writes. The streamed
  // message is evaluated only on failure, which keeps key.error() from being called on a good
  // result.
  std::unique_ptr<RegistryKey> create(KeyAccess access = KeyAccess::QueryAndSet) const {
    auto key = registry()->createKey(kKey, access);
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key ? std::move(*key) : nullptr;
  }
  // One key means one file, even for a three-level path, so the parents get none of their own. An
  // extra entry, such as a leftover temporary file, fails the count.
  std::filesystem::path onlyKeyFile() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(storeDir())) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::filesystem::path{} : files.front();
  }

  TempDir tmp_;
};

TEST_F(FileRegistryTest, ValuesPersistAcrossInstancesWithTheirTypes) {
  {
    // The block ends this key's lifetime before the store is opened again. The dword is the
    // largest 32-bit value, which a signed conversion on the way would spoil.
    auto key = create();
    ASSERT_TRUE(key->setDword("ProxyEnable", 4294967295u));
    ASSERT_TRUE(key->setString("ProxyServer", "127.0.0.1:7890"));
    // Data that needs escaping in the file must come back byte for byte.
    ASSERT_TRUE(key->setString("Odd\tName", "line1\nline2\\\r\x01 \xe4\xb8\xad\xe6\x96\x87"));
    ASSERT_TRUE(key->setString("Empty", ""));
  }
  auto again = fileRegistry(storeDir())->openKey(kKey, KeyAccess::Query);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->getDword("ProxyEnable").value(), 4294967295u);
  EXPECT_EQ((*again)->getString("ProxyServer").value(), "127.0.0.1:7890");
  EXPECT_EQ((*again)->getString("Odd\tName").value(), "line1\nline2\\\r\x01 \xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ((*again)->getString("Empty").value(), "");
  // Key and value names ignore letter case, as in the hive.
  auto upper = fileRegistry(storeDir())->openKey("SOFTWARE\\velmora\\test key", KeyAccess::Query);
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)->getDword("proxyenable").value(), 4294967295u);
}

TEST_F(FileRegistryTest, TypesAreCheckedAndOverwriteReplacesType) {
  auto key = create();
  // The text "1" would parse as a number, yet reading it as a dword is refused: types are
  // compared, not converted. The error must differ from not-found so that a caller can tell a
  // wrong type from an absent value.
  ASSERT_TRUE(key->setString("Value", "1"));
  auto asDword = key->getDword("Value");
  ASSERT_FALSE(asDword);
  EXPECT_FALSE(isNotFound(asDword.error()));
  EXPECT_EQ(asDword.error().message(), "unexpected registry value type");

  ASSERT_TRUE(key->setDword("Value", 7));
  EXPECT_EQ(key->getDword("Value").value(), 7u);
  // Writing the dword replaced the string; a name holds one value of one type.
  EXPECT_FALSE(key->getString("Value"));
}

TEST_F(FileRegistryTest, MissingValuesAndKeysAreNotFound) {
  auto key = create();
  auto d = key->getDword("Nope");
  auto s = key->getString("Nope");
  auto del = key->deleteValue("Nope");
  ASSERT_FALSE(d);
  ASSERT_FALSE(s);
  ASSERT_FALSE(del);
  EXPECT_TRUE(isNotFound(d.error()));
  EXPECT_TRUE(isNotFound(s.error()));
  EXPECT_TRUE(isNotFound(del.error()));
  // Adding context with wrap must keep the not-found mark, which callers test after errors have
  // passed through several layers.
  EXPECT_TRUE(isNotFound(wrap("context", del.error())));
  EXPECT_FALSE(isNotFound(Error("unexpected registry value type")));

  auto missing = registry()->openKey("Software\\Other", KeyAccess::Query);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  // A parent exists once a key below it does.
  EXPECT_TRUE(registry()->openKey("Software\\Velmora", KeyAccess::Query));

  ASSERT_TRUE(key->setDword("Gone", 1));
  // Deletion ignores letter case too: GONE removes Gone.
  ASSERT_TRUE(key->deleteValue("GONE"));
  EXPECT_TRUE(isNotFound(key->getDword("Gone").error()));
}

TEST_F(FileRegistryTest, AccessRightsAreEnforced) {
  ASSERT_TRUE(create()->setDword("V", 1));
  // Rights belong to the opened key object, not to the stored key, so two objects on the same key
  // can differ.
  auto queryOnly = registry()->openKey(kKey, KeyAccess::Query);
  auto setOnly = registry()->openKey(kKey, KeyAccess::Set);
  ASSERT_TRUE(queryOnly && setOnly);
  EXPECT_EQ((*queryOnly)->setDword("V", 2).error().message(), "Access is denied.");
  EXPECT_EQ((*queryOnly)->deleteValue("V").error().message(), "Access is denied.");
  EXPECT_EQ((*setOnly)->getDword("V").error().message(), "Access is denied.");
  EXPECT_TRUE((*setOnly)->setDword("V", 3));
  // queryOnly was opened while V was 1 and still sees 3, so a read must not rely on a copy made at
  // opening.
  EXPECT_EQ((*queryOnly)->getDword("V").value(), 3u);
}

TEST_F(FileRegistryTest, InvalidKeyPathsAreRefused) {
  // The first four contain an empty component: the whole path, the start, the end or the middle.
  // The last is a single component of 300 characters, which is too long.
  const std::vector<std::string> paths = {"", "\\Software", "Software\\", "Software\\\\X", std::string(300, 'a')};
  for (const std::string& path : paths) {
    auto key = registry()->createKey(path, KeyAccess::Set);
    EXPECT_FALSE(key) << path;
  }
  // The directory itself may exist after the refusals, but no key file may be in it.
  EXPECT_FALSE(std::filesystem::exists(storeDir()) && !std::filesystem::is_empty(storeDir()));
}

TEST_F(FileRegistryTest, CorruptKeyFileIsReportedAndKeptIntact) {
  ASSERT_TRUE(create()->setDword("V", 1));
  const auto file = onlyKeyFile();
  const std::string good = readAll(file);
  // Splits off the first two lines with their newlines. For "H\nK\n", the first newline is at 1,
  // so header is "H\n"; the next is at 3, so keyLine has 3 + 1 - 2 = 2 characters, "K\n".
  const std::string header = good.substr(0, good.find('\n') + 1);
  const std::string keyLine = good.substr(header.size(), good.find('\n', header.size()) + 1 - header.size());

  // Entries built on the genuine first two lines can be rejected only for the value line that
  // follows. 4294967296 is one more than a dword holds, and V and v collide because names ignore
  // case.
  const std::vector<std::string> corruptions = {
      "garbage\n",
      header,                                       // no key line
      header + keyLine + "dword\tV\t4294967296\n",  // number out of range
      header + keyLine + "dword\tV\t12x\n",         // trailing junk
      header + keyLine + "qword\tV\t1\n",           // unknown type
      header + keyLine + "sz\tV\tbad\\q\n",         // unknown escape
      header + keyLine + "sz\tV\tbad\\x4\n",        // short hex escape
      header + keyLine + "sz\tV\tno newline",       // truncated
      header + keyLine + "sz\tV\ta\nsz\tv\tb\n",    // duplicate name
      header + keyLine + "sz\tV\n",                 // missing field
  };
  for (const std::string& bytes : corruptions) {
    SCOPED_TRACE(bytes);
    writeAll(file, bytes);
    auto key = registry()->openKey(kKey, KeyAccess::QueryAndSet);
    // Opening a damaged key still works and the damage shows on the first read or write, whereas
    // createKey below refuses at once.
    ASSERT_TRUE(key);
    auto read = (*key)->getDword("V");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("corrupt"), std::string::npos) << read.error().message();
    // Reported as not-found, damage would look like an unset value, and a caller might go on with
    // defaults.
    EXPECT_FALSE(isNotFound(read.error()));
    EXPECT_FALSE((*key)->setDword("W", 2));
    EXPECT_FALSE(registry()->createKey(kKey, KeyAccess::Set));
    // Neither the refused write nor createKey may replace the damaged file.
    EXPECT_EQ(readAll(file), bytes);
  }
}

TEST_F(FileRegistryTest, ConcurrentWritersLoseNoUpdates) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // The threads write different names into the same key file. A write that did not hold others off
  // while it read and replaced the file would drop their values.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread uses its own registry object on the shared directory.
      auto key = fileRegistry(storeDir())->createKey(kKey, KeyAccess::QueryAndSet);
      ASSERT_TRUE(key);
      for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE((*key)->setDword("T" + std::to_string(t), static_cast<std::uint32_t>(i)));
    });
  }
  for (auto& th : threads) th.join();
  auto key = create();
  // Rounds run from 0 to 24, so each thread's last value is kRounds - 1 = 24.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(key->getDword("T" + std::to_string(t)).value(), kRounds - 1u);
  onlyKeyFile();  // no temporary files left behind
}

#ifndef _WIN32
TEST_F(FileRegistryTest, StoreIsOwnerOnly) {
  ASSERT_TRUE(create()->setString("S", "x"));
  struct stat st {};
  ASSERT_EQ(::stat(storeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(onlyKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileRegistryTest, CurrentUserRegistryHonoursOverrideDirectory) {
  const char* old = std::getenv("VELMORA_REGISTRY_DIR");
  // Copied before setenv, which may invalidate the pointer; afterwards old is only compared with
  // null.
  const std::string saved = old ? old : "";
  ::setenv("VELMORA_REGISTRY_DIR", storeDir().c_str(), 1);
  auto key = currentUserRegistry()->createKey(kKey, KeyAccess::Set);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->setDword("FromCurrentUser", 5));
  if (old) {
    ::setenv("VELMORA_REGISTRY_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("VELMORA_REGISTRY_DIR");
  }
  // Read through the fixture's own path with the variable already restored, which shows that the
  // override led to this directory.
  EXPECT_EQ(create()->getDword("FromCurrentUser").value(), 5u);
}
#endif

}  // namespace
}  // namespace velmora::core::sys
