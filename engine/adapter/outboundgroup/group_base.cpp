/*
 * Gives proxy groups their member list and their reaction to failing members. Members are
 * collected from the providers, filtered, ordered and cached until a provider's version changes.
 * Dials run through dialWatched or listenWatched, which report failures to onDialFailed; enough of
 * them in a short time, or one refused connection, start a health check of the providers. The list
 * is guarded by `listMu_` and the failure count by `failMu_`, while `checking_` keeps checks from
 * overlapping. A group must be held by a shared_ptr, since the background work refers to it
 * weakly.
 */
#include "engine/adapter/outboundgroup/group_base.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "engine/adapter/provider/task_group.h"
#include "engine/common/text.h"

namespace velmora::engine::outboundgroup {

namespace {

// Only the haystack is lowered, so `needle` must already be in lower case.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
  return asciiLower(haystack).find(needle) != std::string::npos;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a||b" split at
// '|' gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// A connection whose handshake goes out with the first payload: only the first write
// tells whether the member really answered, so the group learns the dial's outcome there.
class FirstWriteConn final : public Conn {
 public:
  using Callback = std::function<void(error_code)>;

  // The wrapper has chains of its own, so the inner connection's are copied when it is built.
  // Names added to the inner connection later would not show here.
  FirstWriteConn(ConnPtr inner, Callback callback) : inner_(std::move(inner)), callback_(std::move(callback)) {
    for (const auto& c : inner_->Chains()) AppendToChains(c);
    for (const auto& p : inner_->ProviderChains()) AppendToProviderChains(p);
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  asio::ip::tcp::socket* plainSocket() override { return inner_->plainSocket(); }
  bool NeedHandshake() const override { return inner_->NeedHandshake(); }
  bool sendsReceived() const override { return inner_->sendsReceived(); }
  std::size_t sendReceived(asio::ip::tcp::socket& to, error_code& writeError) override {
    return inner_->sendReceived(to, writeError);
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_->async_read_some(buffer, std::move(handler));
  }
  void waitReceived(IoHandler handler) override { inner_->async_wait_received(std::move(handler)); }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    // The first write takes the callback away, so later writes go straight to the inner connection
    // and the outcome is reported once.
    if (!callback_) return inner_->async_write_some(buffer, std::move(handler));
    // Read before the handler is moved into the lambda. The lambda is a new handler without these
    // associations; unless they are bound again, cancelling the caller's write would not reach the
    // inner one, and completion could run on the wrong executor.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, inner_->get_executor());
    // The callback leaves the connection with the write: the connection may be gone by
    // the time an aborted write completes.
    inner_->async_write_some(
        buffer, asio::bind_cancellation_slot(
                    slot, asio::bind_executor(executor, [cb = std::exchange(callback_, nullptr),
                                                         h = std::move(handler)](error_code ec, std::size_t n) mutable {
                      // The group hears the outcome before the writer resumes, so its failure
                      // count is not behind when the writer reacts.
                      cb(ec);
                      std::move(h)(ec, n);
                    })));
  }

