/*
 * Checks how a YAML mapping becomes a proxy group: which error text comes back, which defaults
 * apply, where the members come from and what lands in the provider map. The fixture fills a proxy
 * map, a provider map and two name lists, and its tests send YAML text through a helper into
 * ParseProxyGroup. A successful parse of a group with its own members also adds a provider under
 * the group's name, so the tests look at the map as well as at the returned group. The last test
 * builds the global selector directly, without YAML.
 */
#include "engine/adapter/outboundgroup/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "engine/adapter/provider/compatible.h"
#include "tests/engine/adapter/provider/fixtures.h"
#include "engine/adapter/proxy.h"

namespace velmora::engine::outboundgroup {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::RoutedAdapter;
using testing::ScopedLogCapture;

// gtest builds a new fixture for each test, so providers registered by one test are gone in the
// next. Within a single test the maps persist, and groups parsed there need different names.
class ParseProxyGroupTest : public ::testing::Test {
 protected:
  // The order matters: the provider and the group `inner` both take proxies from the map, and
  // operator[] would quietly insert a null pointer for a name not yet stored.
  void SetUp() override {
    for (auto& p : outbound::BuiltinProxies()) proxies_[p->Name()] = p;
    for (const char* name : {"hk-1", "hk-2", "us-1"}) {
      // No test of this fixture runs io_ or dials a member, so the port number has no effect.
      proxies_[name] = adapter::NewProxy(std::make_shared<RoutedAdapter>(name, 9));
      allProxies_.push_back(name);
    }
    filePd_ = std::make_shared<FakeProvider>("file-pd", std::vector<ProxyPtr>{proxies_["us-1"]});
    filePd_->healthCheckUrl = "http://provider.test/generate_204";
    providers_["file-pd"] = filePd_;
    allProviders_.push_back("file-pd");
    // A group that exists beforehand. Parsing it puts a provider `inner` into the map, which the
    // `use: [inner]` and duplicate-name cases rely on. It is left out of allProxies_, so the
    // include-all keys do not pick it up.
    auto inner = parse("{name: inner, type: select, proxies: [hk-1]}");
    ASSERT_TRUE(inner) << inner.error().message();
    proxies_["inner"] = adapter::NewProxy(*inner);
  }

  // Hands over the fixture's own maps, so whatever a parse registers stays visible to later calls
  // in the same test.
  Result<std::shared_ptr<ProxyGroup>> parse(const std::string& yaml) {
    return ParseProxyGroup(YAML::Load(yaml), proxies_, providers_, allProxies_, allProviders_, io_.get_executor());
  }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that has
  // one. A failure therefore yields null, and callers need their own ASSERT_TRUE before they
  // dereference.
  std::shared_ptr<ProxyGroup> parseOk(const std::string& yaml) {
    auto g = parse(yaml);
    EXPECT_TRUE(g) << yaml << ": " << g.error().message();
    return g ? *g : nullptr;
  }
  // Lists the effective members, after filters and the empty fallback, in the group's order.
  static std::vector<std::string> names(const ProxyGroup& g) {
    std::vector<std::string> out;
    for (const auto& p : *g.Proxies()) out.push_back(p->Name());
    return out;
  }
  // A group with its own members has a provider under its own name. `at` throws when there is
  // none, and the result is null when the provider is of another kind.
  std::shared_ptr<provider::HealthCheck> ownCheck(const std::string& group) {
    auto pd = std::dynamic_pointer_cast<provider::CompatibleProvider>(providers_.at(group));
    return pd ? pd->healthCheck() : nullptr;
  }

