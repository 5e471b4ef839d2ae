// Installing a configuration's DNS: resolver slots, listener, mappings kept across an
// apply and, with the persistent store, across a restart of the engine's DNS.
#include "engine/dns/install.h"

#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/config/home.h"
#include "engine/dns/server.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

using test::await;

// Install() changes process-wide state, so each test starts with its own listen address and ends
// with Uninstall().
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = new test::Dnsmasq({"--address=/up.test/10.3.3.3"}); }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(upstream_->ready());
    // Chosen once per test: every configuration built in it listens on the same address, which the
    // check for a kept server relies on.
    listen_ = "127.0.0.1:" + std::to_string(test::freePort());
  }
  void TearDown() override { Uninstall(); }

  // Each call builds a new, empty pool over the same range, so a name that is still known after a
  // second Install() was carried over and not left in the pool.
  std::unique_ptr<config::Config> fakeIPConfig(bool store = false) {
    auto cfg = std::make_unique<config::Config>();
    auto& d = cfg->DNS;
    d.Enable = true;
    config::NameServer ns;
    ns.Addr = upstream_->address();
    d.NameServer = {ns};
    d.DefaultNameserver = {ns};
    d.EnhancedMode = DNSMode::FakeIP;
    fakeip::PoolOptions options;
    options.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
    d.FakeIPRange = *fakeip::Pool::New(options);
    d.FakeIPSkipper = std::make_shared<fakeip::Skipper>();
    d.Listen = listen_;
    cfg->Profile.StoreFakeIP = store;
    return cfg;
  }

  // Sends a real query to the listener. With +short dig prints the address and a newline, hence
  // the "\n" in the expected values; a single try means one lookup per call.
  std::string dig(const char* name) {
    auto port = listen_.substr(listen_.find(':') + 1);
    return test::run({"dig", "@127.0.0.1", "-p", port, "+time=3", "+tries=1", "+short", name, "A"});
  }

  static test::Dnsmasq* upstream_;
  std::string listen_;
};
test::Dnsmasq* InstallTest::upstream_ = nullptr;

TEST_F(InstallTest, SlotsListenerAndMappingsAcrossAnApply) {
  auto cfg = fakeIPConfig();
  auto first = Install(*cfg, nullptr);
  ASSERT_TRUE(first && first->service);
  // No separate servers are configured for direct or proxy lookups, so all three slots hold the
  // main resolver.
  EXPECT_EQ(resolver::DefaultResolver(), first->main);
  EXPECT_EQ(resolver::DirectHostResolver(), first->main);
  EXPECT_EQ(resolver::ProxyServerHostResolver(), first->main);
  EXPECT_EQ(first->main->cache().algorithm(), CacheAlgorithm::LRU);
  EXPECT_EQ(first->main->cache().capacity(), kDefaultCacheSize);
  EXPECT_EQ(dig("one.test"), "198.18.0.4\n");
  auto server = CurrentServer();

  // A new configuration with a fresh pool keeps the old names and position.
  auto next = fakeIPConfig();
  // Differs from the first configuration in the cache settings, to show that these are taken from
  // the new one while the mappings are kept.
  next->DNS.CacheAlgorithm = "arc";
  next->DNS.CacheMaxSize = 100;
  auto second = Install(*next, first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->main->cache().algorithm(), CacheAlgorithm::ARC);
  EXPECT_EQ(second->main->cache().capacity(), 100u);
  EXPECT_EQ(CurrentServer(), server);  // same address: only the service is replaced
  EXPECT_EQ(second->enhancer->FindHostByIP(asio::ip::make_address("198.18.0.4")), "one.test");
  EXPECT_EQ(dig("two.test"), "198.18.0.5\n");
  EXPECT_EQ(dig("one.test"), "198.18.0.4\n");

  // The engine's own lookups go through the installed resolver.
  auto direct = await(resolver::DirectHostResolver()->LookupIPv4("up.test"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->at(0).to_string(), "10.3.3.3");

  // In a default configuration DNS is off, so installing it must clear the state, stop the server
  // and bring back the system resolver.
  auto off = std::make_unique<config::Config>();
  EXPECT_EQ(Install(*off, second), nullptr);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(CurrentServer(), nullptr);
  EXPECT_EQ(resolver::DefaultResolver(), resolver::systemResolver());
}

TEST_F(InstallTest, PersistentStoreKeepsNamesAcrossARestart) {
  test::TempDir home;
  const auto previousHome = config::HomeDir();
  // Set before the first Install(), so both halves of the test use the same temporary home.
  config::SetHomeDir(home.path());
  {
    auto cfg = fakeIPConfig(true);
    auto state = Install(*cfg, nullptr);
    ASSERT_TRUE(state);
    auto q = Message::Query("kept.test", kTypeA);
    auto a = await(state->service->ServeDNS(q));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->AnswerAddresses().at(0).to_string(), "198.18.0.4");
    // Saves the pool's state while it is still installed, so this has to come before Uninstall().
    StoreFakePoolState();
    Uninstall();
  }
  auto cfg = fakeIPConfig(true);
  // No previous state is passed and the first one went out of scope, so kept.test can only come
  // from the store.
  auto state = Install(*cfg, nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->enhancer->FindHostByIP(asio::ip::make_address("198.18.0.4")), "kept.test");
  auto q = Message::Query("new.test", kTypeA);
  auto a = await(state->service->ServeDNS(q));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AnswerAddresses().at(0).to_string(), "198.18.0.5");
  config::SetHomeDir(previousHome);
}

}  // namespace
}  // namespace velmora::engine::dns
