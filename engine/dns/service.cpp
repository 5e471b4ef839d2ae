/*
 * Answers DNS queries through a fixed order of stages: hosts entries, pool addresses, recording of
 * address-to-name mappings, and last a terminal that supplies the resolver's answer. The stages
 * don't suspend; an empty optional from them means the upstream servers must be asked.
 * AnswerLocally runs them with a cache-only terminal, after trying answerPlain, which does the
 * same work on raw bytes, so a change to one path needs its match in the other. ServeDNS runs the
 * stages again with the fetched answer when the first pass comes back empty. Callers use
 * HandleWire for everything, or AnswerLocally followed by HandleUpstream.
 */
#include "engine/dns/service.h"

#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/log.h"
#include "engine/config/hosts.h"
#include "engine/dns/wire.h"

namespace velmora::engine::dns {

namespace {

std::string newId() {
  // Seeded once per thread; the system's random source per query costs a system call.
  thread_local std::mt19937 engine(std::random_device{}());
  // The generator keeps a reference to engine, so both live per thread and engine is declared
  // first.
  thread_local boost::uuids::basic_random_generator<std::mt19937> gen(engine);
  return boost::uuids::to_string(gen());
}

// Decides which answers may be recorded as mappings. Private ranges pass; IPv4 link-local and
// broadcast don't. Callers unmap first, so an IPv4 address inside an IPv6 one gets the IPv4
// checks.
bool isGlobalUnicast(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    if (ip.to_v4() == asio::ip::address_v4::broadcast()) return false;
    return true;
  }
  return !ip.to_v6().is_link_local();
}

// Builds the query for an alias: same id, type, class and EDNS settings under another name. The
// query must have a question, as it is dereferenced unchecked.
Message withQuestionName(const Message& query, const std::string& name) {
  auto q = *query.FirstQuestion();
  Message copy = Message::Query(name, q.type, q.klass);
  copy.SetId(query.Id());
  if (query.HasEdns()) copy.SetEdns(query.EdnsSize(), query.EdnsDO());
  return copy;
}

// The EDNS0 rule after the chain: a query with EDNS0 gets EDNS0 back.
void addEdns(const Message& query, Result<Message>& answer) {
  // The size is this server's own, while the DO bit echoes the client's. A failed answer has no
  // message to extend and is left alone.
  if (answer && query.HasEdns() && !answer->HasEdns()) answer->SetEdns(kDefaultEdnsSize, query.EdnsDO());
}

}  // namespace

Service::Service(std::shared_ptr<Resolver> resolver, std::shared_ptr<Enhancer> enhancer,
                 std::shared_ptr<const config::Hosts> hosts)
    : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)), hosts_(std::move(hosts)) {}

// The query is held by reference across suspensions, so the caller must keep it alive until the
// result arrives. A null context is replaced by a local one.
asio::awaitable<Result<Message>> Service::ServeDNS(const Message& query, QueryContext* context) {
  if (!query.FirstQuestion()) co_return fail("at least one question is required");
  QueryContext local;
  QueryContext& ctx = context ? *context : local;
  ctx.id = newId();
  auto answer = co_await serve(ctx, query);
  addEdns(query, answer);
  co_return answer;
}

// Tries to finish from local data, and otherwise fetches and runs the stages a second time. The
// wrapper around resolverLocal notes which message reached the resolver, since after a hosts alias
// that is not the client's own query.
asio::awaitable<Result<Message>> Service::serve(QueryContext& ctx, const Message& query) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Message> upstreamQuery;
  auto local = [&](QueryContext& c, const Message& m, const Question& q) {
    auto answer = resolverLocal(c, m, q, executor);
    if (!answer) upstreamQuery.emplace(m.Clone());
    return answer;
  };
  if (auto answer = chain(ctx, query, local)) co_return std::move(*answer);

  // The query (or the alias it stands for) needs the resolver's exchange; then the chain
  // runs again with that answer, which adds what the stages above the resolver add.
  const auto q = *upstreamQuery->FirstQuestion();
  Result<Message> fetched = co_await resolver_->ExchangeContext(*upstreamQuery);
  if (!fetched) {
    if (log::enabled(log::Level::Debug)) {
      log::debug(fmt::format("[DNS Server] Exchange {} failed: {}", q.name, fetched.error().message()));
    }
  } else {
    // Gives fetched answers the same flags that resolverLocal puts on cached ones.
    fetched->SetResponse(true);
    fetched->SetAuthoritative(true);
  }
  // Moving fetched out is fine because one pass reaches the terminal at most once. A failed
  // exchange travels the same way, and the later stages hand it on unchanged.
  auto given = [&](QueryContext& c, const Message&, const Question&) -> std::optional<Result<Message>> {
    c.type = "raw";
    return std::move(fetched);
  };
  // Never empty: this terminal always supplies a result, so the dereference below holds.
  auto answer = chain(ctx, query, given);
  co_return std::move(*answer);
}