  // Declared first and so destroyed last, after the providers and groups that were created with
  // its executor.
  asio::io_context io_;
  ProxyMap proxies_;
  provider::ProviderMap providers_;
  // The same object as providers_["file-pd"], kept under its concrete type so that tests can
  // change its URL and read its registrations.
  std::shared_ptr<FakeProvider> filePd_;
  // The names the include-all keys draw on, here hk-1, hk-2, us-1.
  std::vector<std::string> allProxies_;
  std::vector<std::string> allProviders_;
};

// A rejected group must leave no trace: the map keeps its size, `g` is absent, and file-pd has
// received no health check registration.
TEST_F(ParseProxyGroupTest, ErrorsLeaveTheProviderMapAlone) {
  struct Case {
    std::string yaml;
    // Where the message goes on with text that is not pinned down here, such as the detail after a
    // regex error, only a part is compared.
    std::string error;  // exact, or a part of it when `partial`
    bool partial = false;
  } cases[] = {
      {"[a, b]", "format error"},
      {"{type: select, proxies: [hk-1]}", "format error"},
      {"{name: g, proxies: [hk-1]}", "format error"},
      {"{name: '', type: select, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, interval: [1], proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, timeout: -5, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, lazy: maybe, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, empty-fallback: nope, proxies: [hk-1]}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: select, empty-fallback: inner, proxies: [hk-1]}", "g: empty fallback proxy 'inner' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [], use: []}", "g: `use` or `proxies` missing"},
      {"{name: g, type: url-test, expected-status: '200/abc', proxies: [hk-1]}", "g: invalid range: abc"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [inner]}", "g: proxy group inner can't contains in `use`"},
      {"{name: g, type: select, url: 'http://x.test/', use: [file-pd], proxies: [hk-1, nope]}", "g: 'nope' not found"},
      {"{name: inner, type: select, proxies: [hk-2]}", "inner: duplicate provider name"},
      {"{name: g, type: relay, proxies: [hk-1]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: Select, proxies: [hk-1]}", "unsupported type: Select"},
      {"{name: g, type: url-test, tolerance: fast, proxies: [hk-1]}", "cannot parse 'tolerance'", true},
      {"{name: g, type: url-test, tolerance: 70000, proxies: [hk-1]}", "'tolerance'", true},
      {"{name: g, type: select, default-selected: [a], proxies: [hk-1]}", "'default-selected'", true},
      {"{name: g, type: load-balance, strategy: random, proxies: [hk-1]}", "unsupported strategy: random"},
      {"{name: g, type: load-balance, strategy: round-robin, hash-key: src, proxies: [hk-1]}",
       "unsupported hash-key: round-robin does not hash"},
      {"{name: g, type: load-balance, hash-key: cookie, proxies: [hk-1]}", "unsupported hash-key: cookie"},
      {"{name: g, type: select, include-all-proxies: true, filter: 'hk`(', proxies: []}",
       "g: invalid filter regex '(':", true},
      {"{name: g, type: select, exclude-filter: '[', proxies: [hk-1]}", "invalid filter regex '[':", true},
  };
  // Two entries at this point, file-pd and inner.
  const auto before = providers_.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // All cases run on one fixture, so a provider left behind by one failing case would also
    // disturb the cases after it.
    auto g = parse(c.yaml);
    ASSERT_FALSE(g);
    if (c.partial)
      EXPECT_THAT(g.error().message(), HasSubstr(c.error));
    else
      EXPECT_EQ(g.error().message(), c.error);
    EXPECT_EQ(providers_.size(), before);
    EXPECT_FALSE(providers_.contains("g"));
    // Matters most for the case with a `url`, a valid `use` and an unknown proxy: registering with
    // file-pd before the member names are resolved would show up here.
    EXPECT_TRUE(filePd_->registrations.empty());
  }
}

