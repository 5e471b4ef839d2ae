// The real velmora-core binary over real loopback sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/integration/daemon/echo_server.h"
#include "tests/integration/daemon/harness.h"
#include "velmora/settings.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Starts the real binary, reads the JSON banner it prints first and then checks it from outside:
// over HTTP, by signals, through its exit status and in the files it leaves. The fixture's start()
// gives every daemon its own home and returns the port and token that later calls need, while
// tests of refused starts build a Process directly, since no banner comes. Log checks mostly wait
// for the process to end first, so that the file is complete. The relay tests add a local HTTPS
// server and certificates shared by their whole suite.
const std::string kBinary = VELMORA_CORE_BIN;

// Owns the process through a unique_ptr, so it can be moved out of start() but not copied. A port
// of 0 means that no banner was read.
struct Daemon {
  std::unique_ptr<Process> process;
  ordered_json banner;
  int port = 0;
  std::string token;
  fs::path home;

  std::vector<std::pair<std::string, std::string>> auth() const { return {{"X-Velmora-Token", token}}; }
  // Sends the token on each call; tests of missing or wrong tokens use httpRequest or
  // HttpConnection directly. An empty optional means that no answer came.
  std::optional<HttpAnswer> call(const std::string& method, const std::string& path,
                                 const std::string& body = "") const {
    return httpRequest(port, method, path, auth(), body);
  }
  std::string log() const { return readFile(home / "core.log"); }
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VELMORA_REGISTRY_DIR", (tmp_.path() / "registry").string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
  }

  // Starts the daemon and reads its banner; extra environment entries override env().
  Daemon start(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    Daemon d;
    // The counter gives home1, home2 and so on, so two daemons in one test never share a log or
    // settings.
    d.home = tmp_.path() / ("home" + std::to_string(++started_));
    std::vector<std::string> all{"--home", d.home.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto e = env();
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    d.process = std::make_unique<Process>(kBinary, all, e);
    auto line = d.process->readLine(10s);
    // The failure is recorded but the test goes on with port 0, which is why several callers
    // assert the port before using it.
    if (!line) {
      ADD_FAILURE() << "no banner; stderr: " << d.process->readAllErr(1s);
      return d;
    }
    // An ordered_json keeps the members as printed; a plain json would sort the keys, and the
    // banner's order could not be checked.
    d.banner = ordered_json::parse(*line);
    d.port = d.banner["port"];
    d.token = d.banner["token"];
    return d;
  }

  TempDir tmp_;
  int started_ = 0;
};

