// The listener's local answers (Service::AnswerLocally): plain queries are answered on
// their wire bytes, and must come out as the codec path (HandleUpstream, which parses and
// runs the awaited chain) answers them; everything else takes the codec path.
#include <gtest/gtest.h>

#include <random>

#include "engine/dns/service.h"
#include "engine/dns/wire.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

using test::await;

// The pool holds IPv4 addresses and has no IPv6 counterpart here, so in FakeIP mode an AAAA query
// finds nothing to hand out and its answer is empty.
std::shared_ptr<fakeip::Pool> pool4() {
  fakeip::PoolOptions options;
  options.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
  return *fakeip::Pool::New(options);
}

// Answers "manyN.test" with N addresses and everything else with two.
std::shared_ptr<test::ScriptedClient> upstream() {
  return std::make_shared<test::ScriptedClient>([](const Message& q) {
    // Lowercasing makes the scripted answer independent of the asker's spelling, which the tests
    // vary on purpose.
    const std::string name = LowerName(q.FirstQuestion()->name);
    std::size_t count = 2;
    // std::stoul stops at the first non-digit: "many60.test." leaves "60.test." after substr(4)
    // and gives 60. A name that starts with "many" must have digits next, or std::stoul throws.
    if (name.starts_with("many")) count = std::stoul(name.substr(4));
    std::vector<std::string> addresses;
    for (std::size_t i = 1; i <= count; ++i) addresses.push_back("93.184.1." + std::to_string(i));
    if (q.FirstQuestion()->type == kTypeAAAA) addresses = {"2001:db8::5"};
    return test::answerWith(q, addresses, 300);
  });
}

// The enhancer is new on each call while the resolver comes from the caller. Services built on one
// resolver therefore share its cached answers but not their address mappings or fake addresses.
ServicePtr serviceWith(DNSMode mode, std::shared_ptr<Resolver> resolver) {
  EnhancerOptions options;
  options.mode = mode;
  if (mode == DNSMode::FakeIP) {
    options.pool4 = pool4();
    auto skipper = std::make_shared<fakeip::Skipper>();
    // An exact comparison: "real.test" bypasses the fake pool and gets the upstream's addresses,
    // while other names in FakeIP mode get a fake one.
    skipper->hosts.push_back([](std::string_view h) { return h == "real.test"; });
    options.skipper = skipper;
    options.fakeIPTTL = 3;
  }
  return std::make_shared<Service>(std::move(resolver), std::make_shared<Enhancer>(options), nullptr);
}

// With ipv6 left false an AAAA query is answered empty, even though the scripted upstream has an
// address for it.
std::shared_ptr<Resolver> resolver(bool ipv6 = false) {
  ResolverOptions options;
  options.main = {upstream()};
  options.ipv6 = ipv6;
  return Resolver::New(std::move(options));
}

// The tests fill this by position, as in {"edns.test", kTypeA, 1232, false, false, true}, so the
// order of the fields matters.
struct QueryShape {
  const char* name;
  std::uint16_t type;
  int edns = 0;  // payload size; 0 without EDNS0
  bool dnssecOK = false;
  bool recursion = true;
  bool checkingDisabled = false;
};

// The codec packs the query first, then two header flags are patched straight into the bytes. The
// message id is a parameter so that a test can tell a reply to this query from one to an earlier
// query.
std::vector<std::uint8_t> bytesOf(const QueryShape& shape, std::uint16_t id) {
  Message q = Message::Query(shape.name, shape.type);
  q.SetId(id);
  if (shape.edns > 0) q.SetEdns(static_cast<std::uint16_t>(shape.edns), shape.dnssecOK);
  auto bytes = *q.Pack();
  // Byte 2 of a DNS header carries "recursion desired" in its lowest bit; byte 3 carries "checking
  // disabled" in 0x10.
  if (!shape.recursion) bytes[2] &= static_cast<std::uint8_t>(~0x01);
  if (shape.checkingDisabled) bytes[3] |= 0x10;
  return bytes;
}

// Returns the reply bytes, or nullopt when the query is dropped. NeedsUpstream is recorded as a
// test failure, so callers must use a question that is already cached or that needs no upstream.
std::optional<std::vector<std::uint8_t>> local(const ServicePtr& service, std::span<const std::uint8_t> bytes,
                                               bool udp = true) {
  std::vector<std::uint8_t> out;
  const auto outcome = service->AnswerLocally(bytes, udp, out, test::pool().get_executor());
  EXPECT_NE(outcome, Service::Local::NeedsUpstream);
  if (outcome != Service::Local::Answered) return std::nullopt;
  return out;
}

