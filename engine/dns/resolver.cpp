/*
 * Answers DNS queries and host lookups from a cache or from groups of upstream servers.
 * ExchangeContext tries CachedAnswer first, then joins or starts a flight for the question's key;
 * runFlight drives exchangeOnce, which picks the server group, stores a usable reply and hands it
 * to the waiters. Questions for addresses can be raced between the main and fallback groups, and
 * batchExchange asks the servers of one group in parallel. The flight table is guarded by a mutex
 * that is held only for short lookups, not across a suspension. The host lookups at the end build
 * A and AAAA queries on the same path. Detached tasks hold a shared_ptr to the resolver, so it has
 * to be owned by one.
 */
#include "engine/dns/resolver.h"

#include <random>

#include <fmt/chrono.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/config/hosts.h"

namespace velmora::engine::dns {

namespace {

// Decides the path in exchangeOnce: these types go through ipExchange and its fallback rules, the
// others straight to the policy or main servers. CNAME counts as an address question here.
bool isIPQuestion(const Question& q) {
  return q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
}

// Floored to whole seconds because %S would otherwise print the fraction too.
std::string expiryText(Cache::Clock::time_point expire) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(expire));
}

}  // namespace

// Message has no copy constructor, so a BatchAnswer has to be duplicated member by member through
// Clone.
Resolver::BatchAnswer cloneValue(const Resolver::BatchAnswer& answer) {
  return Resolver::BatchAnswer{answer.message.Clone(), answer.cache};
}

// The constructor is private, which rules out make_shared; going through a shared_ptr here is what
// makes shared_from_this valid in the methods.
std::shared_ptr<Resolver> Resolver::New(ResolverOptions options) {
  return std::shared_ptr<Resolver>(new Resolver(std::move(options)));
}

// cache_ reads options_, which works because options_ is declared first in the class and so is
// initialised first. Swapping the two members would break this.
Resolver::Resolver(ResolverOptions options)
    : options_(std::move(options)), cache_(options_.cacheSize, options_.cacheAlgorithm) {
  if (options_.ipv6Wait.count() == 0) options_.ipv6Wait = kDefaultIPv6Wait;
}

// Doesn't suspend: a hit is cloned and adapted to the asker, and only the refresh of a stale entry
// goes to a task on `executor`.
std::optional<Message> Resolver::CachedAnswer(const Message& query, const Question& question,
                                              const asio::any_io_executor& executor) {
  std::string key = query.QuestionKey();
  auto hit = cache_.Get(key);
  if (!hit) return std::nullopt;
  Message answer = hit->message().Clone();
  // The stored message carries the id of the query that filled the cache; a client matches replies
  // by id, so it must get its own.
  answer.SetId(query.Id());
  answer.CopyQuestionFrom(query);  // the asker's spelling of the name
  if (log::enabled(log::Level::Debug)) {
    log::debug(fmt::format("[DNS] cache hit {} --> {}, expire at {}", question.name, answer.AnswerSummary(),
                           expiryText(hit->expire)));
  }
  if (hit->stale) {
    // A TTL of 1 lets the asker use the old data now but makes it ask again soon, when the refresh
    // may have landed.
    answer.SetAllTTL(1);
    // Refreshed through the shared exchange so a burst of stale hits asks once.
    auto self = shared_from_this();
    // The task outlives this call, so it owns a clone of the query and the key instead of
    // references.
    auto refresh = query.Clone();
    asio::co_spawn(
        executor,
        [self, refresh = std::move(refresh), key = std::move(key)]() mutable -> asio::awaitable<void> {
          auto refreshed = co_await self->exchangeShared(refresh, key);
          if (!refreshed && log::enabled(log::Level::Debug)) {
            log::debug(fmt::format("[DNS] refresh {} failed: {}", key, refreshed.error().message()));
          }
        },
        asio::detached);
    return answer;
  }
  // The entry's remaining life caps the TTLs. For example, records of 3600 and 60 seconds are
  // stored for 60 seconds; 10 seconds later both are handed out with at most 50. The clamp at 0
  // matters because a negative count cast to uint32_t would become a huge TTL.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(hit->expire - Cache::Clock::now());
  answer.CapTTL(static_cast<std::uint32_t>(std::max<long>(0, remaining.count())));
  return answer;
}