// The hosts stage and entry to the others. An empty optional means that the terminal had no local
// answer; an error is a finished result.
template <class Terminal>
std::optional<Result<Message>> Service::chain(QueryContext& ctx, const Message& query, Terminal& terminal) {
  const auto first = query.FirstQuestion();
  if (!first) return Result<Message>(fail("at least one question is required"));
  const Question& q = *first;
  const bool eligible = q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
  if (!hosts_ || !enhancer_ || !enhancer_->options().useHosts || !eligible) {
    return fakeIPStage(ctx, query, q, terminal);
  }
  const std::string name(TrimDot(q.name));

  auto reply = [&] {
    Message m = EmptyReply(query);
    ctx.type = "host";
    return m;
  };
  if (q.type == kTypeCNAME) {
    auto value = hosts_->Lookup(name, false);
    // A CNAME question is answered here only for an alias; an entry that holds addresses goes on
    // to the later stages.
    if (value && value->IsDomain) {
      Message m = reply();
      m.AddAnswer(Record{q.name, kTypeCNAME, kHostsTTL, std::nullopt, value->Domain + "."});
      return Result<Message>(std::move(m));
    }
    return fakeIPStage(ctx, query, q, terminal);
  }
  if (auto value = hosts_->Lookup(name, true); value && !value->IPs.empty()) {
    Message m = reply();
    for (const auto& raw : value->IPs) {
      const auto ip = resolver::unmap(raw);
      // Addresses of the other family are skipped, yet the reply is still final: an A question for
      // an entry with only IPv6 addresses gets an empty answer and isn't sent upstream.
      if ((q.type == kTypeA) != ip.is_v4()) continue;
      m.AddAnswer(Record{q.name, q.type, kHostsTTL, ip, {}});
      enhancer_->InsertHostByIP(ip, name, std::chrono::seconds(kHostsTTL));
    }
    return Result<Message>(std::move(m));
  }
  // The later stages run under the alias name, and the reply is then dressed as one for the
  // original question. If a.test stands for b.test, the client sees the question a.test, a CNAME
  // to b.test, then the records of b.test.
  if (auto alias = hosts_->Lookup(name, false); alias && alias->IsDomain) {
    Message aliased = withQuestionName(query, alias->Domain);
    const auto aliasQuestion = *aliased.FirstQuestion();
    auto answer = fakeIPStage(ctx, aliased, aliasQuestion, terminal);
    // An empty result goes back as it is, so that serve can fetch the alias; the second pass comes
    // through here again and adds the CNAME.
    if (!answer || !*answer) return answer;
    (*answer)->SetId(query.Id());
    (*answer)->CopyQuestionFrom(query);
    (*answer)->PrependAnswer(Record{q.name, kTypeCNAME, kHostsTTL, std::nullopt, alias->Domain + "."});
    return answer;
  }
  return fakeIPStage(ctx, query, q, terminal);
}

template <class Terminal>
std::optional<Result<Message>> Service::fakeIPStage(QueryContext& ctx, const Message& query, const Question& q,
                                                    Terminal& terminal) {
  // Without pool answers, for other types and for names the skipper exempts, the query moves on to
  // the mapping stage.
  if (!enhancer_ || !enhancer_->FakeIPEnabled()) return mappingStage(ctx, query, q, terminal);
  if (q.type != kTypeA && q.type != kTypeAAAA && q.type != kTypeSVCB && q.type != kTypeHTTPS) {
    return mappingStage(ctx, query, q, terminal);
  }
  const std::string name(TrimDot(q.name));
  const auto& options = enhancer_->options();
  if (options.skipper && options.skipper->ShouldSkipped(name)) return mappingStage(ctx, query, q, terminal);
  Message m = EmptyReply(query);
  const auto& pool = q.type == kTypeA ? options.pool4 : q.type == kTypeAAAA ? options.pool6 : nullptr;
  // SVCB and HTTPS questions have no pool, nor does an address family left unconfigured. They get
  // an empty reply here instead of an upstream answer.
  if (pool) m.AddAnswerToQuestion(enhancer_->FakeIPTTL(), pool->Lookup(name));
  m.SetAllTTL(enhancer_->FakeIPTTL());
  ctx.type = "fakeip";
  return Result<Message>(std::move(m));
}

