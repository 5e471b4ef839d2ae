// The handler chain and the DNS listener, with dnsmasq as the upstream and dig/kdig as
// clients.
#include "engine/dns/service.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/config/dns.h"
#include "engine/config/domain_trie.h"
#include "engine/config/hosts.h"
#include "engine/dns/server.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::run;

// The range must be a valid one, since both results are dereferenced without a check. Each call
// makes a new pool with no addresses given out.
std::shared_ptr<fakeip::Pool> pool(const char* range) {
  fakeip::PoolOptions options;
  options.ipNet = *fakeip::Network::Parse(range);
  return *fakeip::Pool::New(options);
}

// The value list of a name holds either addresses or one other name, which makes the entry an
// alias. A bad entry fails the calling test under its name.
std::shared_ptr<const config::Hosts> hostsTable(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
  config::DomainTrie<config::HostValue> trie;
  for (auto& [name, values] : entries) {
    auto value = config::NewHostValue(values);
    EXPECT_TRUE(value) << name;
    EXPECT_TRUE(trie.Insert(name, *value));
  }
  return std::make_shared<config::Hosts>(std::move(trie));
}

// The upstream is a static member that ListenerTest inherits. gtest runs the suite set-up once for
// each of the two suites, so teardown resets the pointer before the other suite may start its own
// dnsmasq.
class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ =
        new test::Dnsmasq({"--address=/a.test/10.1.2.3", "--address=/real.test/10.9.9.9",
                           "--address=/alias-target.test/10.4.4.4", "--txt-record=txt.test,hello", "--local-ttl=120"});
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(upstream_->ready()) << "dnsmasq did not start"; }

  // Leaving ipv6 false makes the resolver give AAAA questions an empty answer, which the
  // redir-host test relies on.
  static std::shared_ptr<Resolver> upstreamResolver(bool ipv6 = false) {
    config::NameServer ns;
    ns.Addr = upstream_->address();
    ResolverOptions options;
    options.main = {*MakeClient(ns, nullptr)};
    options.ipv6 = ipv6;
    return Resolver::New(std::move(options));
  }

  static ServicePtr fakeIPService(fakeip::FilterMode mode = fakeip::FilterMode::Blacklist,
                                  std::shared_ptr<const config::Hosts> hosts = nullptr) {
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->mode = mode;
    skipper->hosts.push_back([](std::string_view h) { return h == "real.test"; });
    EnhancerOptions options;
    options.mode = DNSMode::FakeIP;
    options.pool4 = pool("198.18.0.1/16");
    options.skipper = skipper;
    options.fakeIPTTL = 1;
    return std::make_shared<Service>(upstreamResolver(), std::make_shared<Enhancer>(options), std::move(hosts));
  }

  // The context is optional. When given, its type field tells after the call which part of the
  // chain answered: "fakeip", "host" or "raw".
  static Result<Message> ask(const ServicePtr& service, const char* name, std::uint16_t type,
                             QueryContext* ctx = nullptr) {
    auto query = Message::Query(name, type);
    return await(service->ServeDNS(query, ctx));
  }

  static test::Dnsmasq* upstream_;
};
test::Dnsmasq* ChainTest::upstream_ = nullptr;

TEST_F(ChainTest, FakeAddressesInOrderAndStable) {
  auto service = fakeIPService();
  const std::pair<const char*, const char*> cases[] = {
      {"first.test", "198.18.0.4"}, {"second.test", "198.18.0.5"}, {"FIRST.test", "198.18.0.4"}};
  for (const auto& [name, expected] : cases) {
    // A new context for each query keeps a label from an earlier round from passing the check.
    QueryContext ctx;
    auto answer = ask(service, name, kTypeA, &ctx);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ctx.type, "fakeip");
    EXPECT_TRUE(answer->Authoritative() && answer->RecursionAvailable());
    ASSERT_EQ(answer->Answers().size(), 1u);
    EXPECT_EQ(answer->Answers()[0].address->to_string(), expected) << name;
    EXPECT_EQ(answer->Answers()[0].ttl, 1u);
  }
  auto enhancer = service->enhancer();
  EXPECT_EQ(enhancer->FindHostByIP(asio::ip::make_address("198.18.0.5")), "second.test");
  EXPECT_TRUE(enhancer->IsFakeIP(asio::ip::make_address("198.18.200.1")));
  EXPECT_FALSE(enhancer->IsExistFakeIP(asio::ip::make_address("198.18.200.1")));
  EXPECT_TRUE(enhancer->IsFakeBroadcastIP(asio::ip::make_address("198.18.255.255")));
}