// Rejects a query without a question up front, since exchangeOnce and batchExchange dereference
// FirstQuestion unchecked.
asio::awaitable<Result<Message>> Resolver::ExchangeContext(const Message& query) {
  auto question = query.FirstQuestion();
  if (!question) co_return fail("at least one question is required");
  auto executor = co_await asio::this_coro::executor;
  if (auto cached = CachedAnswer(query, *question, executor)) co_return std::move(*cached);
  auto answer = co_await exchangeShared(query, query.QuestionKey());
  // The answer may come from a flight another caller started, and so carry that caller's id.
  if (answer) answer->SetId(query.Id());
  co_return answer;
}

// One exchange per question in flight. The exchange itself runs as its own task, so a
// caller that gives up (its deadline, a cancel) leaves it running to warm the cache.
asio::awaitable<ExchangeResult> Resolver::exchangeShared(const Message& query, std::string key) {
  std::shared_ptr<SharedResult<ExchangeResult>> flight;
  bool leader = false;
  {
    // The lookup and the insertion share one critical section, so of two callers arriving together
    // with the same key just one sees an empty slot and becomes leader. The lock ends before the
    // first co_await; the local `flight` keeps the result reachable after runFlight erases the
    // table entry.
    std::lock_guard lock(flightsMu_);
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<SharedResult<ExchangeResult>>();
      leader = true;
    }
    flight = slot;
  }
  if (leader) {
    auto executor = co_await asio::this_coro::executor;
    // runFlight is detached and can outlast the caller's query, so it gets its own copy.
    auto copy = query.Clone();
    asio::co_spawn(executor, runFlight(std::move(copy), key, flight), asio::detached);
  }
  auto result = co_await flight->Wait();
  if (!result) co_return fail("exchange cancelled");
  co_return std::move(*result);
}

// Takes its arguments by value because it runs detached. It publishes the first attempt's result
// to the waiters, good or bad, and only then retries.
asio::awaitable<void> Resolver::runFlight(Message query, std::string key,
                                          std::shared_ptr<SharedResult<ExchangeResult>> flight) {
  // Keeps the resolver alive for as long as this coroutine uses its members.
  auto self = shared_from_this();
  auto result = co_await withTimeout(exchangeOnce(query, key), options_.exchangeTimeout, "exchange " + key);
  {
    std::lock_guard lock(flightsMu_);
    // The entry goes before the result is published, so a later asker starts afresh rather than
    // joining a finished flight. The pointer comparison spares a newer flight that has taken the
    // same key.
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  const bool failed = !result.has_value();
  flight->Set(std::move(result));
  // The waiters have their error by now, so the retries cost them nothing. With kExchangeAttempts
  // at 3 the loop runs for attempts 1 and 2, logged as 2 and 3.
  if (!failed) co_return;
  // Further attempts in the background; a success lands in the cache for the next asker.
  for (int attempt = 1; attempt < kExchangeAttempts; ++attempt) {
    auto retry = co_await withTimeout(exchangeOnce(query, key), options_.exchangeTimeout, "exchange " + key);
    if (retry) co_return;
    log::debug(fmt::format("[DNS] exchange {} attempt {} failed: {}", key, attempt + 1, retry.error().message()));
  }
}

// One attempt: choose the servers, ask, store. The query must have a question. Policies and domain
// filters see the name lower-cased and without its trailing dot, so "Example.NET." is matched as
// "example.net".
asio::awaitable<ExchangeResult> Resolver::exchangeOnce(const Message& query, const std::string& key) {
  const auto question = *query.FirstQuestion();
  const std::string name = LowerName(TrimDot(question.name));
  if (isIPQuestion(question)) {
    auto answer = co_await ipExchange(query, name);
    if (answer) store(key, *answer);
    co_return answer;
  }
  const auto* servers = matchPolicy(name);
  auto batch = co_await batchExchange(servers ? *servers : options_.main, query);
  if (!batch) co_return std::unexpected(batch.error());
  if (batch->cache) store(key, batch->message);
  co_return std::move(batch->message);
}

// The first matching policy wins, so their order matters; one with an empty `match` is skipped, as
// calling an empty std::function throws. The pointer refers into options_ and lives as long as the
// resolver; nullptr means no policy applies.
const std::vector<ClientPtr>* Resolver::matchPolicy(std::string_view name) const {
  for (const auto& policy : options_.policy) {
    if (policy.match && policy.match(name)) return &policy.servers;
  }
  return nullptr;
}

// One matching address is enough to reject the whole answer.
bool Resolver::fallbackAddressMatches(const Message& answer) const {
  for (const auto& address : answer.AnswerAddresses()) {
    for (const auto& filter : options_.fallbackIPFilters) {
      if (filter(resolver::unmap(address))) return true;
    }
  }
  return false;
}

// Order of precedence: a matching policy, then a fallback domain filter, then main alone if no
// fallback is configured. Only when none of these applies are main and fallback weighed against
// each other.
asio::awaitable<ExchangeResult> Resolver::ipExchange(const Message& query, const std::string& name) {
  if (const auto* servers = matchPolicy(name)) {
    auto batch = co_await batchExchange(*servers, query);
    if (!batch) co_return std::unexpected(batch.error());
    co_return std::move(batch->message);
  }
  const bool fallbackOnly = !options_.fallback.empty() &&
                            std::any_of(options_.fallbackDomainFilters.begin(), options_.fallbackDomainFilters.end(),
                                        [&](const DomainFilter& f) { return f(name); });
  if (fallbackOnly) {
    auto batch = co_await batchExchange(options_.fallback, query);
    if (!batch) co_return std::unexpected(batch.error());
    co_return std::move(batch->message);
  }
  if (options_.fallback.empty()) {
    auto batch = co_await batchExchange(options_.main, query);
    if (!batch) co_return std::unexpected(batch.error());
    co_return std::move(batch->message);
  }

  auto self = shared_from_this();
  auto fallback = std::make_shared<SharedResult<ExchangeResult>>();
  // Captures by reference, which holds only because it is awaited inside this function. The task
  // it spawns is detached, so that one takes its own copies.
  auto startFallback = [&]() -> asio::awaitable<void> {
    auto copy = query.Clone();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [self, fallback, copy = std::move(copy)]() -> asio::awaitable<void> {
          auto batch = co_await self->batchExchange(self->options_.fallback, copy);
          if (batch) {
            fallback->Set(std::move(batch->message));
          } else {
            fallback->Set(std::unexpected(batch.error()));
          }
        },
        asio::detached);
  };
  // Unless lazy, the fallback starts alongside main, so its answer may be ready when main's is
  // turned down. When main's is accepted, the fallback result is simply not read.
  if (!options_.fallbackLazy) co_await startFallback();
  auto main = co_await batchExchange(options_.main, query);
  // Main wins only with a success rcode, at least one address and no address caught by the
  // filters. A success without addresses, such as for a name that has no AAAA record, therefore
  // goes to the fallback as well.
  if (main && main->message.Rcode() == kRcodeSuccess && !main->message.AnswerAddresses().empty() &&
      !fallbackAddressMatches(main->message)) {
    co_return std::move(main->message);
  }
  // From here the fallback's result is final, even if it is an error.
  if (options_.fallbackLazy) co_await startFallback();
  auto answer = co_await fallback->Wait();
  if (!answer) co_return fail("exchange cancelled");
  co_return std::move(*answer);
}

