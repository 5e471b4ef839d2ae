#include "engine/adapter/provider/healthcheck.h"

#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "engine/adapter/provider/task_group.h"
#include "engine/common/asio.h"

namespace velmora::engine::provider {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The result points into the caller's text, so it must not outlive it; blank input gives an empty
// view.
std::string_view trimView(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string newCheckId() {
  // One generator per thread, as the generator is not safe for concurrent use.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// One delay test under the check's time-out.
asio::awaitable<void> testOne(ProxyPtr proxy, std::string url, StatusRanges expected, unsigned timeoutMs,
                              std::string id) {
  log::debug(fmt::format("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy->Name(), url, id));
  (void)co_await withTimeout(proxy->URLTest(url, expected), std::chrono::milliseconds(timeoutMs));
  log::debug(fmt::format("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", proxy->Name(), url,
                         proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id));
}

}  // namespace

// Shared by the loop coroutine and close(), so the timer can outlive the HealthCheck. The strand
// serialises waiting and cancelling, while the atomic flag can be set from any thread.
struct HealthCheck::Loop {
  explicit Loop(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> closed{false};
};

std::shared_ptr<HealthCheck> HealthCheck::create(std::vector<ProxyPtr> proxies, HealthCheckOption option) {
  return std::shared_ptr<HealthCheck>(new HealthCheck(std::move(proxies), std::move(option)));
}

HealthCheck::HealthCheck(std::vector<ProxyPtr> proxies, HealthCheckOption option)
    : proxies_(std::move(proxies)),
      url_(std::move(option.url)),
      timeoutMs_(option.timeoutMs == 0 ? kDefaultTestTimeoutMs : option.timeoutMs),
      lazy_(option.lazy),
      expected_(std::move(option.expected)),
      intervalMs_(option.interval.count()),
      flight_(SingleFlight::create(kCheckLifetime)) {
  // Without a URL there is nothing to check on a schedule.
  if (url_.empty()) {
    // Zero means no schedule: process() then starts nothing. A later registerExtraUrl can still
    // supply an interval.
    intervalMs_ = 0;
    expected_.clear();
  }
}

HealthCheck::~HealthCheck() { close(); }

std::chrono::milliseconds HealthCheck::interval() const {
  return std::chrono::milliseconds(intervalMs_.load(std::memory_order_relaxed));
}

void HealthCheck::touch() { lastTouch_.store(nowNs(), std::memory_order_relaxed); }

// Tells the loop to pass over a tick when no traffic came by. With a lazy 300 s interval, a touch
// 200 s ago lets the check run, while one 300 s ago, or none so far, skips it.
bool HealthCheck::skipLazily() const {
  if (!lazy_) return false;
  const auto last = lastTouch_.load(std::memory_order_relaxed);
  const auto idle = std::chrono::nanoseconds(nowNs() - last);
  return last == 0 || idle >= interval();
}

void HealthCheck::process(asio::any_io_executor executor) {
  std::shared_ptr<Loop> state;
  {
    std::lock_guard lock(mu_);
    // At most one loop is started. A zero interval leaves loop_ unset, so a later call can still
    // start it once an interval is known.
    if (loop_ || interval().count() == 0) return;
    loop_ = state = std::make_shared<Loop>(executor);
  }
  auto self = shared_from_this();
  // The first check runs at once, whatever the lazy setting, and its strong reference keeps the
  // object alive until it ends.
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->check(); }, asio::detached);
  asio::co_spawn(state->strand, loop(weak_from_this(), state), asio::detached);
}

asio::awaitable<void> HealthCheck::loop(std::weak_ptr<HealthCheck> weak, std::shared_ptr<Loop> state) {
  auto next = Clock::now();
  for (;;) {
    std::chrono::milliseconds interval{0};
    // The strong reference ends with this statement; held across the wait below, it would keep the
    // object alive for as long as the loop runs.
    if (auto self = weak.lock()) interval = self->interval();
    if (interval.count() == 0) co_return;
    // Ticks keep their rhythm however long a check takes; missed ones are not caught up.
    next += interval;
    // With a 10 s interval, a check begun at 10 and done at 14 is followed by a tick at 20; if
    // done at 35, the next tick is at 45.
    if (next < Clock::now()) next = Clock::now() + interval;
    state->timer.expires_at(next);
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait's own result is ignored, so this flag is what tells a cancelled wait from a normal
    // tick. It also catches a close that came while a check was running.
    if (state->closed.load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (self->skipLazily()) {
      log::debug("Skip once health check because we are lazy");
      continue;
    }
    co_await self->check();
  }
}

void HealthCheck::setProxies(std::vector<ProxyPtr> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

std::vector<ProxyPtr> HealthCheck::proxies() const {
  std::lock_guard lock(mu_);
  return proxies_;
}

asio::awaitable<void> HealthCheck::check() {
  if (proxies().empty()) co_return;
  // Named first: GCC 12 destroys a closure temporary of a co_await expression twice.
  SingleFlight::Work work = [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->runCheck(); };
  co_await flight_->run(std::move(work));
}

asio::awaitable<void> HealthCheck::runCheck() {
  const std::string id = newCheckId();
  log::debug(fmt::format("Start New Health Checking {{{}}}", id));

  std::vector<Job> jobs;
  const std::vector<ProxyPtr> members = proxies();
  auto addUrl = [&](std::string_view rawUrl, const StatusRanges& expected, const std::vector<std::string>& filters) {
    const std::string url(trimView(rawUrl));
    if (url.empty()) {
      log::debug(fmt::format("Health Check has been skipped due to testUrl is empty, {{{}}}", id));
      return;
    }
    std::unique_ptr<RE2> filter;
    if (!filters.empty()) {
      std::string joined;
      for (const auto& f : filters) {
        if (!joined.empty()) joined += '|';
        joined += f;
      }
      RE2::Options options;
      options.set_log_errors(false);
      filter = std::make_unique<RE2>(joined, options);
      if (!filter->ok()) {
        log::warning(fmt::format("health check url {} skipped: bad filter {}: {}", url, joined, filter->error()));
        return;
      }
    }
    for (const auto& proxy : members) {
      if (filter && !RE2::PartialMatch(proxy->Name(), *filter)) continue;
      jobs.push_back([proxy, url, expected, timeout = timeoutMs_, id]() -> asio::awaitable<void> {
        co_await testOne(proxy, url, expected, timeout, id);
      });
    }
  };

  addUrl(url_, expected_, {});
  std::map<std::string, Extra> extra;
  {
    std::lock_guard lock(mu_);
    extra = extra_;
  }
  for (const auto& [url, e] : extra) addUrl(url, e.expected, e.filters);

  co_await runLimited(std::move(jobs), kMaxConcurrentTests);
  log::debug(fmt::format("Finish A Health Checking {{{}}}", id));
}

void HealthCheck::registerExtraUrl(std::string rawUrl, StatusRanges expected, std::string_view filter,
                                   std::chrono::milliseconds groupInterval) {
  const std::string url(trimView(rawUrl));
  // The main URL is already tested on every proxy, so registering it again would only repeat the
  // work.
  if (url.empty() || url == url_) {
    log::warning(fmt::format("ignore invalid health check url: {}", url));
    return;
  }
  std::vector<std::string> names;
  // Splits on backticks, dropping blank parts: "HK` JP" gives "HK" and "JP". An empty filter
  // passes through once and yields no names, which means no restriction.
  for (std::size_t start = 0; start <= filter.size();) {
    auto end = filter.find('`', start);
    if (end == std::string_view::npos) end = filter.size();
    auto part = trimView(filter.substr(start, end - start));
    if (!part.empty()) names.emplace_back(part);
    start = end + 1;
  }

  std::lock_guard lock(mu_);
  // The check's own interval wins; without one, the first nonzero group interval is taken. This
  // does not start the loop, so process() has to run afterwards.
  if (intervalMs_.load() == 0) intervalMs_.store(groupInterval.count());
  auto it = extra_.find(url);
  // The first registration of a URL fixes its accepted statuses; later ones can only change the
  // filters.
  if (it == extra_.end()) {
    extra_.emplace(url, Extra{std::move(expected), std::move(names)});
    return;
  }
  log::debug(fmt::format("health check url: {} exists", url));
  auto& filters = it->second.filters;
  // A group without a filter needs every proxy tested for this URL: the URL then stays
  // unfiltered whatever other groups ask for.
  if (filters.empty()) return;
  if (names.empty()) {
    filters.clear();
    return;
  }
  for (auto& n : names)
    if (std::find(filters.begin(), filters.end(), n) == filters.end()) filters.push_back(std::move(n));
}

std::map<std::string, std::vector<std::string>> HealthCheck::extraUrls() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [url, e] : extra_) out.emplace(url, e.filters);
  return out;
}

void HealthCheck::close() {
  std::shared_ptr<Loop> state;
  {
    std::lock_guard lock(mu_);
    // loop_ is left set, so process() cannot start a second loop after closing.
    state = loop_;
  }
  if (!state) return;
  // Set before the cancel is posted, so the woken loop finds it and ends.
  state->closed.store(true);
  // The timer may only be touched on its strand. The posted handler owns the state, so it stays
  // valid even when called from the destructor.
  asio::post(state->strand, [state] { state->timer.cancel(); });
}

}  // namespace velmora::engine::provider
