// The geo databases come from the service origin in use: a daemon pointed at another
// service (VELMORA_SERVICE_ORIGIN) downloads a missing country database from there, fails
// naming that origin when it cannot, and with a cached database connects whatever the
// network does.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDocument = R"(mixed-port: 7890
proxies:
  - {name: "香港 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01"]}
rules:
  - GEOIP,CN,DIRECT
  - MATCH,🚀 节点选择
)";

// A port nothing listens on: bound, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "bind a loopback port");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void writeCountryDatabase(const fs::path& file) {
  const std::string cmd = "perl " VELMORA_SOURCE_DIR "/tests/engine/component/geodata/write_mmdb.pl '" + file.string() +
                          "' country 1.0.1.0/24=CN";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Python's web server over `dir`, on an ephemeral loopback port, ended by id.
class Origin {
 public:
  explicit Origin(const fs::path& dir)
      : server_("/usr/bin/python3",
                {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.string()}) {
    if (auto line = server_.readLine(10s); line && line->find(" port ") != std::string::npos)
      port_ = std::stoi(line->substr(line->find(" port ") + 6));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Process server_;
  int port_ = 0;
};

// Starts a daemon pointed at `origin` with its home in `home`; the /start answer.
json startEngine(const std::string& origin, const fs::path& home, const fs::path& registry) {
  Process core(VELMORA_CORE_BIN, {"--home", home.string()},
               {{"VELMORA_SERVICE_ORIGIN", origin}, {"VELMORA_REGISTRY_DIR", registry.string()}});
  auto banner = core.readLine(10s);
  if (!banner) return json{{"error", "no banner"}};
  const json b = json::parse(*banner);
  HttpConnection http(b.value("port", 0));
  auto answer =
      http.request("POST", "/start", {{"X-Velmora-Token", b.value("token", "")}, {"Content-Type", "application/json"}},
                   json{{"configYaml", kDocument}, {"mode", "rule"}, {"enableSystemProxy", false}}.dump());
  http.request("POST", "/shutdown", {{"X-Velmora-Token", b.value("token", "")}});
  core.wait(5s);
  return answer ? json::parse(answer->body, nullptr, false) : json{{"error", "no answer"}};
}

TEST(GeodataOrigin, DatabasesComeFromTheOriginInUse) {
  TempDir dir;
  const fs::path served = dir.path() / "served", registry = dir.path() / "registry";
  fs::create_directories(served / "geodata");
  writeCountryDatabase(served / "geodata" / "country.mmdb");
  Origin origin(served);
  ASSERT_NE(origin.url(), "http://127.0.0.1:0");
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort());

  struct Case {
    const char* what;
    std::string origin;
    bool cached;
    bool ok;
  };
  const Case cases[] = {
      {"missing database, origin serves it", origin.url(), false, true},
      {"missing database, origin unreachable", unreachable, false, false},
      {"cached database, origin unreachable", unreachable, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = dir.path() / ("home" + std::to_string(n++));
    fs::create_directories(home);
    if (c.cached) writeCountryDatabase(home / "Country.mmdb");
    const json answer = startEngine(c.origin, home, registry);
    EXPECT_EQ(answer.value("ok", false), c.ok) << answer.dump();
    if (c.ok) {
      EXPECT_TRUE(fs::exists(home / (c.cached ? "Country.mmdb" : "geoip.mmdb")));
    } else {
      // The failure names the origin in use, not the built-in service.
      EXPECT_NE(answer.value("error", "").find("can't download MMDB"), std::string::npos) << answer.dump();
      EXPECT_NE(answer.value("error", "").find("127.0.0.1"), std::string::npos) << answer.dump();
    }
  }
}

}  // namespace
}  // namespace velmora::testing