// Every server at once; the first good answer wins and the rest are cancelled. The
// bookkeeping lives on one strand, so cancellation signals are emitted where their
// operations run.
asio::awaitable<Result<Resolver::BatchAnswer>> Resolver::batchExchange(const std::vector<ClientPtr>& servers,
                                                                       const Message& query) {
  // A server with a fixed rcode answers for the whole group, wherever it stands in the list, and
  // the others aren't asked. Its reply is marked not to be cached and skips the failure check
  // below, so a fixed refusal reaches the asker as a reply.
  for (const auto& server : servers) {
    if (auto rcode = server->FixedRcode()) {
      auto reply = co_await server->Exchange(query);
      if (!reply) co_return std::unexpected(reply.error());
      co_return BatchAnswer{std::move(*reply), false};
    }
  }
  if (servers.empty()) co_return fail("all DNS requests failed");

  // Shared by the tasks and the waiting caller. `pending`, `done`, `firstError` and the signals
  // are touched only on the strand, which is why they need no lock. `signals` keeps its size after
  // construction, so the slots bound to its elements stay valid.
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n) : strand(asio::make_strand(ex)), signals(n), pending(n) {}
    asio::strand<asio::any_io_executor> strand;
    std::vector<asio::cancellation_signal> signals;
    std::size_t pending;
    std::optional<Error> firstError;
    bool done = false;
    SharedResult<Result<BatchAnswer>> out;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, servers.size());
  const auto question = *query.FirstQuestion();
  const std::string typeName = TypeName(question.type);

  // The tasks may run on after the caller has stopped waiting, so the server list and the query
  // are copied rather than referenced.
  asio::post(state->strand, [state, servers, q = query.Clone(), question, typeName,
                             timeout = options_.exchangeTimeout]() {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto& server = servers[i];
      auto task = [state, server, q = q.Clone(), question, typeName, timeout, i]() -> asio::awaitable<void> {
        if (log::enabled(log::Level::Debug)) {
          log::debug(fmt::format("[DNS] resolve {} {} from {}", question.name, typeName, server->Address()));
        }
        auto answer = co_await withTimeout(server->Exchange(q), timeout, server->Address());
        // These two rcodes become errors so that another server can still win. Other rcodes, a
        // name error among them, count as good answers.
        if (answer && (answer->Rcode() == kRcodeServerFailure || answer->Rcode() == kRcodeRefused)) {
          answer = failf("server failure: {}", RcodeName(answer->Rcode()));
        }
        if (answer && log::enabled(log::Level::Debug)) {
          log::debug(fmt::format("[DNS] {} --> {} from {}", question.name, answer->AnswerSummary(), server->Address()));
        }
        // Back on the strand (the exchange may have resumed elsewhere).
        co_await asio::post(state->strand, asio::use_awaitable);
        // Counted before the `done` check, so each finished task is accounted for, including those
        // that lose.
        --state->pending;
        if (state->done) co_return;
        if (answer) {
          state->done = true;
          // The winner skips its own signal, as it is the operation now running.
          for (std::size_t j = 0; j < state->signals.size(); ++j) {
            if (j != i) state->signals[j].emit(asio::cancellation_type::terminal);
          }
          state->out.Set(BatchAnswer{std::move(*answer), true});
          co_return;
        }
        if (!state->firstError) state->firstError = answer.error();
        // Only the last failure ends the batch. With three servers, two failures bring `pending`
        // from 3 to 1 and nothing is published; a third brings it to 0 and reports the first error
        // seen.
        if (state->pending == 0) {
          state->done = true;
          state->out.Set(failf("all DNS requests failed, first error: {}", state->firstError->message()));
        }
      };
      asio::co_spawn(state->strand, std::move(task),
                     asio::bind_cancellation_slot(state->signals[i].slot(), asio::detached));
    }
  });
  auto result = co_await state->out.Wait();
  if (!result) co_return fail("all DNS requests failed");
  co_return std::move(*result);
}