TEST_F(ChainTest, EmptyAnswersAndPassThrough) {
  auto service = fakeIPService();
  struct Case {
    const char* name;
    std::uint16_t type;
    std::size_t answers;
    const char* label;
  };
  const Case cases[] = {
      {"v6.test", kTypeAAAA, 0, "fakeip"},    // no IPv6 pool
      {"svc.test", kTypeHTTPS, 0, "fakeip"},  // HTTPS records are never faked
      {"txt.test", kTypeTXT, 1, "raw"},       // other types go to the resolver
      {"real.test", kTypeA, 1, "raw"},        // filtered: the real address
  };
  for (const auto& c : cases) {
    QueryContext ctx;
    auto answer = ask(service, c.name, c.type, &ctx);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer->Rcode(), kRcodeSuccess) << c.name;
    // An empty answer still has to be a success: an error code such as NXDOMAIN would tell the
    // client that the name has no records of any type.
    EXPECT_EQ(answer->AnswerCount(), c.answers) << c.name;
    EXPECT_EQ(ctx.type, c.label) << c.name;
  }
  auto real = ask(service, "real.test", kTypeA);
  EXPECT_EQ(real->AnswerAddresses().at(0).to_string(), "10.9.9.9");
}

TEST_F(ChainTest, WhitelistFakesOnlyListedNames) {
  // The skipper is the same as in the other tests, so this mode turns the outcome round: real.test
  // is faked and a.test gets its upstream address.
  auto service = fakeIPService(fakeip::FilterMode::Whitelist);
  auto listed = ask(service, "real.test", kTypeA);
  auto other = ask(service, "a.test", kTypeA);
  ASSERT_TRUE(listed && other);
  EXPECT_EQ(listed->AnswerAddresses().at(0).to_string(), "198.18.0.4");
  EXPECT_EQ(other->AnswerAddresses().at(0).to_string(), "10.1.2.3");
}

TEST_F(ChainTest, HostsAnswerWithTTL10AndMapBack) {
  auto hosts = hostsTable({{"box.test", {"10.20.30.40"}}, {"alias.test", {"alias-target.test"}}});
  auto service = fakeIPService(fakeip::FilterMode::Blacklist, hosts);
  QueryContext ctx;
  auto answer = ask(service, "box.test", kTypeA, &ctx);
  ASSERT_TRUE(answer);
  EXPECT_EQ(ctx.type, "host");
  ASSERT_EQ(answer->Answers().size(), 1u);
  EXPECT_EQ(answer->Answers()[0].ttl, 10u);
  EXPECT_EQ(service->enhancer()->FindHostByIP(asio::ip::make_address("10.20.30.40")), "box.test");

  // Asking for the CNAME itself returns just the alias record, without resolving the target. Names
  // inside records are fully qualified, hence the trailing dot.
  auto cname = ask(service, "alias.test", kTypeCNAME);
  ASSERT_TRUE(cname);
  ASSERT_EQ(cname->Answers().size(), 1u);
  EXPECT_EQ(cname->Answers()[0].target, "alias-target.test.");

  // An alias answers for its target, with the CNAME first and the question restored.
  auto aliased = ask(service, "alias.test", kTypeA);
  ASSERT_TRUE(aliased);
  auto records = aliased->Answers();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, kTypeCNAME);
  EXPECT_EQ(records[1].address->to_string(), "198.18.0.4");
  // Resolvers compare the question in a reply with the one they sent, so the alias has to be back
  // in place after the target was looked up.
  EXPECT_EQ(aliased->FirstQuestion()->name, "alias.test.");
}

TEST_F(ChainTest, RedirHostMapsRealAnswersAndAAAAWithoutIPv6IsEmpty) {
  EnhancerOptions options;
  options.mode = DNSMode::RedirHost;
  auto service = std::make_shared<Service>(upstreamResolver(), std::make_shared<Enhancer>(options), nullptr);
  auto answer = ask(service, "a.test", kTypeA);
  ASSERT_TRUE(answer);
  EXPECT_EQ(service->enhancer()->FindHostByIP(asio::ip::make_address("10.1.2.3")), "a.test");
  EXPECT_FALSE(service->enhancer()->IsFakeIP(asio::ip::make_address("198.18.0.4")));
  auto six = ask(service, "a.test", kTypeAAAA);
  // With IPv6 off an AAAA question gets an empty reply and not an error, so a client can carry on
  // with its A result.
  ASSERT_TRUE(six);
  EXPECT_EQ(six->AnswerCount(), 0u);
}