 private:
  ConnPtr inner_;
  Callback callback_;
};

// Clears the running mark however the check ends (a cancelled caller included).
struct CheckingGuard {
  // A reference to the group's flag, so the group must outlive the guard.
  std::atomic<bool>& flag;
  ~CheckingGuard() { flag.store(false); }
};

}  // namespace

// An unanchored search: "HK" matches "HK-01" and "my HK". A filter for the whole name needs ^ and
// $.
bool matches(const re2::RE2& expression, const std::string& name) { return RE2::PartialMatch(name, expression); }

bool matchesAny(const Expressions& expressions, const std::string& name) {
  return std::ranges::any_of(expressions, [&](const auto& e) { return matches(*e, name); });
}

// Expressions are separated by backticks, and one bad expression fails the whole text. An empty
// text must return early: split would yield one empty part, and an empty expression matches every
// name. RE2's own logging is off because the error goes back to the caller.
Result<Expressions> compileFilters(std::string_view text) {
  Expressions out;
  if (text.empty()) return out;
  RE2::Options options;
  options.set_log_errors(false);
  for (auto part : split(text, '`')) {
    auto expression = std::make_shared<const RE2>(re2::StringPiece(part.data(), part.size()), options);
    if (!expression->ok()) return failf("invalid filter regex '{}': {}", part, expression->error());
    out.push_back(std::move(expression));
  }
  return out;
}

// Does the checks that can fail, so that the constructor can rely on its input. Zero for the test
// timeout or the failure limit means "use the default". The fallback proxy is required because it
// stands in whenever no member is left.
Result<PreparedBase> prepareBase(GroupBaseOption option) {
  if (!option.emptyFallback) return failf("{}: empty fallback proxy missing", option.name);
  if (option.testTimeoutMs == 0) option.testTimeoutMs = kDefaultTestTimeoutMs;
  if (option.maxFailedTimes == 0) option.maxFailedTimes = kDefaultMaxFailedTimes;
  auto filters = compileFilters(option.filter);
  if (!filters) return std::unexpected(filters.error());
  auto excludes = compileFilters(option.excludeFilter);
  if (!excludes) return std::unexpected(excludes.error());
  return PreparedBase{std::move(option), std::move(*filters), std::move(*excludes)};
}

namespace {

// Only the name and type come from the group's options; the rest stays at Base's defaults, apart
// from UDP.
outbound::BaseOption baseOptionOf(const GroupBaseOption& option) {
  outbound::BaseOption out;
  out.Name = option.name;
  out.Type = option.type;
  out.UDP = true;
  return out;
}

}  // namespace

// Initialisers run in the order the class declares its members, and `emptyList_` is built from
// `emptyFallback_`, so that one must be declared first.
GroupBase::GroupBase(PreparedBase prepared)
    : ProxyGroup(baseOptionOf(prepared.option)),
      filters_(std::move(prepared.filters)),
      excludeFilters_(std::move(prepared.excludeFilters)),
      providers_(std::move(prepared.option.providers)),
      emptyFallback_(std::move(prepared.option.emptyFallback)),
      emptyList_(std::make_shared<const ProxyList>(ProxyList{emptyFallback_})),
      hidden_(prepared.option.hidden),
      icon_(std::move(prepared.option.icon)),
      testTimeoutMs_(prepared.option.testTimeoutMs),
      maxFailedTimes_(prepared.option.maxFailedTimes),
      executor_(std::move(prepared.option.executor)) {
  // Stored in lower case because collect() lowers the member's type name before comparing.
  if (!prepared.option.excludeType.empty())
    for (auto part : split(prepared.option.excludeType, '|')) excludeTypes_.push_back(asciiLower(part));
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// The returned list is immutable and shared: a caller may keep walking it while another thread
// replaces the cached one.
ProxyListPtr GroupBase::GetProxies(bool touch) const {
  if (touch)
    for (const auto& p : providers_) p->Touch();
  std::lock_guard lock(listMu_);
  // Before the first successful collection nothing is cached. Afterwards one changed provider
  // version is enough to rebuild the whole list.
  if (cached_ && versions_.size() == providers_.size()) {
    bool same = true;
    for (std::size_t i = 0; i < providers_.size() && same; ++i) same = providers_[i]->Version() == versions_[i];
    if (same) return cached_;
  }
  // Versions are read before the members. If a provider goes from version 3 to 4 during collect(),
  // 3 is stored, and the next call sees the difference and rebuilds. Read afterwards, 4 could be
  // stored beside the old members and the list would stay stale.
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) versions.push_back(p->Version());
  auto list = collect();
  // An empty result is not kept: a provider may fill up without changing its version
  // (a first load), and the group should notice at once.
  if (list->empty()) return emptyList_;
  versions_ = std::move(versions);
  cached_ = list;
  return list;
}

// Runs with `listMu_` held. Filters choose and order the members first; the exclusions then remove
// from that result, so they also apply to members that bypassed the filters.
ProxyListPtr GroupBase::collect() const {
  ProxyList members;
  for (const auto& provider : providers_) {
    auto proxies = provider->Proxies();
    // Members of a Compatible provider are taken whole, whatever the filters say.
    if (filters_.empty() || provider->VehicleType() == provider::VehicleType::Compatible) {
      members.insert(members.end(), proxies.begin(), proxies.end());
      continue;
    }
    // Marks members already chosen, so one that matches two filters is listed once. The order
    // follows the filters first: with "HK`JP" and proxies JP1, HK1, JP2 the result is HK1, JP1,
    // JP2.
    std::vector<bool> taken(proxies.size(), false);
    for (const auto& filter : filters_) {
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        if (taken[i] || !matches(*filter, proxies[i]->Name())) continue;
        taken[i] = true;
        members.push_back(proxies[i]);
      }
    }
  }