// Derives the expiry from the answer itself. The caller's message stays untouched, since it is
// still to be returned.
void Resolver::store(const std::string& key, const Message& answer) {
  auto question = answer.FirstQuestion();
  // ACME challenge records change from one validation to the next, so a cached value could make a
  // new validation fail.
  if (question && question->type == kTypeTXT && LowerName(question->name).starts_with("_acme-challenge.")) {
    log::debug(fmt::format("[DNS] dns cache ignored because of acme challenge for: {}", question->name));
    return;
  }
  Message copy = answer.Clone();
  // EDNS data describes a single exchange between two parties and doesn't belong in an answer
  // replayed to others.
  copy.ClearEdns();
  std::chrono::seconds ttl{0};
  if (copy.Rcode() == kRcodeServerFailure) {
    ttl = kServerFailureCacheTTL;
  } else {
    // The shortest-lived record decides: TTLs of 300 and 60 give 60 seconds. Without any record
    // the TTL is 0, so the expiry is the current time.
    ttl = std::chrono::seconds(copy.MinTTL().value_or(0));
  }
  cache_.Set(key, std::move(copy), Cache::Clock::now() + ttl);
}

// The answer can succeed and still hold no usable address, for example a name error or a lone
// CNAME; that becomes a NoAddress error here. CNAME records in front of the addresses are passed
// over by the type check.
asio::awaitable<Result<resolver::Addresses>> Resolver::lookupType(std::string host, std::uint16_t type) {
  auto query = Message::Query(host, type);
  auto answer = co_await ExchangeContext(query);
  if (!answer) co_return std::unexpected(answer.error());
  resolver::Addresses out;
  for (const auto& record : answer->Answers()) {
    if (record.address && record.type == type) out.push_back(*record.address);
  }
  if (out.empty()) co_return failf(ErrorKind::NoAddress, "{}: {}", resolver::kCouldNotFindIP, host);
  co_return out;
}

asio::awaitable<Result<resolver::Addresses>> Resolver::LookupIPv4(std::string host) {
  // A literal address is settled here without a query.
  if (auto literal = resolver::lookupLiteral(host, resolver::Family::V4)) co_return std::move(*literal);
  co_return co_await lookupType(std::move(host), kTypeA);
}

asio::awaitable<Result<resolver::Addresses>> Resolver::LookupIPv6(std::string host) {
  if (auto literal = resolver::lookupLiteral(host, resolver::Family::V6)) co_return std::move(*literal);
  co_return co_await lookupType(std::move(host), kTypeAAAA);
}

