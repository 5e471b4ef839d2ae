/*
 * Checks serveStaticFile against a small tree built on disk before a test runs: a ui directory to
 * serve, a secret file beside it, and two links inside ui that lead out. One test covers paths
 * that stay inside ui; the other runs a table of paths that must give an error status and no file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/velmora-core/static_files.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velmora-static-" + std::to_string(::getpid()));
    // The name depends on the process id alone, so a tree left by an earlier process with the same
    // id goes first; creating the links would fail if they already existed.
    fs::remove_all(base_);
    fs::create_directories(base_ / "ui" / "assets");
    write(base_ / "ui" / "index.html", "<html>");
    write(base_ / "ui" / "assets" / "app.js", "js");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", base_ / "ui" / "leak.txt");
    fs::create_directory_symlink(base_, base_ / "ui" / "up");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

  fs::path base_;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndex) {
  auto r = serveStaticFile(base_ / "ui", "assets/app.js");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(r.fileSize, 2u);
  auto index = serveStaticFile(base_ / "ui", "");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.file->filename(), "index.html");
  EXPECT_EQ(serveStaticFile(base_ / "ui", "assets%2Fapp.js").status, 200);
  auto dir = serveStaticFile(base_ / "ui", "assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers.back(), (std::pair<std::string, std::string>{"Location", "assets/"}));
  EXPECT_EQ(serveStaticFile(base_ / "ui", "assets/").status, 404);  // no index there, and no listing
}

TEST_F(StaticFilesTest, NothingOutsideTheDirectory) {
  // Malformed or climbing paths expect 400, while well-formed ones that leave ui through a link
  // expect the same 404 as a missing name.
  const std::pair<const char*, int> cases[] = {
      {"../secret.txt", 400},
      {"assets/../../secret.txt", 400},
      {"%2e%2e/secret.txt", 400},
      {"%2E%2E%2Fsecret.txt", 400},
      {"..%5csecret.txt", 400},
      {"a%00b", 400},
      {"%zz", 400},
      {"%4", 400},
      {"leak.txt", 404},
      {"up/secret.txt", 404},
      {"missing.html", 404},
      {"C:/Windows/win.ini", 400},
  };
  for (const auto& [path, status] : cases) {
    auto r = serveStaticFile(base_ / "ui", path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_FALSE(r.file.has_value()) << path;
  }
}

}  // namespace
}  // namespace velmora::core
