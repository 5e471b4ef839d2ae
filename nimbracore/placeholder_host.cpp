/*
 * An engine host with no engine behind it, so callers can hold an EngineHost and get ordinary
 * errors or idle values. StartDesktop still checks its request and prepares the home directory
 * before it fails, and the other methods keep no state.
 */
#include <filesystem>
#include <system_error>

#include "nimbracore/engine_host.h"
#include "nimbracore/payloads.h"

namespace velmora::nimbracore {
namespace {

// An empty string counts as blank too, since the search finds nothing in it.
bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

class PlaceholderEngineHost final : public EngineHost {
 public:
  boost::asio::awaitable<Result<StartResult>> StartDesktop(StartRequest request) override {
    if (isBlank(request.homeDir)) co_return fail("homeDir is empty");
    std::error_code ec;
    // True only when the directory was newly created, so an existing one keeps its permissions. On
    // failure it returns false with ec set, and the check after the block covers both calls.
    if (std::filesystem::create_directories(request.homeDir, ec)) {
      std::filesystem::permissions(request.homeDir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    if (ec) co_return failWrap("mkdir homeDir", Error(ec.message()));
    // Checked after the directory step, so a request with a blank document still leaves the
    // directory behind.
    if (isBlank(request.configYaml)) co_return fail("configYaml is empty");
    co_return fail("engine not available in this build");
  }
  boost::asio::awaitable<void> Stop() override { co_return; }
  boost::asio::awaitable<Result<>> SetMode(std::string) override { co_return fail("core is not running"); }
  boost::asio::awaitable<Result<>> SelectProxy(std::string, std::string) override {
    co_return fail("core is not running");
  }
  // No proxy table exists, so every name is unknown.
  boost::asio::awaitable<int> TestDelay(std::string, std::string, int) override { co_return kDelayFailed; }
  // A default response: mode rule, empty names and an empty node list.
  boost::asio::awaitable<std::string> GetProxiesJson() override { co_return toJson(ProxiesResponse{}); }
  TrafficFigures traffic() override { return {}; }
  void closeAllConnections() override {}
  std::string modeName() override { return "rule"; }
  bool running() override { return false; }
  int mixedPort() override { return 0; }
  bool allowLan() override { return false; }
  bool tunEnabled() override { return false; }
};

}  // namespace

std::unique_ptr<EngineHost> newPlaceholderEngineHost() { return std::make_unique<PlaceholderEngineHost>(); }

}  // namespace velmora::nimbracore