asio::awaitable<Result<resolver::Addresses>> Resolver::LookupIP(std::string host) {
  if (auto literal = resolver::lookupLiteral(host, resolver::Family::Any)) co_return std::move(*literal);
  // With IPv6 off, no AAAA query is sent at all.
  if (!options_.ipv6) co_return co_await lookupType(std::move(host), kTypeA);

  auto self = shared_from_this();
  auto v6 = std::make_shared<SharedResult<Result<resolver::Addresses>>>();
  auto executor = co_await asio::this_coro::executor;
  // AAAA runs as its own task while this coroutine waits for A, so the two queries overlap. `host`
  // is copied because both need it.
  asio::co_spawn(
      executor,
      [self, v6, host]() -> asio::awaitable<void> {
        auto found = co_await self->lookupType(host, kTypeAAAA);
        v6->Set(std::move(found));
      },
      asio::detached);
  auto v4 = co_await lookupType(host, kTypeA);

  using namespace asio::experimental::awaitable_operators;
  // The timer starts only once A has finished. With a wait of 100 ms and A taking 40 ms, AAAA has
  // about 140 ms from its start. The AAAA task isn't stopped when the timer wins, so its answer
  // can still reach the cache.
  asio::steady_timer timer(executor, options_.ipv6Wait);
  auto waited = co_await serialised(v6->Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<Result<resolver::Addresses>> six;
  if (waited.index() == 0) six = std::move(std::get<0>(waited));
  if (!six || !*six) {
    // Both lookups finished and both failed, so the error names the host. If AAAA merely ran out
    // of time, A's own result or error is returned below.
    if (!v4 && six) co_return failf(ErrorKind::NoAddress, "{}: {}", resolver::kCouldNotFindIP, host);
    co_return v4;  // the wait ran out: the A result stands as it is
  }
  // Only AAAA succeeded. When both did, the IPv4 addresses come first in the joined list.
  if (!v4) co_return std::move(*six);
  resolver::Addresses out = std::move(*v4);
  out.insert(out.end(), (*six)->begin(), (*six)->end());
  co_return out;
}

// Local and special addresses are excluded before `inCountry` is asked, so an answer pointing into
// a private network isn't rejected for lying outside the country.
bool geoIPFallbackMatch(const asio::ip::address& raw, const std::function<bool(const asio::ip::address&)>& inCountry) {
  const auto address = resolver::unmap(raw);
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    const bool privateNet = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    const bool linkLocal = b[0] == 169 && b[1] == 254;
    if (privateNet || linkLocal) return false;
  } else {
    const auto v6 = address.to_v6();
    const auto b = v6.to_bytes();
    // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd both match: the unique local
    // range fc00::/7.
    if (v6.is_link_local() || (b[0] & 0xfe) == 0xfc) return false;
  }
  return !inCountry(address);
}

asio::awaitable<Result<asio::ip::address>> ResolveIPWithResolver(std::string host, std::shared_ptr<Resolver> resolver,
                                                                 std::shared_ptr<const config::Hosts> hosts) {
  resolver::Addresses addresses;
  bool fromHosts = false;
  if (hosts) {
    // A hosts entry without addresses doesn't end the search; the lookup below still runs.
    if (auto value = hosts->Lookup(host, true); value && !value->IPs.empty()) {
      addresses = value->IPs;
      fromHosts = true;
    }
  }
  if (!fromHosts) {
    Result<resolver::Addresses> found = fail(ErrorKind::NoAddress, std::string(resolver::kCouldNotFindIP));
    // Despite its name, Invalid() is true when main servers are configured, so this branch is the
    // usable resolver.
    if (resolver && resolver->Invalid()) {
      if (resolver->IPv6()) {
        found = co_await resolver->LookupIP(host);
      } else {
        found = co_await resolver->LookupIPv4(host);
      }
    } else {
      found = co_await resolver::systemResolver()->LookupIP(host);
    }
    if (!found) co_return std::unexpected(found.error());
    addresses = std::move(*found);
  }
  // One generator per thread needs no lock. There is no co_await between here and its use, so the
  // coroutine can't move to another thread in between.
  thread_local std::mt19937 gen(std::random_device{}());
  resolver::Addresses v4, v6;
  for (const auto& a : addresses) (a.is_v4() ? v4 : v6).push_back(a);
  const auto& pick = !v4.empty() ? v4 : v6;
  // Must precede the distribution: its bounds are inclusive, and size() - 1 would wrap around for
  // an empty list.
  if (pick.empty()) co_return failf(ErrorKind::NoAddress, "{}: {}", resolver::kCouldNotFindIP, host);
  std::uniform_int_distribution<std::size_t> dist(0, pick.size() - 1);
  co_return pick[dist(gen)];
}

}  // namespace velmora::engine::dns
