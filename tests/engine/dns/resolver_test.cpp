// The resolver against real and scripted upstreams: transports, cache, shared
// exchanges, batch errors, fallback and the address lookups.
#include "engine/dns/resolver.h"

#include <gtest/gtest.h>

#include "engine/config/dns.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;
using test::answerWith;
using test::await;
using test::ScriptedClient;

// Only net and address are set, the other fields keep their defaults. An empty net stands for
// plain UDP in these tests.
config::NameServer server(std::string net, std::string addr) {
  config::NameServer ns;
  ns.Net = std::move(net);
  ns.Addr = std::move(addr);
  return ns;
}

std::vector<ClientPtr> udpTo(const std::string& address) {
  auto client = MakeClient(server("", address), nullptr);
  EXPECT_TRUE(client);
  return {*client};
}

std::shared_ptr<ScriptedClient> scripted(std::vector<std::string> addresses, std::uint32_t ttl = 300,
                                         std::uint8_t rcode = kRcodeSuccess) {
  // The lambda captures by value because the client keeps it after this function has returned.
  // References to the parameters would dangle by the time of the first exchange.
  return std::make_shared<ScriptedClient>([=](const Message& q) { return answerWith(q, addresses, ttl, rcode); });
}

// With ipv6 left false the tests deal in A records alone, so a test that expects AAAA results has
// to pass true.
std::shared_ptr<Resolver> resolverOf(std::vector<ClientPtr> main, bool ipv6 = false) {
  ResolverOptions options;
  options.main = std::move(main);
  options.ipv6 = ipv6;
  return Resolver::New(std::move(options));
}

// One dnsmasq process serves the whole suite, so its query log is shared as well. A test that
// counts queries needs a name no other test asks for, as cache.a.test is.
class DnsmasqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An --address entry also covers the names below its domain, so cache.a.test resolves to
    // 10.1.2.3. The entry for nx.test has no address, which makes dnsmasq answer that such names
    // do not exist. The local TTL of 300 is the starting value for the cache test.
    upstream_ = new test::Dnsmasq({"--address=/a.test/10.1.2.3", "--address=/v6.test/2001:db8::7",
                                   "--address=/v6.test/10.7.7.7", "--address=/nx.test/", "--local-ttl=300"});
  }
  static void TearDownTestSuite() {
    // Deleting the object sends the child SIGTERM and waits for it before its temporary directory
    // is removed, since members are destroyed in reverse order.
    delete upstream_;
    upstream_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so no test runs against a dnsmasq that is
  // not answering.
  void SetUp() override { ASSERT_TRUE(upstream_->ready()) << "dnsmasq did not start"; }
  static test::Dnsmasq* upstream_;
};
test::Dnsmasq* DnsmasqTest::upstream_ = nullptr;

TEST_F(DnsmasqTest, PlainUdpAndTcpTransportsAnswer) {
  for (const char* net : {"", "tcp"}) {
    auto client = MakeClient(server(net, upstream_->address()), nullptr);
    ASSERT_TRUE(client) << client.error().message();
    auto query = Message::Query("a.test", kTypeA);
    // A fixed id shows that the reply carries the caller's id, whichever transport took the query.
    query.SetId(4321);
    // await blocks on a future without a limit of its own, so the 5 s timeout turns a silent
    // transport into a failed test instead of a hang.
    auto answer = await(withTimeout((*client)->Exchange(query), 5s, "exchange"));
    ASSERT_TRUE(answer) << net << ": " << answer.error().message();
    EXPECT_EQ(answer->Id(), 4321);
    ASSERT_EQ(answer->AnswerAddresses().size(), 1u) << net;
    EXPECT_EQ(answer->AnswerAddresses()[0].to_string(), "10.1.2.3");
  }
}

TEST_F(DnsmasqTest, SecondLookupComesFromTheCacheWithReducedTTL) {
  auto r = resolverOf(udpTo(upstream_->address()));
  auto first = await(r->ExchangeContext(Message::Query("cache.a.test", kTypeA)));
  ASSERT_TRUE(first) << first.error().message();
  // TTLs count whole seconds, so the wait must pass one full second for the cached 300 to drop to
  // 299 or less.
  std::this_thread::sleep_for(1100ms);
  auto second = await(r->ExchangeContext(Message::Query("cache.a.test", kTypeA)));
  ASSERT_TRUE(second);
  // The log is what proves the cache was used: a second upstream query would make this 2, even if
  // the answers looked alike.
  EXPECT_EQ(upstream_->queriesFor("cache.a.test"), 1);
  ASSERT_EQ(second->Answers().size(), 1u);
  EXPECT_LT(second->Answers()[0].ttl, 300u);
  // The lower bound leaves about five seconds for a slow machine, while still catching a TTL that
  // is reduced far too much.
  EXPECT_GE(second->Answers()[0].ttl, 295u);
}

