/*
 * Tests RollingLogWriter, which appends to core.log and, when a write would push the file past its
 * cap, moves it to core.log.1 and starts a new one. The usual sequence is open, some writes,
 * Close, then a look at both files. Caps of a few bytes make the rolls easy to predict. Write
 * reports the full length even for text it drops, so lost output does not show in its result.
 */
#include "cmd/velmora-core/sys/rolling_log.h"

#include <gtest/gtest.h>

#include <sstream>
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

// 2 * 1024 * 1024 bytes.
constexpr std::int64_t kCap = 2'097'152;

class RollingLogTest : public ::testing::Test {
 protected:
  // The home directory does not exist at first, so open has to create it unless a test did.
  std::filesystem::path logPath() const { return tmp_.path() / "home" / "core.log"; }
  std::filesystem::path previousPath() const { return tmp_.path() / "home" / "core.log.1"; }

  // A log that already holds `size` bytes, as after an earlier run.
  void prefill(std::size_t size) {
    std::filesystem::create_directories(logPath().parent_path());
    writeAll(logPath(), std::string(size, 'o'));
  }

  TempDir tmp_;
};

TEST_F(RollingLogTest, RotationBoundaryIsStrictlyGreaterThanTheCap) {
  struct Case {
    std::size_t lineSize;
    bool rotates;
  };
  // The file starts at 2,097,100 bytes. Adding 52 gives exactly the cap of 2,097,152 and stays; 53
  // goes one byte over and rolls, as does 100.
  for (const Case& c : {Case{100, true}, Case{52, false}, Case{53, true}}) {
    SCOPED_TRACE(c.lineSize);
    // Clears what an earlier case rolled away, so that the existence check below speaks for this
    // case alone.
    std::filesystem::remove(previousPath());
    prefill(2'097'100);
    RollingLogWriter writer(logPath(), kCap);
    ASSERT_TRUE(writer.open());
    // Opening counts the bytes already in the file, so the cap holds across restarts and not just
    // for one run's output.
    ASSERT_EQ(writer.writtenForTest(), 2'097'100);

    const std::string line(c.lineSize - 1, 'n');
    const std::string withNewline = line + "\n";
    EXPECT_EQ(writer.Write(withNewline), c.lineSize);
    writer.Close();

    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(previousPath()), 2'097'100u);
      EXPECT_EQ(readAll(logPath()), withNewline);
      // The count restarts with the new file and covers just the line that caused the roll.
      EXPECT_EQ(writer.writtenForTest(), static_cast<std::int64_t>(c.lineSize));
    } else {
      EXPECT_FALSE(std::filesystem::exists(previousPath()));
      EXPECT_EQ(std::filesystem::file_size(logPath()), 2'097'152u);
      EXPECT_EQ(writer.writtenForTest(), kCap);
    }
  }
}

TEST_F(RollingLogTest, RotationReplacesThePreviousGeneration) {
  RollingLogWriter writer(logPath(), 10);
  ASSERT_TRUE(writer.open());
  // Written after open, which has created the directory by then.
  writeAll(previousPath(), "ancient\n");
  writer.Write(std::string_view("first-\n"));
  // Lines are 7 bytes and 7 + 7 exceeds 10, so this write and the next both roll. "first-"
  // replaces "ancient" and is in turn replaced by "second": one old generation is kept.
  writer.Write(std::string_view("second\n"));
  writer.Write(std::string_view("third-\n"));
  writer.Close();
  EXPECT_EQ(readAll(previousPath()), "second\n");
  EXPECT_EQ(readAll(logPath()), "third-\n");
}

TEST_F(RollingLogTest, OversizedWriteGoesWholeIntoAFreshFile) {
  RollingLogWriter writer(logPath(), 10);
  ASSERT_TRUE(writer.open());
  writer.Write(std::string_view("abc\n"));
  const std::string big(25, 'x');
  // 4 + 25 exceeds 10, so "abc" is rolled away first. The text is then written in one piece
  // although it is larger than the cap by itself.
  EXPECT_EQ(writer.Write(big), big.size());
  writer.Close();
  EXPECT_EQ(readAll(previousPath()), "abc\n");
  EXPECT_EQ(readAll(logPath()), big);
}

TEST_F(RollingLogTest, NoCapMeansNoRotation) {
  for (std::int64_t cap : {0, -1}) {
    std::filesystem::remove(logPath());
    RollingLogWriter writer(logPath(), cap);
    ASSERT_TRUE(writer.open());
    for (int i = 0; i < 100; ++i) writer.Write(std::string_view("0123456789"));
    writer.Close();
    EXPECT_EQ(std::filesystem::file_size(logPath()), 1000u);
    EXPECT_FALSE(std::filesystem::exists(previousPath()));
  }
}