// Equal as messages, with the TTLs (which count down between the two answers) compared
// only to be within a second of each other.
void expectSameAnswer(const std::vector<std::uint8_t>& fast, const std::vector<std::uint8_t>& codec,
                      const std::string& what) {
  // Identical bytes need no parsing. The slower comparison below matters when a TTL ticked over
  // between the two answers.
  if (fast == codec) return;
  auto a = Message::Parse(fast);
  auto b = Message::Parse(codec);
  // ASSERT leaves this helper and not the test that called it, so a caller that must stop has to
  // ask for the failure itself.
  ASSERT_TRUE(a && b) << what;
  const auto ra = a->Answers(), rb = b->Answers();
  ASSERT_EQ(ra.size(), rb.size()) << what;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    // The TTLs are unsigned, so the smaller is taken from the larger: 299 minus 300 would wrap to
    // a huge number.
    EXPECT_LE(std::max(ra[i].ttl, rb[i].ttl) - std::min(ra[i].ttl, rb[i].ttl), 1u) << what;
  }
  // With the TTLs levelled on both sides, packing again compares the remaining content, including
  // the id, flags and question.
  a->SetAllTTL(0);
  b->SetAllTTL(0);
  EXPECT_EQ(*a->Pack(), *b->Pack()) << what;
}

TEST(LocalAnswerTest, PlainQueriesGetTheBytesOfTheCodecPath) {
  struct Case {
    DNSMode mode;
    QueryShape query;
    std::size_t answers;
  };
  const Case cases[] = {
      {DNSMode::FakeIP, {"fake.test", kTypeA}, 1},
      {DNSMode::FakeIP, {"Fake.TEST", kTypeA, 4096, true}, 1},  // same address, the asker's case
      {DNSMode::FakeIP, {"edns.test", kTypeA, 1232, false, false, true}, 1},
      {DNSMode::FakeIP, {"v6.test", kTypeAAAA, 512}, 0},  // no IPv6 pool
      {DNSMode::FakeIP, {"svc.test", kTypeHTTPS}, 0},
      {DNSMode::FakeIP, {"real.test", kTypeA, 1232}, 2},  // skipped: from the cache
      {DNSMode::Normal, {"cached.test", kTypeA}, 2},
      {DNSMode::Normal, {"CACHED.test", kTypeA, 4096, true, true, true}, 2},
      {DNSMode::Normal, {"txt.test", kTypeTXT, 1232}, 2},
      {DNSMode::Normal, {"no6.test", kTypeAAAA, 1232}, 0},  // IPv6 off: empty
      {DNSMode::RedirHost, {"mapped.test", kTypeA}, 2},
  };
  auto r = resolver();
  std::map<DNSMode, ServicePtr> services;
  // The three services stay alive across the cases, so "fake.test" and "Fake.TEST" meet the same
  // pool, and "CACHED.test" can use what "cached.test" left in the cache.
  for (const auto mode : {DNSMode::FakeIP, DNSMode::Normal, DNSMode::RedirHost}) services[mode] = serviceWith(mode, r);
  std::uint16_t id = 100;
  for (const auto& c : cases) {
    const auto& service = services[c.mode];
    // The first ask may go upstream and fills the cache; the second is local.
    (void)await(service->HandleUpstream(bytesOf(c.query, id), true));
    // The checked query has a higher id than the one that filled the cache: the first case warms
    // with 100 and checks 101. A reply that kept the cached id would fail the id check below.
    const auto bytes = bytesOf(c.query, ++id);
    auto fast = local(service, bytes);
    ASSERT_TRUE(fast) << c.query.name;
    auto codec = await(service->HandleUpstream(bytes, true));
    ASSERT_TRUE(codec) << c.query.name;
    expectSameAnswer(*fast, *codec, c.query.name);
    auto parsed = Message::Parse(*fast);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Id(), id);
    // The parsed name ends in the root dot, so "Fake.TEST" is expected back as "Fake.TEST." with
    // its capitals intact.
    EXPECT_EQ(parsed->FirstQuestion()->name, std::string(c.query.name) + ".") << "the asker's spelling";
    EXPECT_EQ(parsed->AnswerCount(), c.answers) << c.query.name;
    EXPECT_EQ(parsed->HasEdns(), c.query.edns > 0) << c.query.name;
    // The upstream answers with a TTL of 300 and the fake addresses use 3, so a larger value would
    // mean that a TTL had grown on the way.
    for (const auto& record : parsed->Answers()) EXPECT_LE(record.ttl, 300u);
  }
}