TEST_F(ChainTest, QuestionRequiredAndEdnsAdded) {
  auto service = fakeIPService();
  // A message without a question is refused with an error before any handler could read a first
  // question that is not there.
  Message empty;
  auto none = await(service->ServeDNS(empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "at least one question is required");

  auto query = Message::Query("edns.test", kTypeA);
  query.SetEdns(4096, true);
  auto answer = await(service->ServeDNS(query));
  ASSERT_TRUE(answer);
  // The reply states the service's own buffer size of 1232 and does not echo the 4096 asked for.
  // The DO bit is taken over from the query.
  EXPECT_EQ(answer->EdnsSize(), 1232);
  EXPECT_TRUE(answer->EdnsDO());
  auto plain = await(service->ServeDNS(Message::Query("edns.test", kTypeA)));
  // A client that sent no EDNS record may not understand one, so the reply must not carry it.
  EXPECT_FALSE(plain->HasEdns());
}

class ListenerTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    std::vector<std::string> many;
    // An A record takes at least 16 bytes, so sixty of them need 960 or more. That is over the 512
    // bytes of plain DNS over UDP and well under the 4096 used in the size test.
    for (int i = 1; i <= 60; ++i) many.push_back("10.0.1." + std::to_string(i));
    service_ = fakeIPService(fakeip::FilterMode::Blacklist, hostsTable({{"many.test", many}}));
    // Port 0 lets the system choose, so tests run side by side do not collide. The ports are read
    // back from the server when a client needs them.
    server_ = Server::Start("127.0.0.1:0", service_);
    ASSERT_TRUE(server_ && server_->udpRunning() && server_->tcpRunning());
  }
  void TearDown() override {
    // gtest calls this even after a failed SetUp, when there may be no server to close.
    if (server_) server_->Close();
  }
  std::string dig(std::vector<std::string> extra, bool tcp = false) {
    std::vector<std::string> args = {tcp ? "kdig" : "dig", "@127.0.0.1", "-p",
                                     std::to_string(tcp ? server_->tcpPort() : server_->udpPort())};
    // The two tools spell their limits differently: dig's tries=1 counts all attempts, kdig's
    // retry=0 counts repeats after the first. Both make one attempt of 3 s, so a lost answer shows
    // up as a failure.
    if (tcp) {
      args.insert(args.end(), {"+timeout=3", "+retry=0"});
    } else {
      args.insert(args.end(), {"+time=3", "+tries=1"});
    }
    if (tcp) args.push_back("+tcp");
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  ServicePtr service_;
  std::shared_ptr<Server> server_;
};

TEST_F(ListenerTest, DigAndKdigGetTheSameFakeAddress) {
  auto udp = dig({"+short", "web.test", "A"});
  EXPECT_EQ(udp, "198.18.0.4\n");
  // Both transports use the same service and pool, so the second query finds the mapping the first
  // one made. A separate pool state would show as a different address.
  auto tcp = dig({"+short", "web.test", "A"}, true);
  EXPECT_EQ(tcp, "198.18.0.4\n");
}