// Of the values compared, only the adapter type and the interval depend on the group type: select
// stays at 0, the other three get 300 s. The URL, the 5000 ms timeout, laziness and the limit of 5
// failures are common to all four.
TEST_F(ParseProxyGroupTest, DefaultsByType) {
  struct Case {
    const char* type;
    AdapterType adapterType;
    std::chrono::milliseconds interval;
  } cases[] = {
      {"select", AdapterType::Selector, 0ms},
      {"url-test", AdapterType::URLTest, 300s},
      {"fallback", AdapterType::Fallback, 300s},
      {"load-balance", AdapterType::LoadBalance, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A name per type, for example `g-url-test`, because a repeated one would be refused as a
    // duplicate provider.
    const std::string name = std::string("g-") + c.type;
    auto g = parseOk("{name: " + name + ", type: " + c.type + ", proxies: [hk-1, us-1]}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Type(), c.adapterType);
    EXPECT_EQ(g->Name(), name);
    EXPECT_EQ(names(*g), (std::vector<std::string>{"hk-1", "us-1"}));
    auto hc = ownCheck(name);
    ASSERT_TRUE(hc);
    EXPECT_EQ(hc->url(), DefaultTestURL());
    EXPECT_EQ(hc->interval(), c.interval);
    EXPECT_EQ(hc->timeoutMs(), 5000u);
    EXPECT_TRUE(hc->lazy());
    // The group's own members come first among its providers.
    ASSERT_EQ(g->Providers().size(), 1u);
    // Compares pointers: the map and the group must share one provider object, not hold two equal
    // ones.
    EXPECT_EQ(g->Providers()[0], providers_.at(name));
    auto base = std::dynamic_pointer_cast<GroupBase>(g);
    EXPECT_EQ(base->testTimeoutMs(), 5000u);
    EXPECT_EQ(base->maxFailedTimes(), 5u);
    EXPECT_EQ(base->emptyFallback()->Name(), "COMPATIBLE");
  }
}

// The interval, timeout, laziness, failure limit and fallback given here all differ from the
// defaults checked above, so a key that got lost on the way would be noticed.
TEST_F(ParseProxyGroupTest, KeysReachTheGroupAndItsHealthCheck) {
  auto g = parseOk(R"({name: g, type: url-test, proxies: [hk-1], url: 'http://probe.test/x', interval: 60,
                      timeout: 1500, lazy: false, max-failed-times: 2, tolerance: 80, expected-status: ' 204 ',
                      hidden: true, icon: 'i.png', empty-fallback: DIRECT})");
  ASSERT_TRUE(g);
  auto hc = ownCheck("g");
  EXPECT_EQ(hc->url(), "http://probe.test/x");
  // `interval` is written in seconds and held in milliseconds, so 60 becomes 60000, while
  // `timeout` is already in milliseconds.
  EXPECT_EQ(hc->interval(), std::chrono::milliseconds(60s));
  EXPECT_EQ(hc->timeoutMs(), 1500u);
  EXPECT_FALSE(hc->lazy());
  // The blanks around ' 204 ' are dropped and the single code becomes the range 204 to 204. The
  // JSON further down shows the trimmed text.
  EXPECT_EQ(hc->expected(), (StatusRanges{{204, 204}}));
  auto base = std::dynamic_pointer_cast<GroupBase>(g);
  EXPECT_EQ(base->maxFailedTimes(), 2u);
  EXPECT_EQ(base->emptyFallback()->Name(), "DIRECT");
  auto json = nlohmann::json::parse(g->MarshalJSON());
  EXPECT_EQ(json["expectedStatus"], "204");
  EXPECT_EQ(json["testUrl"], "http://probe.test/x");
  EXPECT_EQ(json["hidden"], true);
  EXPECT_EQ(json["icon"], "i.png");
  EXPECT_EQ(json["emptyFallback"], "DIRECT");
}

// Without a `url` the group takes over the used provider's test URL and registers nothing. With
// one, it registers that URL, filter, status and interval with the provider.
TEST_F(ParseProxyGroupTest, UseRegistersTheGroupUrlOrBorrowsTheProviders) {
  auto borrowing = parseOk("{name: a, type: url-test, use: [file-pd]}");
  ASSERT_TRUE(borrowing);
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(borrowing)->testUrl(), "http://provider.test/generate_204");
  EXPECT_TRUE(filePd_->registrations.empty());
  EXPECT_FALSE(providers_.contains("a"));  // no own members, no own provider
  EXPECT_EQ(names(*borrowing), std::vector<std::string>{"us-1"});

  // The fake returns this field as its test URL, so clearing it leaves nothing to borrow and the
  // default URL has to step in.
  filePd_->healthCheckUrl.clear();
  auto fallbackToDefault = parseOk("{name: b, type: fallback, use: [file-pd]}");
  EXPECT_EQ(std::dynamic_pointer_cast<Fallback>(fallbackToDefault)->testUrl(), DefaultTestURL());

  auto own = parseOk(R"({name: c, type: select, use: [file-pd], proxies: [hk-2], url: 'http://c.test/',
                        filter: 'us', expected-status: '200-299', interval: 30})");
  ASSERT_TRUE(own);
  // Still a single entry after three groups, so neither of the two borrowing groups has added one.
  ASSERT_EQ(filePd_->registrations.size(), 1u);
  const auto& r = filePd_->registrations[0];
  EXPECT_EQ(r.url, "http://c.test/");
  EXPECT_EQ(r.filter, "us");
  EXPECT_EQ(r.interval, 30u);
  EXPECT_EQ(r.expected, (StatusRanges{{200, 299}}));
  ASSERT_EQ(own->Providers().size(), 2u);
  EXPECT_EQ(own->Providers()[0]->Name(), "c");
  EXPECT_EQ(own->Providers()[1]->Name(), "file-pd");
  // The own members pass unfiltered, the provider's through the filter.
  EXPECT_EQ(names(*own), (std::vector<std::string>{"hk-2", "us-1"}));
}