TEST_F(DnsmasqTest, LookupIPPutsIPv4First) {
  // IPv6 is switched on so that the lookup asks for both families. v6.test has one address of
  // each, which makes the order of the result visible.
  auto r = resolverOf(udpTo(upstream_->address()), true);
  auto addresses = await(r->LookupIP("v6.test"));
  ASSERT_TRUE(addresses) << addresses.error().message();
  ASSERT_EQ(addresses->size(), 2u);
  EXPECT_EQ((*addresses)[0].to_string(), "10.7.7.7");
  EXPECT_EQ((*addresses)[1].to_string(), "2001:db8::7");
  // This name falls under nx.test and has no address. The lookup reports that as an error naming
  // the host, not as an empty list.
  auto none = await(r->LookupIPv4("missing.nx.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "couldn't find ip: missing.nx.test");
}

TEST(ResolverTest, LiteralAddressesAndTheirFamilies) {
  auto r = resolverOf({scripted({"10.0.0.1"})});
  auto v4 = await(r->LookupIPv4("192.0.2.1"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->at(0).to_string(), "192.0.2.1");
  // A literal of the other family is an error, not an empty result, and it is not replaced by the
  // upstream's address.
  auto wrong = await(r->LookupIPv4("2001:db8::1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ip version error");
  auto wrong6 = await(r->LookupIPv6("192.0.2.1"));
  ASSERT_FALSE(wrong6);
  EXPECT_EQ(wrong6.error().message(), "ip version error");
}

TEST(ResolverTest, IdenticalQuestionsShareOneUpstreamExchange) {
  auto upstream = scripted({"10.0.0.9"});
  // The delay keeps the first exchange in flight while the second question arrives. Without it the
  // second could be answered from the cache, and a count of 1 would not prove sharing.
  upstream->delay = 200ms;
  auto r = resolverOf({upstream});
  // The resolver is passed as a parameter, so the coroutine frame holds its own reference until
  // both exchanges are done. A capture would live in the closure object instead.
  auto both = await([](std::shared_ptr<Resolver> r) -> asio::awaitable<std::pair<Result<Message>, Result<Message>>> {
    using namespace asio::experimental::awaitable_operators;
    auto q1 = Message::Query("same.test", kTypeA);
    auto q2 = Message::Query("same.test", kTypeA);
    q1.SetId(1);
    q2.SetId(2);
    // The && operator runs both exchanges concurrently and resumes when both have finished. Two
    // co_await expressions in a row would not overlap.
    auto [a, b] = co_await (r->ExchangeContext(q1) && r->ExchangeContext(q2));
    co_return std::make_pair(std::move(a), std::move(b));
  }(r));
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(upstream->count.load(), 1);
  // Both callers get the one upstream answer, but each copy must carry the id of its own query, or
  // a client would reject it.
  EXPECT_EQ(both.first->Id(), 1);
  EXPECT_EQ(both.second->Id(), 2);
}

TEST(ResolverTest, StaleEntryIsAnsweredAtOnceWithTTLOneAndRefreshed) {
  // A TTL of 1 lets the entry expire within the 1100 ms sleep below, so the second query finds it
  // stale.
  auto upstream = scripted({"10.0.0.5"}, 1);
  auto r = resolverOf({upstream});
  ASSERT_TRUE(await(r->ExchangeContext(Message::Query("stale.test", kTypeA))));
  std::this_thread::sleep_for(1100ms);
  // The refresh is held upstream: an answer now can only come from the stale entry.
  upstream->held = true;
  auto stale = await(r->ExchangeContext(Message::Query("stale.test", kTypeA)));
  ASSERT_TRUE(stale) << stale.error().message();
  ASSERT_EQ(stale->Answers().size(), 1u);
  EXPECT_EQ(stale->Answers()[0].ttl, 1u);
  // The refresh runs in the background, so its start is polled for, at most 200 times 5 ms, about
  // one second. The scripted client counts an exchange before it checks held, so the blocked
  // refresh still shows up as the second one.
  for (int i = 0; i < 200 && upstream->count.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(upstream->count.load(), 2) << "no background refresh";
  // Releasing the upstream lets the refresh finish. It would otherwise go on polling on the thread
  // pool that the later tests share.
  upstream->held = false;
}

TEST(ResolverTest, CacheRules) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint8_t rcode;
    bool cached;
  };
  // Both cases are TXT questions with the same empty successful reply, so the name alone decides
  // whether the reply is stored. ACME challenge records change between checks, and a cached one
  // could make a validation fail.
  const Case cases[] = {
      {"_acme-challenge.example.test", kTypeTXT, kRcodeSuccess, false},
      {"txt.example.test", kTypeTXT, kRcodeSuccess, true},
  };
  for (const auto& c : cases) {
    auto upstream = std::make_shared<ScriptedClient>([&](const Message& q) {
      Message m = EmptyReply(q);
      m.SetRcode(c.rcode);
      return Result<Message>(std::move(m));
    });
    auto r = resolverOf({upstream});
    ASSERT_TRUE(await(r->ExchangeContext(Message::Query(c.name, c.type))));
    EXPECT_EQ(r->cache().size(), c.cached ? 1u : 0u) << c.name;
  }
}

TEST(ResolverTest, BatchErrorsAndRcodeServers) {
  auto failing = std::make_shared<ScriptedClient>([](const Message&) -> Result<Message> { return fail("boom"); });
  auto servfail = scripted({}, 60, kRcodeServerFailure);
  struct Case {
    std::vector<ClientPtr> servers;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{failing}, "all DNS requests failed, first error: boom"},
      {{servfail}, "all DNS requests failed, first error: server failure: SERVFAIL"},
      {{failing, scripted({"10.0.0.2"})}, ""},
  };
  for (const auto& c : cases) {
    auto r = resolverOf(c.servers);
    auto answer = await(r->ExchangeContext(Message::Query("batch.test", kTypeA)));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
  // An rcode server answers without asking anyone, and nothing is cached.
  auto rcode = MakeClient(server("rcode", "name_error"), nullptr);
  ASSERT_TRUE(rcode);
  auto upstream = scripted({"10.0.0.3"});
  // The rcode server is listed second on purpose: it must decide the answer even with an ordinary
  // upstream ahead of it, which then sees no query at all.
  auto r = resolverOf({upstream, *rcode});
  auto answer = await(r->ExchangeContext(Message::Query("any.test", kTypeTXT)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Rcode(), kRcodeNameError);
  EXPECT_EQ(upstream->count.load(), 0);
  EXPECT_EQ(r->cache().size(), 0u);
}

TEST(ResolverTest, FirstGoodAnswerWinsOverASlowServer) {
  auto slow = scripted({"10.0.0.1"});
  // Holding the first server makes the outcome independent of timing. If the resolver waited for
  // every server, await would not return.
  slow->held = true;
  auto fast = scripted({"10.0.0.2"});
  auto r = resolverOf({slow, fast});
  auto answer = await(r->ExchangeContext(Message::Query("race.test", kTypeA)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->AnswerAddresses().at(0).to_string(), "10.0.0.2");
  // If the losing exchange is still polling on the shared pool, this lets it end.
  slow->held = false;
}

TEST(ResolverTest, FallbackWithInvertedGeoIPFilter) {
  // "In the country" here means 203.0.113.0/24.
  auto inCountry = [](const asio::ip::address& a) { return a.to_string().starts_with("203.0.113."); };
  struct Case {
    std::vector<std::string> mainAnswer;
    std::string expected;
  };
  const Case cases[] = {
      {{"192.168.1.10"}, "192.168.1.10"},            // private: main trusted
      {{"203.0.113.5"}, "203.0.113.5"},              // in the country: main trusted
      {{"198.51.100.1"}, "8.8.4.4"},                 // foreign public: fallback
      {{"203.0.113.5", "198.51.100.1"}, "8.8.4.4"},  // any foreign address: fallback
      {{}, "8.8.4.4"},                               // no address: fallback
  };
  for (const auto& c : cases) {
    ResolverOptions options;
    options.main = {scripted(c.mainAnswer)};
    options.fallback = {scripted({"8.8.4.4"})};
    // The filter refers to inCountry by reference, so that lambda has to outlive each resolver
    // built in this loop.
    options.fallbackIPFilters = {[&](const asio::ip::address& a) { return geoIPFallbackMatch(a, inCountry); }};
    auto r = Resolver::New(std::move(options));
    auto answer = await(r->ExchangeContext(Message::Query("geo.test", kTypeA)));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->AnswerAddresses().at(0).to_string(), c.expected);
  }
}

TEST(ResolverTest, PolicyAndFallbackDomainChooseTheServers) {
  auto main = scripted({"10.0.0.1"});
  auto policy = scripted({"10.0.0.2"});
  auto fallback = scripted({"10.0.0.3"});
  ResolverOptions options;
  options.main = {main};
  options.fallback = {fallback};
  options.fallbackLazy = true;
  options.policy = {ServerPolicy{[](std::string_view h) { return h.ends_with("corp.test"); }, {policy}}};
  // The comparison has no trailing dot, so filters are handed the host name in its plain form and
  // not as it stands in the question.
  options.fallbackDomainFilters = {[](std::string_view h) { return h == "blocked.test"; }};
  auto r = Resolver::New(std::move(options));
  const std::pair<const char*, const char*> cases[] = {
      {"www.corp.test", "10.0.0.2"}, {"blocked.test", "10.0.0.3"}, {"plain.test", "10.0.0.1"}};
  for (const auto& [name, expected] : cases) {
    auto answer = await(r->ExchangeContext(Message::Query(name, kTypeA)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->AnswerAddresses().at(0).to_string(), expected) << name;
  }
  EXPECT_EQ(fallback->count.load(), 1);  // lazy: only for the fallback-only name
}

TEST(ResolverTest, LookupIPWaitsOnlyBrieflyForIPv6) {
  auto upstream = std::make_shared<ScriptedClient>(
      [](const Message& q) { return answerWith(q, {q.FirstQuestion()->type == kTypeA ? "10.0.0.1" : "2001:db8::1"}); });
  auto r = resolverOf({upstream}, true);
  auto both = await(r->LookupIP("dual.test"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);

  // AAAA held: the A result stands alone once the wait is over.
  auto slow6 = std::make_shared<ScriptedClient>([&](const Message& q) -> Result<Message> {
    if (q.FirstQuestion()->type == kTypeAAAA) {
      // The held switch would stop the A query too, since it covers the whole client. Sleeping
      // here delays AAAA alone, at the cost of one of the four pool threads, and the A query
      // proceeds on another.
      std::this_thread::sleep_for(400ms);
      return answerWith(q, {"2001:db8::1"});
    }
    return answerWith(q, {"10.0.0.1"});
  });
  auto r2 = resolverOf({slow6}, true);
  auto onlyA = await(r2->LookupIP("slow6.test"));
  ASSERT_TRUE(onlyA);
  ASSERT_EQ(onlyA->size(), 1u);
  EXPECT_TRUE(onlyA->at(0).is_v4());

  auto failing = std::make_shared<ScriptedClient>([](const Message&) -> Result<Message> { return fail("down"); });
  auto r3 = resolverOf({failing}, true);
  auto none = await(r3->LookupIP("down.test"));
  ASSERT_FALSE(none);
  // When both families fail, the lookup reports that no address was found and leaves out the
  // upstream's own text, here "down".
  EXPECT_EQ(none.error().message(), "couldn't find ip: down.test");
}

TEST(ResolverTest, ExchangeTimeLimit) {
  asio::io_context io;
  // A server that never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = MakeClient(server("", "127.0.0.1:" + std::to_string(silent.local_endpoint().port())), nullptr);
  ASSERT_TRUE(client);
  ResolverOptions options;
  options.main = {*client};
  // The limit is set on the resolver, not around await as in the transport test, because the
  // resolver's own cut-off is what is measured.
  options.exchangeTimeout = 300ms;
  auto r = Resolver::New(std::move(options));
  auto answer = await(r->ExchangeContext(Message::Query("silent.test", kTypeA)));
  ASSERT_FALSE(answer);
  // Just the timeout part is searched for, so the wording around it may vary.
  EXPECT_NE(answer.error().message().find("i/o timeout"), std::string::npos) << answer.error().message();
}

}  // namespace
}  // namespace velmora::engine::dns