TEST_F(DaemonProcessTest, BannerIsTheFirstLineWithItsMembersInOrder) {
  // A token of blanks counts as none given, so the daemon has to make up its own, which the next
  // checks measure.
  Daemon d = start({"-token", "   "});
  std::vector<std::string> keys;
  for (auto it = d.banner.begin(); it != d.banner.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "port", "token", "pid", "platform", "arch", "version", "isAdmin",
                                            "autostartEnabled"}));
  EXPECT_EQ(d.banner["ready"], true);
  EXPECT_GT(d.port, 0);
  // 48 lower-case hexadecimal digits, which stand for 24 bytes.
  EXPECT_EQ(d.token.size(), 48u);
  EXPECT_TRUE(std::all_of(d.token.begin(), d.token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << d.token;
  EXPECT_EQ(d.banner["pid"], d.process->pid());
  EXPECT_EQ(d.banner["platform"], "linux");
  EXPECT_EQ(d.banner["version"], "2.0.1");
  EXPECT_EQ(d.banner["isAdmin"], ::geteuid() == 0);
  EXPECT_EQ(d.banner["autostartEnabled"], false);

  auto health = d.call("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body)["pid"], d.process->pid());
  // Nothing follows the banner on standard output.
  d.call("POST", "/shutdown");
  ASSERT_EQ(d.process->wait(5s), 0);
  // Read only after the exit, when standard output is complete and a late line could not be
  // missed.
  EXPECT_EQ(d.process->readAllOut(1s), "");

  struct stat st {};
  ASSERT_EQ(::stat(d.home.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

// Homes: an existing one is tightened when the daemon starts; without a user directory the
// fallback in the shared temporary directory is per user and refused when planted by
// someone else; a planted log symlink is not followed.
TEST_F(DaemonProcessTest, HomesAreTheUsersOwn) {
  // Passes its own environment instead of env(), whose XDG_CONFIG_HOME would interfere with the
  // search for a home that this test is about.
  auto run = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> e) {
    e.emplace_back("VELMORA_REGISTRY_DIR", (tmp_.path() / "registry").string());
    return std::make_unique<Process>(kBinary, args, e);
  };
  auto stop = [](Process& p) {
    // The trailing void() turns the failure expression into a void result, so the lambda can leave
    // early in a single statement.
    if (!p.readLine(10s)) return ADD_FAILURE() << "no banner: " << p.readAllErr(1s), void();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
  };

  const fs::path given = tmp_.path() / "given";
  fs::create_directories(given);
  // Set explicitly, since the umask shapes what create_directories makes. The daemon must then
  // narrow 0755 to 0700 on a directory it did not create.
  fs::permissions(given, fs::perms(0755));
  stop(*run({"--home", given.string()}, {}));
  EXPECT_EQ(fs::status(given).permissions() & fs::perms::all, fs::perms(0700));

  const fs::path shared = tmp_.path() / "tmp";
  fs::create_directories(shared);
  // World-writable with the sticky bit, the usual mode of a shared temporary directory.
  fs::permissions(shared, fs::perms(01777));
  const std::vector<std::pair<std::string, std::string>> noUserDirs = {
      {"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"TMPDIR", shared.string()}};
  // The user id in the name keeps users of one temporary directory apart.
  const fs::path fallback = shared / ("velmora-core-" + std::to_string(::geteuid()));
  stop(*run({}, noUserDirs));
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::exists(fallback / "core.log"));

  // A log symlink planted in the home points elsewhere: the daemon writes no log through it.
  const fs::path elsewhere = tmp_.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "";
  fs::remove(fallback / "core.log");
  fs::create_symlink(elsewhere, fallback / "core.log");
  stop(*run({}, noUserDirs));
  // The target started empty, so even one log line written through the link would show as a size
  // above 0.
  EXPECT_EQ(fs::file_size(elsewhere), 0u) << "the daemon followed a planted log symlink";

  // Giving a directory to another uid needs root. The checks above have already run by now, though
  // the test is reported as skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's directory needs root";
  fs::remove_all(fallback);
  fs::create_directories(fallback);
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  auto refused = run({}, noUserDirs);
  EXPECT_EQ(refused->wait(10s), 1);
  EXPECT_NE(
      refused->readAllErr(2s).find("velmora-core refused home directory " + fallback.string() + ": owned by uid 65534"),
      std::string::npos);
  // Nothing was written before the owner was checked.
  EXPECT_TRUE(fs::is_empty(fallback));
  fs::remove_all(fallback);
  fs::create_symlink(tmp_.path() / "given", fallback);
  // lchown changes the link and not its target. The target is the user's own directory with mode
  // 0700, so only the owner of the link can cause the refusal.
  ASSERT_EQ(::lchown(fallback.c_str(), 65534, 65534), 0);
  EXPECT_EQ(run({}, noUserDirs)->wait(10s), 1) << "a symlink planted by another user was followed";
}

// Started at the usual soft limit of 1,024 descriptors, the daemon works up to the hard one.
TEST_F(DaemonProcessTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // With a hard limit of 1,024 or less there is no room to raise the soft one, and the last check
  // could not hold.
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is 1,024 here";
  rlimit lowered = mine;
  lowered.rlim_cur = 1024;
  // This lowers the limit of the test process itself, because a child takes its limits from its
  // parent. The old value goes back right after the start, so later tests are not affected.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Daemon d = start();  // inherits the lowered limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GT(d.port, 0);
  std::ifstream limits("/proc/" + std::to_string(d.process->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  // After the label the line holds the soft limit, the hard limit and the unit, separated by
  // blanks, so two reads give the pair to compare.
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "1024") << line;
}

TEST_F(DaemonProcessTest, GivenTokenAndAcceptedListenAddresses) {
  for (const char* listen : {"LocalHost:0", "[::1]:0", "127.5.5.5:0"}) {
    Daemon d = start({"-listen", listen, "--token=secret-token"});
    ASSERT_GT(d.port, 0) << listen;
    EXPECT_EQ(d.token, "secret-token");
    d.process->signal(SIGTERM);
    EXPECT_EQ(d.process->wait(5s), 0) << listen;
  }
}

TEST_F(DaemonProcessTest, VersionPrintsOneLineAndTouchesNothing) {
  const fs::path home = tmp_.path() / "never";
  // The listen address is not a loopback one and would end a normal start with status 1; success
  // here shows that the version flag is handled before the address and the home are looked at.
  Process p(kBinary, {"-version", "-home", home.string(), "-listen", "0.0.0.0:1"}, env());
  EXPECT_EQ(p.wait(5s), 0);
  EXPECT_EQ(p.readAllOut(1s), "velmora-core 2.0.1 (linux/amd64)\n");
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(DaemonProcessTest, CommandLineProblemsExitWithStatusTwo) {
  // One example each of an unknown flag, a value that is not a number and a flag without its
  // value.
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-parent-pid", "x"}, {"--listen"}}) {
    Process p(kBinary, args, env());
    EXPECT_EQ(p.wait(5s), 2);
    const std::string err = p.readAllErr(1s);
    EXPECT_NE(err.find("Usage of"), std::string::npos) << err;
    EXPECT_EQ(p.readAllOut(1s), "");
  }
  Process help(kBinary, {"-help"}, env());
  // Help that was asked for goes to standard output with status 0, while the same kind of text
  // after a mistake goes to standard error with status 2.
  EXPECT_EQ(help.wait(5s), 0);
  EXPECT_NE(help.readAllOut(1s).find("-parent-pid"), std::string::npos);
}

TEST_F(DaemonProcessTest, RefusedAndFailedListenAddressesExitWithStatusOne) {
  // Wildcard addresses, an empty host, a foreign name, an address that is not loopback and an
  // entry without a port all end in the same message, which repeats the argument as given.
  for (const char* listen : {"0.0.0.0:0", ":0", "example.com:0", "192.0.2.1:0", "[::]:0", "127.0.0.1"}) {
    Process p(kBinary, {"-home", (tmp_.path() / "h").string(), "-listen", listen}, env());
    EXPECT_EQ(p.wait(5s), 1) << listen;
    EXPECT_EQ(p.readAllErr(1s), std::string("velmora-core refused non-loopback listen address: ") + listen + "\n");
    EXPECT_EQ(p.readAllOut(1s), "");
  }
  Daemon first = start();
  // The address is permitted but the first daemon holds its port, so this must give the other
  // message, the one for a failed listen.
  Process taken(kBinary, {"-home", (tmp_.path() / "h").string(), "-listen", "127.0.0.1:" + std::to_string(first.port)},
                env());
  EXPECT_EQ(taken.wait(5s), 1);
  EXPECT_TRUE(taken.readAllErr(1s).starts_with("velmora-core listen failed: "));
  EXPECT_EQ(taken.readAllOut(1s), "");
}

TEST_F(DaemonProcessTest, CommonRulesOverOneKeepAliveConnection) {
  Daemon d = start();
  // Every request below uses this one connection, so each error answer must leave it usable for
  // the next.
  HttpConnection c(d.port);
  auto unauthorized = c.request("GET", "/start");
  ASSERT_TRUE(unauthorized);
  // The token is checked before the method: this GET is 401 without a token and 405 with one.
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_EQ(unauthorized->body, "{\"ok\":false,\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(unauthorized->headers["content-type"], "application/json; charset=utf-8");

  auto notAllowed = c.request("GET", "/start", d.auth());
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  EXPECT_EQ(notAllowed->body, "{\"ok\":false,\"error\":\"method not allowed\"}\n");

  auto invalid = c.request("POST", "/mode", d.auth(), "{nope");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  EXPECT_TRUE(json::parse(invalid->body)["error"].get<std::string>().starts_with("invalid json: "));

  auto missing = c.request("GET", "/nowhere", d.auth());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto health = c.request("GET", "/health");
  ASSERT_TRUE(health);
  // Needs no token, and after the errors above it must still show an engine that is stopped, with
  // no port.
  EXPECT_EQ(json::parse(health->body)["running"], false);
  EXPECT_EQ(json::parse(health->body)["mixedPort"], 0);

  // A document the engine cannot decode leaves it stopped.
  auto startAnswer = c.request("POST", "/start", d.auth(), R"({"configYaml":"proxies: {not: [a list"})");
  ASSERT_TRUE(startAnswer);
  // The request itself is valid JSON and the fault lies in the document inside it, hence 500 and
  // not the 400 of the malformed body above.
  EXPECT_EQ(startAnswer->status, 500);
  EXPECT_TRUE(json::parse(startAnswer->body)["error"].get<std::string>().starts_with("unmarshal config: "));
  auto sysproxy = c.request("POST", "/sysproxy", d.auth(), R"({"enable":true})");
  ASSERT_TRUE(sysproxy);
  EXPECT_EQ(sysproxy->status, 400);
  EXPECT_EQ(json::parse(sysproxy->body)["error"], "核心未启动，无法启用系统代理");
  auto proxies = c.request("GET", "/proxies", d.auth());
  ASSERT_TRUE(proxies);
  // Compared as text, so the order of the members and the empty values count as well.
  EXPECT_EQ(proxies->body, R"({"primaryGroup":"","selected":"","selectedNow":"","mode":"rule","nodes":[]})");
}

TEST_F(DaemonProcessTest, PrefsRoundTripByteForByte) {
  Daemon d = start();
  EXPECT_EQ(d.call("GET", "/prefs")->body, "{}");
  // The double blank, the raw UTF-8 bytes and the final newline would not all survive parsing and
  // printing again, so an equal answer shows that the bytes are stored as they came.
  const std::string doc = "{\"vm_lang\":\"zh-CN\",  \"vm_sites\":[{\"n\":\"\xe7\xbd\x91\"}] }\n";
  EXPECT_EQ(d.call("POST", "/prefs", doc)->status, 200);
  auto back = d.call("GET", "/prefs");
  EXPECT_EQ(back->body, doc);
  EXPECT_EQ(back->headers["content-type"], "application/json; charset=utf-8");
  // Valid JSON but not an object. It is refused, and the next read shows that the document saved
  // earlier was not replaced.
  auto array = d.call("POST", "/prefs", "[1,2]");
  EXPECT_EQ(array->status, 400);
  EXPECT_EQ(array->body, "{\"ok\":false,\"error\":\"invalid json\"}\n");
  EXPECT_EQ(d.call("GET", "/prefs")->body, doc);
  EXPECT_EQ(readFile(d.home / "prefs.json"), doc);
}

TEST_F(DaemonProcessTest, StaticUiStaysInsideItsDirectory) {
  const fs::path ui = tmp_.path() / "ui";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<h1>ui</h1>";
  // Lies beside the ui directory, so a single step up from it would reach this file.
  std::ofstream(tmp_.path() / "outside.txt") << "secret";
  // The blanks around the path must be trimmed, or the directory would not be found.
  Daemon d = start({"-ui-dir", " " + ui.string() + " "});
  auto index = httpRequest(d.port, "GET", "/ui/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<h1>ui</h1>");
  EXPECT_EQ(index->headers["content-type"], "text/html; charset=utf-8");
  auto head = httpRequest(d.port, "HEAD", "/ui/index.html");
  ASSERT_TRUE(head);
  // The page is 11 bytes long: 4 for the opening tag, 2 for the text and 5 for the closing tag.
  // HEAD reports that length.
  EXPECT_EQ(head->headers["content-length"], "11");
  // The step up is written plainly, with encoded dots and with an encoded slash, because each form
  // becomes a parent path at a different point of decoding.
  for (const char* path : {"/ui/../outside.txt", "/ui/%2e%2e/outside.txt", "/ui/..%2foutside.txt", "/ui/nope"}) {
    auto a = httpRequest(d.port, "GET", path);
    ASSERT_TRUE(a) << path;
    EXPECT_NE(a->status, 200) << path;
    EXPECT_EQ(a->body.find("secret"), std::string::npos) << path;
  }
}

class RelayTest : public DaemonProcessTest {
 protected:
  // The certificates are made once and shared by the suite. The pointer is static because
  // GoogleTest builds a new fixture object for each test.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    ASSERT_TRUE(makeSelfSignedCert(certs_->path(), "localhost"));
    ASSERT_TRUE(makeSelfSignedCert(certs_->path(), "wrong.test"));
    // Trusts both certificates, so that when wrong.test is refused the reason is its name and not
    // a missing trust entry.
    std::ofstream(certs_->path() / "trusted.pem")
        << readFile(certs_->path() / "localhost.pem") << readFile(certs_->path() / "wrong.test.pem");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static fs::path cert(const std::string& name) { return certs_->path() / name; }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Only the test with the built-in domain runs everywhere; the others need the environment
    // overrides, which a build may leave out.
    if (!settings::kAllowTestOverrides && std::string(info->name()) != "RefusalsWithTheBuildsDomain") {
      GTEST_SKIP() << "this build never points the relay at a local server (VELMORA_ALLOW_TEST_OVERRIDES=OFF)";
    }
  }
  // Names localhost as the permitted domain and hands over the file of trusted certificates. The
  // tests can then use a local server and still go through the real TLS checks.
  Daemon startTrusting(const std::string& caFile) {
    return start({}, {{"VELMORA_TEST_API_DOMAIN", "localhost"}, {"VELMORA_TEST_CA_FILE", caFile}});
  }
  static std::string relayBody(const json& j) { return j.dump(); }

  static TempDir* certs_;
};
TempDir* RelayTest::certs_ = nullptr;

TEST_F(RelayTest, RefusalsWithTheBuildsDomain) {
  Daemon d = start();
  // Each differs from the permitted address in one way: plain http, another host, a subdomain, a
  // longer name that merely begins with the domain, and text that is no URL.
  for (const char* url : {"http://velmora.app/api/v1/x", "https://other.example/x", "https://api.velmora.app/x",
                          "https://velmora.app.evil.example/", "not a url"}) {
    auto a = d.call("POST", "/proxy-api", relayBody({{"url", url}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403) << url;
    EXPECT_EQ(json::parse(a->body)["error"], "only https://velmora.app requests are permitted");
  }
  // The URL is a permitted one, so the method alone causes this refusal.
  auto put = d.call("POST", "/proxy-api", relayBody({{"url", "https://velmora.app/x"}, {"method", "PUT"}}));
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(json::parse(put->body)["error"], "unsupported relay method");
  EXPECT_EQ(d.call("GET", "/proxy-api")->status, 405);
}

TEST_F(RelayTest, RelaysToARealHttpsServer) {
  EchoHttpsServer server(cert("localhost.pem"), cert("localhost.key"));
  Daemon d = startTrusting(cert("trusted.pem").string());
  const std::string base = "https://localhost:" + std::to_string(server.port());

  auto post = d.call("POST", "/proxy-api",
                     relayBody({{"url", base + "/echo/path?q=%E4%B8%AD#frag"},
                                {"method", "post"},
                                {"headers",
                                 {{"Content-Type", "application/json"},
                                  {"cookie", "session=stolen"},
                                  {"AUTHORIZATION", "Bearer abc"},
                                  {"X-Velmora-Token", d.token}}},
                                {"body", "{\"email\":\"a@b.c\"}"}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->status, 200) << post->body;
  const json answer = json::parse(post->body);
  EXPECT_EQ(answer["status"], 200);
  // Two layers are unpacked: the relay answers with an object holding status and body, and that
  // body is text in which the echo server describes the request it received.
  const json echoed = json::parse(answer["body"].get<std::string>());
  EXPECT_EQ(echoed["method"], "POST");
  // The fragment is dropped, while the percent-encoded query goes out unchanged.
  EXPECT_EQ(echoed["target"], "/echo/path?q=%E4%B8%AD");
  EXPECT_EQ(echoed["body"], "{\"email\":\"a@b.c\"}");
  EXPECT_EQ(echoed["headers"]["content-type"], "application/json");
  EXPECT_EQ(echoed["headers"]["authorization"], "Bearer abc");
  EXPECT_EQ(echoed["headers"]["user-agent"], "Velmora-linux/2.0.1");
  // The cookie and the daemon's own token are held back, although the caller asked for both; the
  // authorization header above did pass, so the filter picks by name.
  EXPECT_FALSE(echoed["headers"].contains("cookie"));
  EXPECT_FALSE(echoed["headers"].contains("x-velmora-token"));

  // Without a method the relay uses GET, and a User-Agent from the caller replaces the default
  // one.
  auto get = d.call("POST", "/proxy-api", relayBody({{"url", base + "/echo"}, {"headers", {{"User-Agent", "UI/9"}}}}));
  ASSERT_TRUE(get);
  const json getEcho = json::parse(json::parse(get->body)["body"].get<std::string>());
  EXPECT_EQ(getEcho["method"], "GET");
  EXPECT_EQ(getEcho["headers"]["user-agent"], "UI/9");
  EXPECT_EQ(server.connectionsAccepted(), 1) << "the second request reuses the idle connection";

  auto teapot = d.call("POST", "/proxy-api", relayBody({{"url", base + "/status/418"}}));
  ASSERT_TRUE(teapot);
  // The outer status tells whether the relay worked and the inner one what the server said, so 418
  // from the server still comes back as 200.
  EXPECT_EQ(teapot->status, 200);
  EXPECT_EQ(json::parse(teapot->body), (json{{"status", 418}, {"body", "teapot"}}));

  auto big = d.call("POST", "/proxy-api", relayBody({{"url", base + "/big"}}));
  ASSERT_TRUE(big);
  // 8 * 1024 * 1024 is 8,388,608 bytes, which must arrive uncut.
  EXPECT_EQ(json::parse(big->body)["body"].get<std::string>().size(), 8u * 1024 * 1024);
  // After /wake the pool is empty, so the next request dials again.
  const int before = server.connectionsAccepted();
  EXPECT_EQ(d.call("POST", "/wake")->status, 200);
  d.call("POST", "/proxy-api", relayBody({{"url", base + "/echo"}}));
  EXPECT_EQ(server.connectionsAccepted(), before + 1);
}

TEST_F(RelayTest, TransportFailuresAre502) {
  EchoHttpsServer wrongName(cert("wrong.test.pem"), cert("wrong.test.key"));
  EchoHttpsServer untrusted(cert("localhost.pem"), cert("localhost.key"));
  Daemon trusting = startTrusting(cert("trusted.pem").string());
  // Differs from the other daemon only in its trust file, so the same kind of server is refused
  // here for its certificate.
  Daemon strict = startTrusting("");

  // The assertion inside returns from the lambda alone, so one failing URL does not keep the next
  // ones from being tried.
  auto expect502 = [](const Daemon& d, const std::string& url) {
    auto a = d.call("POST", "/proxy-api", json{{"url", url}}.dump());
    ASSERT_TRUE(a) << url;
    EXPECT_EQ(a->status, 502) << url << " " << a->body;
    EXPECT_TRUE(json::parse(a->body)["error"].get<std::string>().starts_with("网络连接失败：")) << a->body;
  };
  // A certificate for another name, though trusted, does not pass for localhost.
  expect502(trusting, "https://localhost:" + std::to_string(wrongName.port()) + "/echo");
  // A certificate outside the trust store is refused.
  expect502(strict, "https://localhost:" + std::to_string(untrusted.port()) + "/echo");
  // Nothing listens on this port, so the failure comes from the connect, before TLS begins.
  expect502(trusting, "https://localhost:" + std::to_string(freeLoopbackPort()) + "/echo");
}

TEST_F(RelayTest, ClientThatGoesAwayCancelsTheUpstreamRequest) {
  EchoHttpsServer server(cert("localhost.pem"), cert("localhost.key"));
  Daemon d = startTrusting(cert("trusted.pem").string());
  {
    // Leaving this block destroys the connection, and that is the client going away. A raw send is
    // used because a normal request would wait for the answer.
    HttpConnection c(d.port);
    const std::string body = json{{"url", "https://localhost:" + std::to_string(server.port()) + "/slow"}}.dump();
    ASSERT_TRUE(c.sendRaw("POST /proxy-api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                          "\r\nContent-Type: application/json\r\nX-Velmora-Token: " + d.token +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    std::this_thread::sleep_for(500ms);
    // Shows that the slow request does not end by itself within the pause, so the end seen later
    // follows from the disconnect.
    EXPECT_EQ(server.slowRequestsEnded(), 0);
  }
  // Polls for up to 5 s, since the closing has to pass from the client through the daemon to the
  // server.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.slowRequestsEnded() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.slowRequestsEnded(), 1) << "the upstream connection should close with the client's";
  EXPECT_EQ(d.call("GET", "/health")->status, 200);
}

TEST_F(DaemonProcessTest, ShutdownAnswersBeforeTheProcessEnds) {
  Daemon d = start();
  auto a = d.call("POST", "/shutdown");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The full answer must arrive although the process is about to end, so the reply has to go out
  // before the listener and its connections are torn down.
  EXPECT_EQ(a->body, "{\"ok\":true}\n");
  EXPECT_EQ(d.process->wait(5s), 0);
  EXPECT_NE(d.log().find("msg=\"cleanup\""), std::string::npos);
}

static int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping matches would count too; the
  // needle used here cannot overlap itself.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST_F(DaemonProcessTest, ShutdownThenInterruptCleansUpOnce) {
  Daemon d = start();
  // A plain GET is accepted for shutdown as well as POST.
  ASSERT_EQ(d.call("GET", "/shutdown")->status, 200);
  d.process->signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  // The process may already be on its way out or gone. Three requests to stop must still lead to
  // one cleanup and exit status 0.
  d.process->signal(SIGINT);
  EXPECT_EQ(d.process->wait(5s), 0);
  EXPECT_EQ(countOf(d.log(), "msg=\"cleanup\""), 1) << d.log();
}

TEST_F(DaemonProcessTest, DeadParentMakesTheDaemonCleanUpAndExit) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process, which a normal
  // exit would run a second time.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path home = tmp_.path() / "orphan";
  // The child has been reaped by waitpid, so its pid already names no running process when the
  // daemon starts.
  Process p(kBinary, {"-home", home.string(), "-parent-pid", std::to_string(child)}, env());
  EXPECT_EQ(p.wait(5s), 0);
  // The exit may even overtake the banner, and with it the switch of log output from
  // standard output to the log file.
  const std::string out = p.readAllOut(1s);
  // File and output are counted together, so the check holds wherever the line went, and a second
  // cleanup in the other place would still be found.
  EXPECT_EQ(countOf(readFile(home / "core.log") + out, "msg=\"cleanup\""), 1) << out;
}

TEST_F(DaemonProcessTest, KilledParentMakesTheDaemonCleanUpAndExit) {
  Process parent("/bin/sleep", {"60"});
  Daemon d = start({"--parent-pid=" + std::to_string(parent.pid())});
  ASSERT_EQ(d.call("GET", "/health")->status, 200);
  parent.signal(SIGKILL);
  // A killed process keeps its pid as a zombie until it is reaped, so waiting for it here matters
  // to anything that looks the parent up by pid.
  ASSERT_TRUE(parent.wait(5s));
  EXPECT_EQ(d.process->wait(5s), 0);
  EXPECT_EQ(countOf(d.log(), "msg=\"cleanup\""), 1);
}

TEST_F(DaemonProcessTest, BadInputNeverStopsTheDaemon) {
  Daemon d = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\nContent-Type: application/json\r\n";
  // The cases cover a broken request line, an unknown HTTP version, a header of 102,400 bytes, a
  // body declared as 100 MiB, a bad chunk size, two lengths that disagree, and binary data. The
  // last needs its explicit length of 11, since it contains zero bytes at which a plain literal
  // would be cut.
  const std::string rawCases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /health HTTP/1.1\r\n" + host + std::string(100 * 1024, 'a') + ": b\r\n\r\n",
      "POST /mode HTTP/1.1\r\n" + host + "X-Velmora-Token: " + d.token +
          "\r\nContent-Length: 104857600\r\n\r\n{\"mode\":\"",
      "POST /mode HTTP/1.1\r\n" + host + "X-Velmora-Token: " + d.token + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /mode HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
  };
  for (const std::string& raw : rawCases) {
    HttpConnection c(d.port);
    ASSERT_TRUE(c.connected());
    c.sendRaw(raw);
    if (raw.find("104857600") != std::string::npos) {
      // The body is refused as soon as it passes the limit; keep sending well past it.
      std::string chunk(1 << 20, 'a');
      // Sends up to 10 MiB of the declared 100 and stops early once a send fails, which is
      // expected when the daemon has closed its side.
      for (int i = 0; i < 10 && c.sendRaw(chunk); ++i) {
      }
      auto a = c.readAnswer(10s);
      ASSERT_TRUE(a);
      // The answer must still be readable after the surplus was sent, not lost with the
      // connection.
      EXPECT_EQ(a->status, 400);
    }
    // Every case has to end in a close by the daemon. The 12 s leave room for inputs that look
    // unfinished and are ended only by a timeout.
    EXPECT_TRUE(c.closedByPeer(12s)) << raw.substr(0, 40);
  }
  // An unauthenticated body is never read, and a huge one does not keep the connection.
  HttpConnection unauth(d.port);
  unauth.sendRaw("POST /start HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n");
  auto refused = unauth.readAnswer(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(unauth.closedByPeer(5s));

  auto health = d.call("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(d.process->running());
}

TEST_F(DaemonProcessTest, SlowClientsAreCutOffWhileOthersAreServed) {
  Daemon d = start();
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(d.port));
    slow.back()->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n");  // never finishes the header
  }
  HttpConnection silent(d.port);  // never sends a byte
  // Taken after the slow connections were opened, so the elapsed time measured at the end cannot
  // be too long on account of opening them.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto a = httpRequest(d.port, "GET", "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (auto& c : slow) {
    // One more complete header line still leaves the header unfinished, so these clients stay slow
    // although they are not silent.
    c->sendRaw("X-A: b\r\n");
    std::this_thread::sleep_for(10ms);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closedByPeer(15s));
  EXPECT_TRUE(silent.closedByPeer(15s));
  // The lower bound shows that the clients were cut off by a time limit and not turned away at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(d.process->running());
}

TEST_F(DaemonProcessTest, ManyConcurrentClientsAndTheTokenNeverReachesTheLog) {
  Daemon d = start();
  std::vector<std::thread> clients;
  // Shared by 16 threads, hence atomic. Assertions stay out of the threads; the sum is checked
  // after the join, where 16 * 50 gives 800.
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      // One connection per thread carries all 50 requests, so keep-alive is exercised together
      // with concurrency.
      HttpConnection c(d.port);
      for (int i = 0; i < 50; ++i) {
        auto a = c.request("GET", i % 2 ? "/traffic" : "/health", d.auth());
        if (a && a->status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16 * 50);
  // The wrong token contains the real one with a letter added, so logging a rejected token would
  // also be caught by the search below.
  httpRequest(d.port, "POST", "/stop", {{"X-Velmora-Token", d.token + "x"}});
  d.call("POST", "/start", R"({"configYaml":"x"})");
  d.call("POST", "/shutdown");
  EXPECT_EQ(d.process->wait(5s), 0);
  const std::string log = d.log();
  // Without this check an empty or missing log would pass the search for the token.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(d.token), std::string::npos);
  // The home directory holds only what the daemon owns.
  for (const auto& entry : fs::directory_iterator(d.home)) {
    EXPECT_TRUE(entry.path().filename() == "core.log" || entry.path().filename() == "core.log.1") << entry.path();
  }
}

}  // namespace
}  // namespace velmora::testing
