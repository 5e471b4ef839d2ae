#include "engine/dns/service.h"

#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/log.h"
#include "engine/config/hosts.h"

namespace velmora::engine::dns {

namespace {

std::string newId() {
  // Seeded once per thread; the system's random source per query costs a system call.
  thread_local std::mt19937 engine(std::random_device{}());
  thread_local boost::uuids::basic_random_generator<std::mt19937> gen(engine);
  return boost::uuids::to_string(gen());
}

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

Message withQuestionName(const Message& query, const std::string& name) {
  auto q = *query.FirstQuestion();
  Message copy = Message::Query(name, q.type, q.klass);
  copy.SetId(query.Id());
  if (query.HasEdns()) copy.SetEdns(query.EdnsSize(), query.EdnsDO());
  return copy;
}

}  // namespace

Service::Service(std::shared_ptr<Resolver> resolver, std::shared_ptr<Enhancer> enhancer,
                 std::shared_ptr<const config::Hosts> hosts)
    : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)), hosts_(std::move(hosts)) {}

asio::awaitable<Result<Message>> Service::ServeDNS(const Message& query, QueryContext* context) {
  if (!query.FirstQuestion()) co_return fail("at least one question is required");
  QueryContext local;
  QueryContext& ctx = context ? *context : local;
  ctx.id = newId();
  auto answer = co_await hostsStage(ctx, query);
  if (answer && query.HasEdns() && !answer->HasEdns()) answer->SetEdns(kDefaultEdnsSize, query.EdnsDO());
  co_return answer;
}

asio::awaitable<Result<Message>> Service::hostsStage(QueryContext& ctx, const Message& query) {
  const auto q = *query.FirstQuestion();
  const bool eligible = q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
  if (!hosts_ || !enhancer_ || !enhancer_->options().useHosts || !eligible) co_return co_await fakeIPStage(ctx, query);
  const std::string name(TrimDot(q.name));

  auto reply = [&] {
    Message m = EmptyReply(query);
    ctx.type = "host";
    return m;
  };
  if (q.type == kTypeCNAME) {
    auto value = hosts_->Lookup(name, false);
    if (value && value->IsDomain) {
      Message m = reply();
      m.AddAnswer(Record{q.name, kTypeCNAME, kHostsTTL, std::nullopt, value->Domain + "."});
      co_return m;
    }
    co_return co_await fakeIPStage(ctx, query);
  }
  if (auto value = hosts_->Lookup(name, true); value && !value->IPs.empty()) {
    Message m = reply();
    for (const auto& raw : value->IPs) {
      const auto ip = resolver::unmap(raw);
      if ((q.type == kTypeA) != ip.is_v4()) continue;
      m.AddAnswer(Record{q.name, q.type, kHostsTTL, ip, {}});
      enhancer_->InsertHostByIP(ip, name, std::chrono::seconds(kHostsTTL));
    }
    co_return m;
  }
  if (auto alias = hosts_->Lookup(name, false); alias && alias->IsDomain) {
    Message aliased = withQuestionName(query, alias->Domain);
    auto answer = co_await fakeIPStage(ctx, aliased);
    if (!answer) co_return answer;
    answer->SetId(query.Id());
    answer->CopyQuestionFrom(query);
    answer->PrependAnswer(Record{q.name, kTypeCNAME, kHostsTTL, std::nullopt, alias->Domain + "."});
    co_return answer;
  }
  co_return co_await fakeIPStage(ctx, query);
}

asio::awaitable<Result<Message>> Service::fakeIPStage(QueryContext& ctx, const Message& query) {
  if (!enhancer_ || !enhancer_->FakeIPEnabled()) co_return co_await mappingStage(ctx, query);
  const auto q = *query.FirstQuestion();
  const std::string name(TrimDot(q.name));
  const auto& options = enhancer_->options();
  if (options.skipper && options.skipper->ShouldSkipped(name)) co_return co_await mappingStage(ctx, query);
  if (q.type != kTypeA && q.type != kTypeAAAA && q.type != kTypeSVCB && q.type != kTypeHTTPS) {
    co_return co_await mappingStage(ctx, query);
  }
  Message m = EmptyReply(query);
  const auto& pool = q.type == kTypeA ? options.pool4 : q.type == kTypeAAAA ? options.pool6 : nullptr;
  if (pool) m.AddAnswer(Record{q.name, q.type, enhancer_->FakeIPTTL(), pool->Lookup(name), {}});
  m.SetAllTTL(enhancer_->FakeIPTTL());
  ctx.type = "fakeip";
  co_return m;
}

asio::awaitable<Result<Message>> Service::mappingStage(QueryContext& ctx, const Message& query) {
  const auto q = *query.FirstQuestion();
  const bool eligible = q.klass == kClassIN && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
  if (!enhancer_ || !enhancer_->mapping() || !eligible) co_return co_await resolverStage(ctx, query);
  auto answer = co_await resolverStage(ctx, query);
  if (!answer) co_return answer;
  const std::string host(TrimDot(q.name));
  for (const auto& record : answer->Answers()) {
    if (!record.address) continue;
    const auto ip = resolver::unmap(*record.address);
    if (!isGlobalUnicast(ip)) continue;
    enhancer_->InsertHostByIP(ip, host, std::chrono::seconds(std::max<std::uint32_t>(1, record.ttl)));
  }
  co_return answer;
}

asio::awaitable<Result<Message>> Service::resolverStage(QueryContext& ctx, const Message& query) {
  ctx.type = "raw";
  const auto q = *query.FirstQuestion();
  if (q.type == kTypeAAAA && !(resolver_ && resolver_->IPv6())) co_return EmptyReply(query);
  if (!resolver_) co_return fail("no resolver");
  auto answer = co_await resolver_->ExchangeContext(query);
  if (!answer) {
    log::debug(fmt::format("[DNS Server] Exchange {} failed: {}", q.name, answer.error().message()));
    co_return answer;
  }
  answer->SetResponse(true);
  answer->SetAuthoritative(true);
  co_return answer;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Service::HandleWire(std::span<const std::uint8_t> bytes,
                                                                               bool udp) {
  auto query = Message::Parse(bytes);
  if (!query || query->Response()) co_return std::nullopt;
  auto answer = co_await ServeDNS(*query);
  Message reply = answer ? std::move(*answer) : FailureReply(*query);
  std::size_t limit = kMaxMessageSize;
  if (udp) limit = std::max<std::size_t>(512, query->EdnsSize());
  auto wire = reply.Pack(limit);
  if (!wire) co_return std::nullopt;
  co_return std::move(*wire);
}

}  // namespace velmora::engine::dns