TEST(LocalAnswerTest, CacheHitOnTheWirePathMapsAddressesInRedirHost) {
  auto r = resolver();
  (void)await(serviceWith(DNSMode::Normal, r)->HandleUpstream(bytesOf({"site.test", kTypeA}, 1), true));
  // A new enhancer (as after an apply without PatchFrom): only the local answer can map.
  auto service = serviceWith(DNSMode::RedirHost, r);
  // The cache was filled under "site.test" by another service, so this hit also shows that the
  // lookup ignores case.
  ASSERT_TRUE(local(service, bytesOf({"SITE.test", kTypeA}, 2)));
  // This is the second of the two default addresses, so mapping just the first record would not be
  // enough. The stored host has the spelling of the query that hit the cache.
  EXPECT_EQ(service->enhancer()->FindHostByIP(asio::ip::make_address("93.184.1.2")), "SITE.test");
}

TEST(LocalAnswerTest, LargeCachedAnswerIsCutToTheClientSizeOverUdpOnly) {
  auto r = resolver();
  auto service = serviceWith(DNSMode::Normal, r);
  (void)await(service->HandleUpstream(bytesOf({"many60.test", kTypeA}, 1), false));
  struct Case {
    int edns;
    bool udp;
    bool truncated;
    std::size_t limit;
  };
  // An A record takes at least 16 bytes, so 60 of them need 960 or more. That exceeds the 512
  // bytes of a UDP client without EDNS0, but fits in 4096 and in a TCP message.
  for (const Case c : {Case{0, true, true, 512}, Case{4096, true, false, 4096}, Case{0, false, false, 65535}}) {
    auto reply = local(service, bytesOf({"many60.test", kTypeA, c.edns}, 2), c.udp);
    ASSERT_TRUE(reply);
    EXPECT_LE(reply->size(), c.limit);
    auto parsed = Message::Parse(*reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Truncated(), c.truncated) << c.edns << " " << c.udp;
    // How many records survive the cut is left open; an answer that is not truncated must hold all
    // 60.
    if (!c.truncated) {
      EXPECT_EQ(parsed->AnswerCount(), 60u);
    }
  }
}

// Queries the wire path does not take still get the codec path's outcome: dropped, a
// server-failure reply, or an answer.
TEST(LocalAnswerTest, OtherShapesTakeTheCodecPath) {
  // FakeIP mode can answer an A query for "odd.test" from the pool, so no case here needs the
  // upstream, which local() would report as a failure.
  auto service = serviceWith(DNSMode::FakeIP, resolver());
  auto plain = bytesOf({"odd.test", kTypeA}, 7);
  auto asResponse = plain;
  // The top bit of byte 2 marks a message as a response, which a listener must not answer as if it
  // were a query.
  asResponse[2] |= 0x80;
  // Two questions: the wire path leaves them to the codec, which answers the first.
  auto twoQuestions = plain;
  // Byte 5 is the low byte of the question count. The second question is a copy of the first,
  // taken from behind the 12-byte header.
  twoQuestions[5] = 2;
  twoQuestions.insert(twoQuestions.end(), plain.begin() + 12, plain.end());
  auto unbacked = plain;
  unbacked[5] = 2;  // a count the bytes do not back
  auto compressed = plain;
  compressed.resize(12);
  // 0xC0 0x0C is a compression pointer to offset 12, the very place where it stands. A reader that
  // follows pointers without a limit would never finish.
  const std::uint8_t pointerName[] = {0xC0, 0x0C, 0, 1, 0, 1};
  compressed.insert(compressed.end(), std::begin(pointerName), std::end(pointerName));
  auto trailing = plain;
  trailing.push_back(0);
  std::vector<std::uint8_t> noQuestion(plain.begin(), plain.begin() + 12);
  noQuestion[5] = 0;
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"response", asResponse},
      {"two questions", twoQuestions},
      {"unbacked count", unbacked},
      {"self pointer", compressed},
      {"trailing byte", trailing},
      {"no question", noQuestion},
      {"empty", {}},
      {"header only", std::vector<std::uint8_t>(12, 0)},
  };
  for (const auto& [what, bytes] : cases) {
    auto fast = local(service, bytes);
    auto codec = await(service->HandleUpstream(bytes, true));
    // An empty result means dropped, so both paths must agree on dropping before the contents can
    // be compared.
    ASSERT_EQ(fast.has_value(), codec.has_value()) << what;
    if (fast) expectSameAnswer(*fast, *codec, what);
  }
  // The loop shows only that the paths agree; this pins what they agree on for a query without a
  // question.
  auto servfail = local(service, noQuestion);
  ASSERT_TRUE(servfail);
  EXPECT_EQ(Message::Parse(*servfail)->Rcode(), kRcodeServerFailure);
}