TEST_F(RollingLogTest, UnopenablePathDropsSilently) {
  // A regular file where the directory should be: creation fails even for root.
  writeAll(tmp_.path() / "home", "not a directory");
  RollingLogWriter writer(logPath(), kCap);
  auto r = writer.open();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("core.log"), std::string::npos) << r.error().message();
  // The full length of 8 is reported though nothing was stored, and the counter stays at 0 because
  // dropped bytes are not counted.
  EXPECT_EQ(writer.Write(std::string_view("dropped\n")), 8u);
  writer.write("dropped too\n");
  EXPECT_EQ(writer.writtenForTest(), 0);
  EXPECT_EQ(readAll(tmp_.path() / "home"), "not a directory");
}

// A roll whose reopen fails loses the file only until the next write that can open it,
// and says so once on the report channel.
TEST_F(RollingLogTest, FailedReopenAfterARollIsRetriedAndReportedOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "moving a directory with an open file in it is refused on Windows";
#endif
  std::vector<std::string> reports;
  RollingLogWriter writer(logPath(), 10, [&](std::string_view text) { reports.emplace_back(text); });
  ASSERT_TRUE(writer.open());
  writer.write("first-\n");
  // The directory goes away and a file takes its name: nothing can be created there.
  const auto home = logPath().parent_path();
  const auto moved = tmp_.path() / "moved";
  // The writer still has the log open, so its file moves along with the directory while its path
  // now leads nowhere.
  std::filesystem::rename(home, moved);
  writeAll(home, "in the way");
  EXPECT_EQ(writer.Write(std::string_view("second\n")), 7u);  // rolls; the reopen fails
  EXPECT_EQ(writer.Write(std::string_view("third-\n")), 7u);  // retried, fails again
  // Two failed attempts make one report; repeating it on every write would flood the channel for
  // as long as the fault lasts.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("log file cannot be reopened"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("core.log"), std::string::npos) << reports[0];

  std::filesystem::remove(home);
  std::filesystem::rename(moved, home);
  // The path works again, so this write opens the file and is kept, while "second" and "third-"
  // are lost. The next one needs 7 + 7 bytes, more than 10, and rolls "fourth" into core.log.1.
  writer.write("fourth\n");
  writer.write("fifth-\n");
  writer.Close();
  EXPECT_EQ(readAll(previousPath()), "fourth\n");
  EXPECT_EQ(readAll(logPath()), "fifth-\n");
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RollingLogTest, CloseDropsLaterWrites) {
  RollingLogWriter writer(logPath(), kCap);
  ASSERT_TRUE(writer.open());
  writer.write("kept\n");
  writer.Close();
  // A closed writer must not reopen the file on the next write, unlike one whose reopen failed.
  EXPECT_EQ(writer.Write(std::string_view("dropped\n")), 8u);
  writer.Close();
  EXPECT_EQ(readAll(logPath()), "kept\n");
}

TEST_F(RollingLogTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // 1200 lines of 50 bytes make 60,000 bytes. A file holds 81 of them, 4050 bytes, so the threads
  // meet many rolls and only the last two files remain to be checked.
  constexpr std::int64_t kSmallCap = 4096;
  RollingLogWriter writer(logPath(), kSmallCap);
  ASSERT_TRUE(writer.open());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      const std::string line = "thread=" + std::to_string(t) + " " + std::string(40, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) writer.write(line);
    });
  }
  for (auto& th : threads) th.join();
  writer.Close();
  for (const auto& file : {logPath(), previousPath()}) {
    const std::string text = readAll(file);
    EXPECT_LE(text.size(), static_cast<std::size_t>(kSmallCap));
    std::istringstream in(text);
    std::string line;
    for (int guard = 0; guard < 1000 && std::getline(in, line); ++guard) {
      // The prefix takes 9 characters ("thread=", one digit, a space) and the fill 40; getline
      // drops the newline. The fill begins at index 9 and must be one repeated letter, so text
      // mixed in from another thread would show.
      ASSERT_EQ(line.size(), 49u) << line;
      EXPECT_EQ(line.substr(9), std::string(40, line[9]));
    }
  }
}

#ifndef _WIN32
TEST_F(RollingLogTest, CreatesOwnerOnlyDirectoryAndFile) {
  RollingLogWriter writer(tmp_.path() / "a" / "b" / "core.log", kCap);
  ASSERT_TRUE(writer.open());
  writer.Close();
  struct stat st {};
  // Both missing levels are created by open, and the outer one has to be as private as the one
  // holding the log.
  for (const auto& dir : {tmp_.path() / "a", tmp_.path() / "a" / "b"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat((tmp_.path() / "a" / "b" / "core.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

}  // namespace
}  // namespace velmora::core::sys