// Passes the terminal's answer through unchanged, recording on the way which name its addresses
// were asked under.
template <class Terminal>
std::optional<Result<Message>> Service::mappingStage(QueryContext& ctx, const Message& query, const Question& q,
                                                     Terminal& terminal) {
  const bool eligible = q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
  if (!enhancer_ || !enhancer_->mapping() || !eligible) return terminal(ctx, query, q);
  auto answer = terminal(ctx, query, q);
  if (!answer || !*answer) return answer;
  // Addresses are filed under the name in the question, not the record's owner: when a.test leads
  // by CNAME to b.test, the address of b.test is recorded for a.test.
  const std::string host(TrimDot(q.name));
  for (const auto& record : (*answer)->Answers()) {
    if (!record.address) continue;
    const auto ip = resolver::unmap(*record.address);
    if (!isGlobalUnicast(ip)) continue;
    // A TTL of 0 becomes one second, so the entry isn't already expired when it is inserted.
    enhancer_->InsertHostByIP(ip, host, std::chrono::seconds(std::max<std::uint32_t>(1, record.ttl)));
  }
  return answer;
}

// The terminal that stays on this thread. An empty optional is a cache miss, the signal to go
// upstream.
std::optional<Result<Message>> Service::resolverLocal(QueryContext& ctx, const Message& query, const Question& q,
                                                      const asio::any_io_executor& executor) {
  ctx.type = "raw";
  // Comes before the resolver check on purpose of order: with no resolver, AAAA gets an empty
  // reply while an A question gets an error.
  if (q.type == kTypeAAAA && !(resolver_ && resolver_->IPv6())) return Result<Message>(EmptyReply(query));
  if (!resolver_) return Result<Message>(fail("no resolver"));
  auto cached = resolver_->CachedAnswer(query, q, executor);
  if (!cached) return std::nullopt;
  cached->SetResponse(true);
  cached->SetAuthoritative(true);
  return Result<Message>(std::move(*cached));
}

// An error becomes a failure reply, so the client hears back instead of timing out. Over UDP the
// limit is the client's advertised size but at least 512: 1232 stays 1232, and 400 becomes 512.
Result<std::vector<std::uint8_t>> Service::reply(const Message& query, Result<Message> answer, bool udp) const {
  Message reply = answer ? std::move(*answer) : FailureReply(query);
  std::size_t limit = kMaxMessageSize;
  if (udp) limit = std::max<std::size_t>(512, query.EdnsSize());
  return reply.Pack(limit);
}

// The whole path in one call. The bytes are read again after the local attempt, so they must stay
// valid until the coroutine ends.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> Service::HandleWire(std::span<const std::uint8_t> bytes,
                                                                              bool udp) {
  std::vector<std::uint8_t> out;
  const auto executor = co_await asio::this_coro::executor;
  switch (AnswerLocally(bytes, udp, out, executor)) {
    case Local::Answered: co_return std::move(out);
    case Local::Dropped: co_return std::nullopt;
    case Local::NeedsUpstream: break;
  }
  co_return co_await HandleUpstream(bytes, udp);
}

// Parses the bytes anew and starts from the first stage, so an answer cached since AnswerLocally
// ran is still used. Unreadable input and messages that are themselves responses get no reply.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> Service::HandleUpstream(std::span<const std::uint8_t> bytes,
                                                                                  bool udp) {
  auto query = Message::Parse(bytes);
  if (!query || query->Response()) co_return std::nullopt;
  auto answer = co_await ServeDNS(*query);
  auto wire = reply(*query, std::move(answer), udp);
  if (!wire) co_return std::nullopt;
  co_return std::move(*wire);
}

// Runs to completion without suspending, so io threads can call it inline. The contents of out
// count only for Answered; other results may leave partial bytes in it.
Service::Local Service::AnswerLocally(std::span<const std::uint8_t> bytes, bool udp, std::vector<std::uint8_t>& out,
                                      const asio::any_io_executor& executor) {
  if (auto plain = wire::ParseQuery(bytes)) {
    switch (answerPlain(bytes, *plain, udp, out)) {
      case Plain::Answered: return Local::Answered;
      case Plain::Upstream: return Local::NeedsUpstream;
      case Plain::Codec: break;
    }
  }
  auto query = Message::Parse(bytes);
  if (!query || query->Response()) return Local::Dropped;
  QueryContext ctx;
  auto terminal = [&](QueryContext& c, const Message& m, const Question& q) {
    return resolverLocal(c, m, q, executor);
  };
  auto answer = chain(ctx, *query, terminal);
  if (!answer) return Local::NeedsUpstream;
  addEdns(*query, *answer);
  auto packed = reply(*query, std::move(*answer), udp);
  if (!packed) return Local::Dropped;
  out = std::move(*packed);
  return Local::Answered;
}