// Covers the order and number of members drawn in by the include-all keys, and how many providers
// the group ends up with.
TEST_F(ParseProxyGroupTest, IncludeAllKeys) {
  struct Case {
    std::string yaml;
    // For g1, `hk` matches hk-1 and hk-2 while `1` matches hk-1 and us-1. Sorted, that gives hk-1,
    // hk-1, hk-2, us-1. Explicit members such as DIRECT in g2 stay in front.
    std::vector<std::string> members;
    // Own members count as one provider and file-pd as another. g3 has only file-pd, g4 has both,
    // and there the filter removes file-pd's us-1.
    std::size_t providers;
  } cases[] = {
      // One name matched by two expressions comes twice.
      {"{name: g1, type: select, include-all-proxies: true, filter: 'hk`1'}", {"hk-1", "hk-1", "hk-2", "us-1"}, 1},
      {"{name: g2, type: select, include-all-proxies: true, proxies: [DIRECT]}", {"DIRECT", "hk-1", "hk-2", "us-1"}, 1},
      {"{name: g3, type: select, include-all-providers: true}", {"us-1"}, 1},
      {"{name: g4, type: select, include-all: true, filter: 'hk'}", {"hk-1", "hk-2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto g = parseOk(c.yaml);
    ASSERT_TRUE(g);
    EXPECT_EQ(names(*g), c.members);
    EXPECT_EQ(g->Providers().size(), c.providers);
  }

  // Nothing matched and no provider: the group holds its empty-fallback proxy.
  allProviders_.clear();
  // `jp` matches none of the three names, yet this is no error, unlike a group that has neither
  // `use` nor `proxies`.
  auto empty = parseOk("{name: g5, type: select, include-all: true, filter: 'jp'}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(names(*empty), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(empty->Now(), "COMPATIBLE");
}

// These keys do not make the parse fail. Each one costs a single error line, and the total of
// three shows that nothing else was reported at that level.
TEST_F(ParseProxyGroupTest, RemovedKeysAreLogged) {
  ScopedLogCapture logs(log::Level::Error);
  auto g = parseOk(R"({name: g, type: select, proxies: [hk-1], routing-mark: 3, interface-name: eth0,
                      dialer-proxy: us-1})");
  ASSERT_TRUE(g);
  EXPECT_EQ(logs.sink->count("level=error"), 3);
  EXPECT_EQ(logs.sink->count("The group [g] with routing-mark configuration was removed, please set it directly "
                             "on the proxy instead"),
            1);
  EXPECT_EQ(logs.sink->count("The group [g] with interface-name configuration was removed"), 1);
  EXPECT_EQ(logs.sink->count("The group [g] with dialer-proxy configuration is not allowed"), 1);
}

TEST_F(ParseProxyGroupTest, TypeSpecificKeys) {
  // The cast gives null both for a failed parse and for a group of another type, so one assertion
  // covers the two. Choosing the second member shows that the key took effect, not merely the list
  // order.
  auto sel =
      std::dynamic_pointer_cast<Selector>(parseOk("{name: s, type: select, proxies: [hk-1, us-1], "
                                                  "default-selected: us-1}"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Now(), "us-1");
  auto lb = parseOk("{name: l, type: load-balance, strategy: round-robin, proxies: [hk-1, us-1]}");
  ASSERT_TRUE(lb);
  Metadata m;
  m.Host = "example.com";
  // Both calls pass the same metadata, so the change from hk-1 to us-1 comes from the rotation and
  // not from hashing the host.
  EXPECT_EQ(lb->Unwrap(m, true)->Name(), "hk-1");
  EXPECT_EQ(lb->Unwrap(m, true)->Name(), "us-1");
}

// Needs no maps or YAML, hence a plain TEST. The first member is current until Set names another
// one, and the single provider is called `default`.
TEST(GlobalGroupTest, SelectorOverTheDefaultProvider) {
  auto builtins = outbound::BuiltinProxies();
  std::vector<ProxyPtr> members{builtins[0], builtins[1]};
  auto global = NewGlobalGroup(members, builtins[3], {});
  ASSERT_TRUE(global) << global.error().message();
  EXPECT_EQ((*global)->Name(), "GLOBAL");
  EXPECT_EQ((*global)->Now(), "DIRECT");
  ASSERT_TRUE((*global)->Set("REJECT"));
  EXPECT_EQ((*global)->Now(), "REJECT");
  ASSERT_EQ((*global)->Providers().size(), 1u);
  EXPECT_EQ((*global)->Providers()[0]->Name(), "default");
  auto pd = std::dynamic_pointer_cast<provider::CompatibleProvider>((*global)->Providers()[0]);
  // The global group's provider has a health check object, but one that does not run by itself.
  EXPECT_FALSE(pd->healthCheck()->autoCheck());
}

}  // namespace
}  // namespace velmora::engine::outboundgroup