  // The loop above orders members within each provider only. If the first gives HK1, JP1 and the
  // second HK2, filters "HK`JP" turn HK1, JP1, HK2 into HK1, HK2, JP1. This pass also keeps just
  // the first of several members with the same name.
  if (providers_.size() > 1 && filters_.size() > 1) {
    ProxyList ordered;
    std::unordered_set<std::string> placed;
    for (const auto& filter : filters_) {
      for (const auto& p : members) {
        if (placed.contains(p->Name()) || !matches(*filter, p->Name())) continue;
        placed.insert(p->Name());
        ordered.push_back(p);
      }
    }
    // What no filter matched goes last; such members come from Compatible providers.
    for (const auto& p : members)
      if (placed.insert(p->Name()).second) ordered.push_back(p);
    members = std::move(ordered);
  }

  if (!excludeFilters_.empty())
    std::erase_if(members, [&](const ProxyPtr& p) { return matchesAny(excludeFilters_, p->Name()); });
  if (!excludeTypes_.empty())
    std::erase_if(members, [&](const ProxyPtr& p) {
      return std::ranges::find(excludeTypes_, asciiLower(toString(p->Type()))) != excludeTypes_.end();
    });
  // May be empty; GetProxies puts the fallback list in its place.
  return std::make_shared<const ProxyList>(std::move(members));
}

std::vector<std::string> GroupBase::memberNames() const {
  std::vector<std::string> names;
  for (const auto& p : *GetProxies(false)) names.push_back(p->Name());
  return names;
}

// Tests the members side by side and returns the delays of those that answered. The arguments are
// taken by value because the coroutine outlives the call expression that starts it.
asio::awaitable<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(std::string url,
                                                                                 StatusRanges expected) {
  auto members = GetProxies(false);
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::uint16_t> delays;
  };
  // Shared ownership keeps the map and its mutex alive for as long as a job holds them, whatever
  // becomes of this coroutine's frame.
  auto shared = std::make_shared<Shared>();
  std::vector<provider::Job> jobs;
  jobs.reserve(members->size());
  for (const auto& p : *members) {
    jobs.push_back([p, url, expected, shared]() -> asio::awaitable<void> {
      auto delay = co_await p->URLTest(url, expected);
      // A member that fails is simply left out; the call as a whole fails only when no delay was
      // recorded.
      if (!delay) co_return;
      std::lock_guard lock(shared->mu);
      shared->delays[p->Name()] = *delay;
    });
  }
  // The limit equals the number of members, so none waits for another to finish.
  co_await provider::runLimited(std::move(jobs), members->size());
  std::lock_guard lock(shared->mu);
  if (shared->delays.empty()) co_return fail("get delay: all proxies timeout");
  co_return std::move(shared->delays);
}

asio::awaitable<void> GroupBase::healthCheck() {
  // A caller that finds a check running returns at once without waiting for it. The guard comes
  // after this line, so that caller does not clear the mark of the check in progress.
  if (checking_.exchange(true)) co_return;
  CheckingGuard guard{checking_};
  std::vector<provider::Job> jobs;
  for (const auto& p : providers_) jobs.push_back([p]() -> asio::awaitable<void> { co_await p->HealthCheck(); });
  // Read before the vector is moved: the order in which arguments are evaluated is unspecified.
  const auto limit = jobs.size();
  co_await provider::runLimited(std::move(jobs), limit);
  // Locked after the last suspension, so the mutex is not held across a co_await. Failures counted
  // during the check are wiped with the rest.
  std::lock_guard lock(failMu_);
  failedTimes_ = 0;
}

int GroupBase::failedTimes() const {
  std::lock_guard lock(failMu_);
  return failedTimes_;
}