// Mutated queries (bytes changed, cut or added): whatever the wire path answers, the codec
// path answers the same, and what one drops the other drops.
TEST(LocalAnswerTest, MutatedQueriesGetTheSameOutcomeOnBothPaths) {
  // IPv6 is on here so that the AAAA seed can get a real answer and not just an empty one.
  auto r = resolver(true);
  const ServicePtr services[] = {serviceWith(DNSMode::FakeIP, r), serviceWith(DNSMode::RedirHost, r)};
  std::vector<std::vector<std::uint8_t>> seeds = {bytesOf({"seed.test", kTypeA}, 1),
                                                  bytesOf({"Seed.Test", kTypeAAAA, 1232, true}, 2),
                                                  bytesOf({"s.e.e.d", kTypeHTTPS, 4096}, 3)};
  // An EDNS0 cookie option on the last seed.
  const std::uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  // The last byte of the packed seed is the low byte of the OPT record's data length, which was 0.
  // The option appended next is 12 bytes: code, length and 8 bytes of data.
  seeds.back()[seeds.back().size() - 1] = sizeof cookie;
  seeds.back().insert(seeds.back().end(), std::begin(cookie), std::end(cookie));
  // A fixed seed repeats the same inputs on each run, so the "input N" of a failure can be
  // reproduced.
  std::mt19937 gen(1234);
  std::uniform_int_distribution<int> byte(0, 255), edits(1, 3), kind(0, 9);
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    // Works on a copy, so edits do not pile up across rounds. Three seeds and two services
    // alternate independently, giving each of the six pairings 500 of the 3000 rounds.
    auto bytes = seeds[static_cast<std::size_t>(i) % seeds.size()];
    for (int e = edits(gen); e > 0; --e) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(gen);
      // One value in ten cuts, one inserts and the other eight overwrite, because cuts shorten the
      // input and leave less of it to explore.
      switch (kind(gen)) {
        case 0: bytes.resize(at); break;
        case 1:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(gen)));
          break;
        default: bytes[at] = static_cast<std::uint8_t>(byte(gen)); break;
      }
      // A cut at position 0 empties the buffer, and the next edit would then compute size() - 1 on
      // an empty vector.
      if (bytes.empty()) bytes.push_back(0);
    }
    const auto& service = services[static_cast<std::size_t>(i) % 2];
    // A mutated name may miss the cache, so this goes through HandleWire, which can continue
    // upstream, and not through local().
    auto viaLocal = await(service->HandleWire(bytes, true));
    auto viaCodec = await(service->HandleUpstream(bytes, true));
    ASSERT_EQ(viaLocal.has_value(), viaCodec.has_value()) << "input " << i;
    if (viaLocal) {
      ++answered;
      expectSameAnswer(*viaLocal, *viaCodec, "input " + std::to_string(i));
      // Stops at the first differing input; otherwise one cause could be reported for thousands of
      // rounds.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Without a lower bound the test would also pass if both paths dropped nearly everything.
  EXPECT_GT(answered, 500);
}

TEST(LocalAnswerTest, CacheMissNeedsTheUpstream) {
  auto service = serviceWith(DNSMode::Normal, resolver());
  std::vector<std::uint8_t> out;
  EXPECT_EQ(service->AnswerLocally(bytesOf({"miss.test", kTypeA}, 1), true, out, test::pool().get_executor()),
            Service::Local::NeedsUpstream);
  // The same question goes through the full path, which asks the upstream and fills the cache, so
  // the third query can be answered locally.
  auto answer = await(service->HandleWire(bytesOf({"miss.test", kTypeA}, 2), true));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Message::Parse(*answer)->AnswerCount(), 2u);
  EXPECT_EQ(service->AnswerLocally(bytesOf({"miss.test", kTypeA}, 3), true, out, test::pool().get_executor()),
            Service::Local::Answered);
}

}  // namespace
}  // namespace velmora::engine::dns
