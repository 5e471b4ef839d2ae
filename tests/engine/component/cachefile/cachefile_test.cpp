// The cache file and the persistent fake-IP store: relations and positions survive a
// close and reopen; a saved position from another range starts the pool afresh.
#include "engine/component/cachefile/cachefile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/engine/dns/support.h"

namespace velmora::engine::cachefile {
namespace {

using dns::test::TempDir;

// Builds a new pool on the file's store, so what a later pool knows of earlier names comes from
// the file and not from memory; v6 selects the store of the other family.
std::shared_ptr<fakeip::Pool> persistentPool(const std::shared_ptr<CacheFile>& file, const char* range,
                                             bool v6 = false) {
  fakeip::PoolOptions options;
  options.ipNet = *fakeip::Network::Parse(range);
  options.persistent = file->FakeIPStore(v6);
  auto pool = fakeip::Pool::New(options);
  EXPECT_TRUE(pool) << pool.error().message();
  return *pool;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(CacheFileTest, FileIsOwnerOnlyAndKeysRoundTrip) {
  TempDir dir;
  auto file = CacheFile::Open(dir.path() / kFileName);
  ASSERT_TRUE(file) << file.error().message();
  // The embedded zero byte shows that values are stored by length; read as a C string it would
  // come back as one byte.
  ASSERT_TRUE((*file)->Put("b", "k", std::string("v\0w", 3)));
  auto got = (*file)->Get("b", "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::string("v\0w", 3));
  // The outer dereference takes the result of the read, the inner value says whether the key
  // exists. A missing key and a missing bucket are both successful reads with no value.
  EXPECT_FALSE(*(*file)->Get("b", "absent"));
  EXPECT_FALSE(*(*file)->Get("other", "k"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kFileName).c_str(), &st), 0);
  // Masking with 0777 drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto bad = CacheFile::Open(dir.path() / "missing-dir" / kFileName);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cache file open"), std::string::npos);
}

TEST(CacheFileTest, PoolRelationsAndPositionSurviveReopen) {
  TempDir dir;
  {
    auto file = *CacheFile::Open(dir.path() / kFileName);
    auto pool = persistentPool(file, "198.18.0.1/16");
    EXPECT_EQ(pool->Lookup("a.test"), ip("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("b.test"), ip("198.18.0.5"));
    pool->StoreState();
    auto six = persistentPool(file, "fc00::/64", true);
    EXPECT_EQ(six->Lookup("a.test"), ip("fc00::4"));
    six->StoreState();
  }
  auto file = *CacheFile::Open(dir.path() / kFileName);
  auto pool = persistentPool(file, "198.18.0.1/16");
  // Asked before any Lookup on the new pool, so the name can only have come from the file.
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "b.test");
  EXPECT_EQ(pool->Lookup("a.test"), ip("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("c.test"), ip("198.18.0.6"));  // continues after the saved position
  auto six = persistentPool(file, "fc00::/64", true);
  EXPECT_EQ(six->LookBack(ip("fc00::4")), "a.test");
  EXPECT_FALSE(pool->LookBack(ip("198.18.0.7")));
}

TEST(CacheFileTest, ReuseReplacesTheOldRelationInTheFile) {
  TempDir dir;
  auto file = *CacheFile::Open(dir.path() / kFileName);
  // Four usable addresses: .4 .. .6 then wrap (the last one is never handed out).
  auto pool = persistentPool(file, "10.0.0.0/29");
  // The three names take .4, .5 and .6. Next "d" wraps to .4 and displaces "a", and when "a"
  // returns it takes .5, which had belonged to "b".
  for (const char* name : {"a", "b", "c"}) pool->Lookup(name);
  EXPECT_EQ(pool->Lookup("d"), ip("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(ip("10.0.0.4")), "d");
  EXPECT_EQ(pool->Lookup("a"), ip("10.0.0.5"));  // "a" lost its address and gets a new one
  EXPECT_TRUE(pool->Cycled());
}

TEST(CacheFileTest, PositionFromAnotherRangeFlushesThePool) {
  TempDir dir;
  {
    auto file = *CacheFile::Open(dir.path() / kFileName);
    auto pool = persistentPool(file, "198.18.0.1/16");
    pool->Lookup("a.test");
    pool->StoreState();
  }
  auto file = *CacheFile::Open(dir.path() / kFileName);
  auto pool = persistentPool(file, "10.10.0.0/16");
  EXPECT_FALSE(pool->LookBack(ip("198.18.0.4")));
  EXPECT_EQ(pool->Lookup("a.test"), ip("10.10.0.4"));
}

TEST(CacheFileTest, FlushEmptiesTheBucket) {
  TempDir dir;
  auto file = *CacheFile::Open(dir.path() / kFileName);
  auto pool = persistentPool(file, "198.18.0.1/16");
  pool->Lookup("a.test");
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_FALSE(pool->Exist(ip("198.18.0.4")));
  // The flush also resets the position: the next name gets the first address again, not .5.
  EXPECT_EQ(pool->Lookup("b.test"), ip("198.18.0.4"));
}

}  // namespace
}  // namespace velmora::engine::cachefile