// Filters out failures that say nothing about a member's health, then does the counting in a
// detached coroutine, so the failed dial is not delayed by a check.
void GroupBase::onDialFailed(AdapterType memberType, const Error& error, asio::any_io_executor executor) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass: return;
    default: break;
  }
  // Matches the refusals of the placeholders in the proxy factory: a health check cannot make such
  // a member work.
  if (containsNoCase(error.message(), "not supported")) return;
  // Without an executor from the caller or the group there is nowhere to run the check, and the
  // failure is dropped.
  if (!executor) executor = executor_;
  if (!executor) return;
  // The error is a reference that may be gone when the coroutine runs, so the one fact needed from
  // it is worked out now.
  asio::co_spawn(
      executor,
      [weak = weak_from_this(),
       refused = containsNoCase(error.message(), "connection refused")]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        // A refused connection is a member that is down, not a flaky path: check now.
        if (refused) {
          co_await self->healthCheck();
          co_return;
        }
        bool trigger = false;
        {
          std::lock_guard lock(self->failMu_);
          const auto now = std::chrono::steady_clock::now();
          // The window starts at the first failure and does not slide. With a timeout of 5000 ms
          // and a limit of 3, failures at 0, 1 and 2 s start a check at the third. With failures
          // at 0 and 6 s, the second falls outside the window: the count returns to 0 and that
          // failure is not counted.
          ++self->failedTimes_;
          if (self->failedTimes_ == 1) {
            self->failedTime_ = now;
            log::debug(fmt::format("ProxyGroup: {} first failed", self->Name()));
          } else if (now - self->failedTime_ > std::chrono::milliseconds(self->testTimeoutMs_)) {
            self->failedTimes_ = 0;
            co_return;
          } else {
            log::debug(fmt::format("ProxyGroup: {} failed count: {}", self->Name(), self->failedTimes_));
            if (self->failedTimes_ >= static_cast<int>(self->maxFailedTimes_)) {
              log::warning(fmt::format("because {} failed multiple times, activate health check", self->Name()));
              trigger = true;
            }
          }
        }
        // Done after the lock's scope has ended, because healthCheck takes `failMu_` itself and
        // would deadlock.
        if (trigger) co_await self->healthCheck();
      },
      asio::detached);
}

void GroupBase::onDialSuccess() {
  // While a check runs the count is left alone; the check resets it when it finishes.
  if (checking_.load()) return;
  std::lock_guard lock(failMu_);
  failedTimes_ = 0;
}

// `member` is taken by value, so the proxy stays alive across the suspension even if the list is
// rebuilt. `metadata` is a reference the caller must keep valid until the dial ends.
asio::awaitable<Result<ConnPtr>> GroupBase::dialWatched(ProxyPtr member, const Metadata& metadata) {
  auto conn = co_await member->DialContext(metadata);
  if (!conn) {
    onDialFailed(member->Type(), conn.error(), co_await asio::this_coro::executor);
    co_return std::unexpected(conn.error());
  }
  co_return finishDial(std::move(*conn), member->Type(), true);
}

// Only a failure to open is reported here; packet connections are not wrapped to watch their first
// write.
asio::awaitable<Result<PacketConnPtr>> GroupBase::listenWatched(ProxyPtr member, const Metadata& metadata) {
  auto conn = co_await member->ListenPacketContext(metadata);
  if (!conn) {
    onDialFailed(member->Type(), conn.error(), co_await asio::this_coro::executor);
    co_return std::unexpected(conn.error());
  }
  (*conn)->AppendToChains(Name());
  co_return std::move(*conn);
}

std::string GroupBase::testedGroupJson(const std::string& testUrl, const std::string& expectedStatus,
                                       const std::string& fixed) const {
  nlohmann::ordered_json out;
  out["type"] = toString(Type());
  out["now"] = Now();
  out["all"] = memberNames();
  out["testUrl"] = testUrl;
  out["expectedStatus"] = expectedStatus;
  out["fixed"] = fixed;
  out["hidden"] = Hidden();
  out["icon"] = Icon();
  out["emptyFallback"] = emptyFallback()->Name();
  // Names come from configurations and may hold invalid UTF-8. The replace handler substitutes
  // those bytes, where the default one would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The group's name goes on before the wrapping, because FirstWriteConn copies the chains as it is
// built. A connection that needs no handshake has shown its outcome by connecting and is returned
// as it is.
ConnPtr GroupBase::finishDial(ConnPtr conn, AdapterType memberType, bool watchFailures) {
  conn->AppendToChains(Name());
  if (!watchFailures || !conn->NeedHandshake()) return conn;
  auto executor = conn->get_executor();
  // The weak reference keeps an open connection from holding the group alive; if the group is
  // gone, the outcome is ignored. The executor is captured because the connection may be gone when
  // the callback runs.
  auto callback = [weak = weak_from_this(), memberType, executor](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    if (!ec)
      self->onDialSuccess();
    else
      self->onDialFailed(memberType, Error(ec.message()), executor);
  };
  return std::make_unique<FirstWriteConn>(std::move(conn), std::move(callback));
}

}  // namespace velmora::engine::outboundgroup
