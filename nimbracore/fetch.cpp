#include "nimbracore/fetch.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/url_test.h"
#include "engine/config/config.h"
#include "velmora/settings.h"

namespace velmora::nimbracore {

namespace asio = boost::asio;

engine::geodata::Fetcher engineFetcher(asio::any_io_executor executor) {
  return [executor](const engine::geodata::FetchRequest& request) -> Result<std::string> {
    engine::adapter::FetchOptions options;
    options.url = request.url;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
    options.maxBytes = request.maxBytes;
    options.userAgent = engine::config::GlobalUserAgent();
    if (options.userAgent.empty())
      options.userAgent = fmt::format("Velmora-{}/{}", settings::kPlatform, settings::kVersion);
    auto answer = asio::co_spawn(executor, engine::adapter::getThroughAdapter(engine::outbound::NewDirect(), options),
                                 asio::use_future);
    // The exchange ends itself at its deadline; the margin only covers a stalled executor.
    if (answer.wait_for(request.timeout + std::chrono::seconds(5)) != std::future_status::ready)
      return failf("GET {}: no answer within {} s", request.url, request.timeout.count());
    return answer.get();
  };
}

}  // namespace velmora::nimbracore