// The chain for a plain query, on its wire bytes. It handles what it can answer as the
// chain would, byte for byte, and leaves the rest (hosts entries, stale or odd-shaped
// cache entries, debug logging, truncation) to the codec path.
Service::Plain Service::answerPlain(std::span<const std::uint8_t> bytes, const wire::Query& q, bool udp,
                                    std::vector<std::uint8_t>& out) {
  // The buffers keep their capacity between queries. Sharing them per thread works because the
  // function neither suspends nor calls itself; host is a view into name, which must not change
  // while host is in use.
  thread_local std::string name;
  thread_local std::string key;
  if (!wire::NameText(bytes.subspan(wire::kHeaderSize, q.nameEnd - wire::kHeaderSize), name)) return Plain::Codec;
  const std::string_view host = TrimDot(name);
  const bool ipQuestion = q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
  // A name with a hosts entry goes to the codec path, where chain builds the alias and address
  // replies.
  if (ipQuestion && hosts_ && enhancer_ && enhancer_->options().useHosts && hosts_->Search(host) != nullptr) {
    return Plain::Codec;
  }

  // Mirrors fakeIPStage, including the empty reply when there is no pool for the type.
  if (enhancer_ && enhancer_->FakeIPEnabled() &&
      (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeSVCB || q.type == kTypeHTTPS)) {
    const auto& options = enhancer_->options();
    if (!options.skipper || !options.skipper->ShouldSkipped(host)) {
      wire::BeginReply(bytes, q, out);
      const auto& pool = q.type == kTypeA ? options.pool4 : q.type == kTypeAAAA ? options.pool6 : nullptr;
      if (pool) wire::AppendAddress(out, enhancer_->FakeIPTTL(), pool->Lookup(host));
      if (q.edns) wire::AppendOpt(out, kDefaultEdnsSize, q.ednsDO);
      return Plain::Answered;
    }
  }

  // Mirrors the first check in resolverLocal and, like it, must come before the test for a missing
  // resolver.
  if (q.type == kTypeAAAA && !(resolver_ && resolver_->IPv6())) {
    wire::BeginReply(bytes, q, out);
    if (q.edns) wire::AppendOpt(out, kDefaultEdnsSize, q.ednsDO);
    return Plain::Answered;
  }
  if (!resolver_ || log::enabled(log::Level::Debug)) return Plain::Codec;
  MakeQuestionKey(name, q.type, q.klass, key);
  auto hit = resolver_->cache().Get(key);
  if (!hit) return Plain::Upstream;
  // Equal nameEnd means that both names take the same number of bytes, so the question can be
  // overwritten in place and the stored TTL offsets stay right.
  if (hit->stale || !hit->entry->wire || hit->entry->wire->nameEnd != q.nameEnd) return Plain::Codec;
  const wire::Indexed& cached = *hit->entry->wire;
  out.assign(cached.bytes.begin(), cached.bytes.end());
  wire::put16(out.data(), q.id);
  wire::put16(out.data() + 2, wire::get16(out.data() + 2) | wire::kFlagQR | wire::kFlagAA);
  // Echoes the name with the client's own bytes rather than those of the query that filled the
  // cache.
  std::copy(bytes.begin() + wire::kHeaderSize, bytes.begin() + static_cast<std::ptrdiff_t>(q.nameEnd),
            out.begin() + wire::kHeaderSize);
  // Whole seconds left, rounded down, and 0 once expired. With 120 left, a TTL of 300 is cut to
  // 120 and one of 60 stays.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->expire - Cache::Clock::now()).count();
  const auto cap = static_cast<std::uint32_t>(std::max<long>(0, left));
  for (const auto offset : cached.ttlOffsets) {
    if (wire::get32(out.data() + offset) > cap) wire::put32(out.data() + offset, cap);
  }
  if (q.edns) wire::AppendOpt(out, kDefaultEdnsSize, q.ednsDO);
  // Checked after the OPT record is added, since that counts towards the size. A 700-byte reply to
  // a client without EDNS exceeds 512 and goes to the codec path. Leaving before the mappings are
  // inserted avoids doing so twice, as that path inserts its own.
  if (udp && out.size() > std::max<std::size_t>(512, q.edns ? q.ednsSize : 0)) return Plain::Codec;
  if (ipQuestion && enhancer_ && enhancer_->mapping()) {
    for (const auto& record : cached.addresses) {
      const auto ip = resolver::unmap(record.ip);
      if (!isGlobalUnicast(ip)) continue;
      // Read back from the reply after the cut above, so a mapping lasts no longer than the TTL
      // the client was given, apart from the one-second minimum.
      const std::uint32_t ttl = wire::get32(out.data() + record.ttlOffset);
      enhancer_->InsertHostByIP(ip, std::string(host), std::chrono::seconds(std::max<std::uint32_t>(1, ttl)));
    }
  }
  return Plain::Answered;
}

}  // namespace velmora::engine::dns