// Four io threads, each with a socket of its own on the port: 64 clients, each on its
// own socket (so the system spreads them over the four), ask three times each; every
// query gets its answer: fake ones at once, the filtered name through the upstream.
TEST_F(ListenerTest, EveryClientIsAnsweredAcrossTheIoThreads) {
  // The fixture's server has one io thread by default arguments, so it is replaced. TearDown later
  // closes the new one, because the member is reassigned.
  server_->Close();
  server_ = Server::Start("127.0.0.1:0", service_, 4);
  ASSERT_TRUE(server_ && server_->udpRunning());
#ifdef __linux__
  EXPECT_EQ(server_->udpSockets(), 4u);
#endif
  constexpr int kClients = 64, kRounds = 3;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The receive timeout makes a lost answer fail the recv check after 3 s instead of blocking
    // the test for good.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->udpPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its peer, so send and recv need no address and datagrams from
    // elsewhere are not delivered. It also gives each client its own source port.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(fd);
  }
  auto nameOf = [](int client, int round) {
    // Clients 0, 8, 16 and so on up to 56 ask for the filtered name. The other 56 use a new name
    // in each round, such as c5-2.test, so each of their queries needs a new fake address.
    return client % 8 == 0 ? std::string("real.test") : fmt::format("c{}-{}.test", client, round);
  };
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    // All 64 queries of a round go out before the first answer is read, so the server has many
    // pending at once.
    for (int i = 0; i < kClients; ++i) {
      auto q = Message::Query(nameOf(i, round), kTypeA);
      // The id is unique over the whole run, from 0 to 191. Client 5 in round 2 sends 5 * 3 + 2 =
      // 17, so a swapped or late answer is noticed.
      q.SetId(static_cast<std::uint16_t>(i * kRounds + round));
      auto bytes = *q.Pack();
      ASSERT_EQ(::send(fds[static_cast<std::size_t>(i)], bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
    }
    for (int i = 0; i < kClients; ++i) {
      std::uint8_t buffer[1500];
      const auto n = ::recv(fds[static_cast<std::size_t>(i)], buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "no answer for client " << i << " round " << round;
      auto reply = Message::Parse(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Id(), i * kRounds + round);
      const auto addresses = reply->AnswerAddresses();
      ASSERT_EQ(addresses.size(), 1u) << nameOf(i, round);
      if (i % 8 == 0) {
        EXPECT_EQ(addresses[0].to_string(), "10.9.9.9");
      } else {
        // Which client gets which fake address depends on how the threads interleave. The address
        // is therefore mapped back to its name instead of being compared with a fixed value.
        EXPECT_EQ(service_->enhancer()->FindHostByIP(addresses[0]), nameOf(i, round));
      }
      ++answered;
    }
  }
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(answered, kClients * kRounds);

  // TCP: several queries on one connection, local and upstream ones.
  auto tcp = dig({"+short", "+keepopen", "one.test", "A", "real.test", "A", "one.test", "A"}, true);
  // The rounds above already took 56 * 3 = 168 addresses, so the expected one is read from the
  // pool after the query has created it.
  const auto one = service_->enhancer()->options().pool4->Lookup("one.test").to_string();
  EXPECT_EQ(tcp, one + "\n10.9.9.9\n" + one + "\n");
}

TEST_F(ListenerTest, UdpAnswersAreCutToTheClientSize) {
  // Without EDNS the client accepts 512 bytes, so the reply must be cut and marked truncated. The
  // ignore option keeps dig from repeating the query over TCP, which would hide the flag.
  auto small = dig({"+noedns", "+ignore", "many.test", "A"});
  EXPECT_NE(small.find(" tc"), std::string::npos) << small;
  auto large = dig({"+bufsize=4096", "many.test", "A"});
  EXPECT_NE(large.find("ANSWER: 60"), std::string::npos) << large;
  EXPECT_EQ(large.find(" tc"), std::string::npos) << large;
}

TEST_F(ListenerTest, ServerFailureReplyAndGarbageDoesNotStopTheServer) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), server_->udpPort());
  // An empty datagram, one too short for the 12-byte header, a bare header whose counts promise
  // records that do not follow, and one longer than 512 bytes.
  const std::vector<std::vector<std::uint8_t>> garbage = {
      {}, {0x01}, std::vector<std::uint8_t>(12, 0xff), std::vector<std::uint8_t>(600, 0x41)};
  for (const auto& bytes : garbage) socket.send_to(asio::buffer(bytes), target);

  // A service whose resolver has no working server: SERVFAIL with the question echoed.
  auto failing = std::make_shared<test::ScriptedClient>([](const Message&) -> Result<Message> { return fail("down"); });
  ResolverOptions options;
  options.main = {failing};
  // The service is swapped while the listener runs, so the dig below also shows that the sockets
  // outlived the garbage sent before. With no enhancer and no hosts the query goes straight to the
  // failing resolver.
  server_->SetService(std::make_shared<Service>(Resolver::New(std::move(options)), nullptr, nullptr));
  auto out = dig({"txt.test", "TXT"});
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
  EXPECT_NE(out.find(";txt.test."), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::engine::dns
