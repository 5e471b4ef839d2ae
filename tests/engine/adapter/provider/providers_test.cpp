// Providers that read or download their lists: the download (bounded, capped, checked
// before it replaces anything), the cache, files edited on disk, the rule sets and their
// index, and the nodes of a proxy provider with its filters and overrides.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/provider/fetcher.h"
#include "tests/engine/adapter/provider/list_server.h"
#include "engine/adapter/provider/proxy_set.h"
#include "engine/adapter/proxy.h"
#include "engine/rules/provider/rule_provider.h"

namespace velmora::engine::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rules::RuleBehavior;
using rules::RuleFormat;
using rules::RuleSetProvider;
using testing::ListServer;

// Gives a test its own directory and an io_context that two threads run, so the test body can
// block on a coroutine while timers and downloads go on in the background.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("velmora-providers-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    direct_ = adapter::NewProxy(outbound::NewDirect());
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  // The threads are joined before the directory goes, so no handler is still using its files. They
  // must be joined in any case, as destroying a joinable std::thread ends the process.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
    fs::remove_all(dir_);
  }

  // Starts the coroutine on io_ and blocks the calling thread until its result is there; an
  // exception from the coroutine is thrown again by get(). Call it from the test's own thread,
  // since on a runner it would hold up one of the two threads that do the work.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Knows a single name, DIRECT; other names give a null proxy, which stands for a proxy that does
  // not exist. The function keeps a pointer to the fixture.
  ProxyLookup lookup() {
    return [this](const std::string& name) -> ProxyPtr { return name == "DIRECT" ? direct_ : nullptr; };
  }

  // The cache name is relative to dir_, so two options with the same name share a cache file. The
  // 2 s time-out is the one behind the "2000 ms" text expected below.
  VehicleOption http(const std::string& url, const std::string& cache) {
    VehicleOption v;
    v.type = VehicleType::HTTP;
    v.url = url;
    v.path = dir_ / cache;
    v.timeout = 2s;
    return v;
  }

  // Sets nothing but the host, so it suits domain sets; address rules are probed with DstIP
  // instead.
  static bool matchesHost(const RuleSetProvider& p, const std::string& host) {
    Metadata m;
    m.Host = host;
    RuleMatchHelper helper;
    return p.Match(m, helper);
  }

  // Binary mode keeps the bytes as they are for exact comparison. A file that can't be opened
  // reads as an empty string.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while there is nothing to do, as between two calls of run().
  // Declared after io_ so that it is destroyed first.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> runners_;
  fs::path dir_;
  ProxyPtr direct_;
};

// Follows one provider through a first download, an unchanged one and a changed one, then lets a
// series of new providers fail against the cache it left behind.
TEST_F(ProvidersTest, DownloadsAreCheckedCachedOwnerOnlyAndReplacedOnlyByGoodLists) {
  ListServer server;
  server.set("/list", {200, "payload:\n  - +.first.test\n", {}});
  auto p = RuleSetProvider::create("r", RuleBehavior::Domain, RuleFormat::YAML, http(server.url("/list"), "r.yaml"),
                                   lookup());
  // The directory is still empty, so this list can come only from the server.
  ASSERT_TRUE(run(p->Load(io_.get_executor())));
  EXPECT_TRUE(matchesHost(*p, "www.first.test"));
  const fs::path cache = dir_ / "r.yaml";
  EXPECT_EQ(readFile(cache), "payload:\n  - +.first.test\n");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // Read and write for the owner and nothing for others, whatever the umask would have left to
  // them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same bytes: nothing changes; new bytes: the set and the cache follow.
  auto same = run(p->Update());
  ASSERT_TRUE(same);
  // The result has two layers: the update succeeded, and its value says that nothing was replaced.
  EXPECT_FALSE(*same);
  const auto version = p->Version();
  server.set("/list", {200, "payload:\n  - second.test\n", {}});
  auto changed = run(p->Update());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_GT(p->Version(), version);
  EXPECT_FALSE(matchesHost(*p, "www.first.test"));
  EXPECT_TRUE(matchesHost(*p, "second.test"));
  // Without the "+." prefix an entry matches the name itself and not its subdomains.
  EXPECT_FALSE(matchesHost(*p, "www.second.test"));

  // Failures of every kind leave the set and the cache as they were.
  const std::string kept = readFile(cache);
  struct Case {
    const char* name;
    ListServer::Route route;
    // 0 leaves the option's own limit in place.
    std::size_t cap;
    const char* text;
  };
  // The rows fail at different stages: the status, the time-out (4 s of delay against 2 s), the
  // size (a body of 5020 bytes against 1000), and then the content, where the download itself
  // succeeds but the list can't be used.
  const Case cases[] = {
      {"missing", {404, "gone", {}}, 0, "status 404"},
      {"slow", {200, "payload: [late.test]\n", 4s}, 0, "no answer within 2000 ms"},
      {"too big", {200, "payload:\n" + std::string(5000, ' ') + "- big.test\n", {}}, 1000, "larger than 1000 bytes"},
      {"not a list", {200, "just: [a, map]\n", {}}, 0, "the list has no payload"},
      {"nothing usable", {200, "payload: ['not a domain']\n", {}}, 0, "no usable entry"},
      {"unparsable", {200, "payload: [unclosed\n", {}}, 0, "yaml:"},
  };
  for (const auto& c : cases) {
    server.set("/bad", c.route);
    // The cache name is that of the good list, so a failed download that wrote its bytes anyway
    // would show up in the comparison with kept.
    auto v = http(server.url("/bad"), "r.yaml");
    if (c.cap) v.maxBytes = c.cap;
    // A cache older than the interval asks for a download first.
    v.interval = 3600s;
    // Two hours old against an interval of one hour.
    fs::last_write_time(cache, fs::file_time_type::clock::now() - 2h);
    auto bad = RuleSetProvider::create("r", RuleBehavior::Domain, RuleFormat::YAML, v, lookup());
    // The cache of the good list serves the new provider when its download fails.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(bad->Load(io_.get_executor()))) << c.name;
    // The slow answer would take 4 s, so staying under 3.5 s shows that the 2 s time-out cut it
    // off and the cache stepped in.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << c.name;
    EXPECT_TRUE(matchesHost(*bad, "second.test")) << c.name;
    // Load hid the failure behind the cache; Update has nothing to hide it with and reports the
    // reason.
    auto again = run(bad->Update());
    ASSERT_FALSE(again) << c.name;
    EXPECT_NE(again.error().message().find(c.text), std::string::npos) << c.name << ": " << again.error().message();
    EXPECT_EQ(readFile(cache), kept) << c.name;
  }
  // Without a cache a failed download leaves the provider empty, and writes nothing.
  server.set("/empty", {404, "", {}});
  auto none = RuleSetProvider::create("n", RuleBehavior::Domain, RuleFormat::YAML, http(server.url("/empty"), "n.yaml"),
                                      lookup());
  auto failed = run(none->Load(io_.get_executor()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(none->Count(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "n.yaml"));
}

// The first chain has two hops, /r1 to /r2 to /list, and must end in a single request for the
// list.
TEST_F(ProvidersTest, RedirectsAreFollowedAFewTimes) {
  ListServer server;
  server.set("/list", {200, "a.test\n", {}});
  // An absolute and a relative Location.
  server.setRedirect("/r1", server.url("/r2"));
  server.setRedirect("/r2", "/list");
  auto p =
      RuleSetProvider::create("t", RuleBehavior::Domain, RuleFormat::Text, http(server.url("/r1"), "t.txt"), lookup());
  ASSERT_TRUE(run(p->Load(io_.get_executor())));
  EXPECT_TRUE(matchesHost(*p, "a.test"));
  EXPECT_EQ(server.hits("/list"), 1);

  // Seven redirects, /loop0 to /loop7, and no route for /loop7. A client that followed them all
  // would report the 404 found there, so the expected text shows that it gave up earlier.
  for (int i = 0; i < 7; ++i) server.setRedirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
  auto q = RuleSetProvider::create("q", RuleBehavior::Domain, RuleFormat::Text, http(server.url("/loop0"), "q.txt"),
                                   lookup());
  auto looped = run(q->Load(io_.get_executor()));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("too many redirects"), std::string::npos) << looped.error().message();
}

// An unknown proxy name must fail the download without a request reaching the server; a silent
// fall-back to a direct connection would show as a hit.
TEST_F(ProvidersTest, DownloadsGoThroughTheNamedProxyOnly) {
  ListServer server;
  server.set("/list", {200, "a.test\n", {}});
  auto v = http(server.url("/list"), "t.txt");
  v.proxy = "elsewhere";
  auto p = RuleSetProvider::create("t", RuleBehavior::Domain, RuleFormat::Text, v, lookup());
  auto r = run(p->Load(io_.get_executor()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "proxy elsewhere not found");
  EXPECT_EQ(server.hits("/list"), 0);
  // The same options with a name that lookup() knows: now the one request arrives.
  v.proxy = "DIRECT";
  auto q = RuleSetProvider::create("t", RuleBehavior::Domain, RuleFormat::Text, v, lookup());
  ASSERT_TRUE(run(q->Load(io_.get_executor())));
  EXPECT_EQ(server.hits("/list"), 1);
}

// Writes each list to a file, loads it and probes it with hosts and addresses, including near
// misses just outside an entry.
TEST_F(ProvidersTest, RuleSetsMatchByBehaviourAndFormat) {
  struct Case {
    RuleBehavior behavior;
    RuleFormat format;
    std::string list;
    std::vector<std::pair<std::string, bool>> probes;  // host or address, expected
  };
  const Case cases[] = {
      {RuleBehavior::Domain,
       RuleFormat::Text,
       "# comment\n\nExact.test\n+.suffix.test\n.below.test\n*.one.test\nnot a domain\n",
       {{"exact.test", true},
        {"www.exact.test", false},
        {"suffix.test", true},
        {"a.b.suffix.test", true},
        {"below.test", false},
        {"x.below.test", true},
        {"one.test", false},
        {"a.one.test", true},
        {"a.b.one.test", false},
        {"other.test", false}}},
      {RuleBehavior::IPCIDR,
       RuleFormat::YAML,
       "payload:\n  - 10.1.0.0/16\n  - 192.0.2.7\n  - 2001:db8::/32\n",
       {{"10.1.200.3", true},
        {"10.2.0.1", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"2001:db8::1", true},
        {"2001:db9::1", false}}},
      {RuleBehavior::Classical,
       RuleFormat::YAML,
       "payload:\n  - DOMAIN-SUFFIX,cls.test\n  - DOMAIN-KEYWORD,video\n  - IP-CIDR,172.16.0.0/12,no-resolve\n  - "
       "MATCH\n",
       {{"www.cls.test", true},
        {"myvideosite.test", true},
        {"172.20.1.1", true},
        {"8.8.8.8", false},
        {"x.test", false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir_ / ("list" + std::to_string(n++));
    // The temporary stream is closed at the end of this statement, so the whole list is on disk
    // before Load reads it.
    std::ofstream(file) << c.list;
    VehicleOption v;
    v.type = VehicleType::File;
    v.path = file;
    auto p = RuleSetProvider::create("set", c.behavior, c.format, v, lookup());
    ASSERT_TRUE(run(p->Load(io_.get_executor()))) << c.list;
    for (const auto& [probe, expected] : c.probes) {
      Metadata m;
      boost::system::error_code ec;
      // Used to sort the probes: text that parses as an address goes into DstIP, the rest into
      // Host.
      auto ip = asio::ip::make_address(probe, ec);
      if (ec)
        m.Host = probe;
      else
        m.DstIP = ip;
      RuleMatchHelper helper;
      EXPECT_EQ(p->Match(m, helper), expected) << probe << " in\n" << c.list;
    }
  }
  // The TUN routes take an ipcidr set's prefixes.
  VehicleOption v;
  v.type = VehicleType::Inline;
  // An inline set takes its entries from the last argument, with no file or URL behind it.
  auto routes = RuleSetProvider::create("routes", RuleBehavior::IPCIDR, RuleFormat::YAML, v, lookup(),
                                        {"10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(run(routes->Load(io_.get_executor())));
  rules::RuleProviderMap map{{"routes", routes}};
  ASSERT_EQ(rules::FindRuleSet(map, "routes"), routes);
  EXPECT_EQ(rules::FindRuleSet(map, "other"), nullptr);
  auto prefixes = rules::FindRuleSet(map, "routes")->AddressPrefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  // The prefixes come back in the order of the payload.
  EXPECT_EQ(prefixes[0].ToString(), "10.0.0.0/8");
  EXPECT_EQ(prefixes[1].ToString(), "fd00::/8");
}

// Probes the first, second, last and one middle entry through a subdomain, then two near misses:
// the number just past the end, and a name that holds an entry's text but does not end with it.
TEST_F(ProvidersTest, HundredThousandDomainsAreAnsweredByTheIndex) {
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "+.site" + std::to_string(i) + ".example\n";
  const fs::path file = dir_ / "big.txt";
  std::ofstream(file) << list;
  VehicleOption v;
  v.type = VehicleType::File;
  v.path = file;
  auto p = RuleSetProvider::create("big", RuleBehavior::Domain, RuleFormat::Text, v, lookup());
  ASSERT_TRUE(run(p->Load(io_.get_executor())));
  EXPECT_EQ(p->Count(), 100000u);
  for (int i : {0, 1, 4242, 99999}) EXPECT_TRUE(matchesHost(*p, "cdn.site" + std::to_string(i) + ".example")) << i;
  EXPECT_FALSE(matchesHost(*p, "site100000.example"));
  EXPECT_FALSE(matchesHost(*p, "site1.example.org"));
}

// Replaces the file while another thread keeps matching, and checks both that the change is picked
// up without a call to Update and that no moment without a set can be seen.
TEST_F(ProvidersTest, AFileEditedOnDiskReplacesTheSetWhileItIsMatched) {
  const fs::path file = dir_ / "live.txt";
  std::ofstream(file) << "old.test\n";
  VehicleOption v;
  v.type = VehicleType::File;
  v.path = file;
  // Short enough for the change to be noticed within the 3 s the loop below waits, 60 steps of 50
  // ms.
  v.interval = 1s;
  auto p = RuleSetProvider::create("live", RuleBehavior::Domain, RuleFormat::Text, v, lookup());
  ASSERT_TRUE(run(p->Load(io_.get_executor())));
  ASSERT_TRUE(matchesHost(*p, "old.test"));

  // Readers see the old set or the new one, never neither.
  std::atomic<bool> done{false};
  std::atomic<int> neither{0};
  std::thread reader([&] {
    while (!done) {
      // The order matters. If old.test no longer matches, the new set must already be in place.
      // Asked the other way round, a swap between the two calls would make both answers false and
      // count as a gap that was not there.
      if (!matchesHost(*p, "old.test") && !matchesHost(*p, "new.test")) ++neither;
    }
  });
  {
    std::ofstream out(dir_ / "live.tmp");
    out << "new.test\n";
  }
  // A rename within one directory replaces the file in one step, so the provider can't read a
  // half-written list. The block above has closed the stream by then.
  fs::rename(dir_ / "live.tmp", file);
  bool swapped = false;
  for (int i = 0; i < 60 && !swapped; ++i) {
    std::this_thread::sleep_for(50ms);
    swapped = matchesHost(*p, "new.test");
  }
  // The reader is stopped and joined before the checks, and no ASSERT stands between its start and
  // the join: an early return would destroy a running thread and end the process.
  done = true;
  reader.join();
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(matchesHost(*p, "old.test"));
  EXPECT_EQ(neither.load(), 0);
  p->Close();
}

// Of six entries two remain. 香港 02 goes by its type, 过期 01 by its name, "broken" because its type
// is unknown, and the second 香港 01 because the name is already taken.
TEST_F(ProvidersTest, ProxyProviderNodesPassFiltersOverridesAndSurviveABadEntry) {
  ProxySetOption o;
  o.name = "sub";
  o.vehicle.type = VehicleType::Inline;
  o.inlinePayload = YAML::Load(R"([
    {name: "香港 01", type: direct},
    {name: "香港 02", type: reject},
    {name: "日本 01", type: direct},
    {name: "过期 01", type: direct},
    {name: "broken", type: nosuch},
    {name: "香港 01", type: direct}
  ])");
  // The backtick separates two patterns, and a node stays when one of them matches its name.
  o.filter = "香港`日本";
  o.excludeFilter = "过期";
  o.excludeTypes = {"REJECT"};
  o.override = YAML::Load("{additional-prefix: '[sub] ', udp: true}");
  auto p = ProxySetProvider::create(o, lookup());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(run((*p)->Load(io_.get_executor())));
  std::vector<std::string> names;
  for (const auto& proxy : (*p)->Proxies()) {
    names.push_back(proxy->Name());
    // The override's udp: true must have reached the node.
    EXPECT_TRUE(proxy->SupportUDP()) << proxy->Name();
    EXPECT_EQ(proxy->ProxyInfo().ProviderName, "sub");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[sub] 香港 01", "[sub] 日本 01"}));
  EXPECT_EQ((*p)->Version(), 1u);

  // An unclosed group is no valid pattern, so create() itself fails and names the option and the
  // pattern; nothing has to be loaded to find out.
  o.filter = "(";
  auto bad = ProxySetProvider::create(o, lookup());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("filter (: ")) << bad.error().message();

  // An override is copied onto every node: one whose aliases repeat thousands of nodes is
  // refused when the provider is made, not paid for entry by entry.
  o.filter.clear();
  // Each level multiplies by ten: a holds 10 values, b 100, c 1000 and reality-opts 10,000, well
  // past the limit of 4096.
  o.override = YAML::Load(
      "a: &a {k0: x, k1: x, k2: x, k3: x, k4: x, k5: x, k6: x, k7: x, k8: x, k9: x}\n"
      "b: &b {k0: *a, k1: *a, k2: *a, k3: *a, k4: *a, k5: *a, k6: *a, k7: *a, k8: *a, k9: *a}\n"
      "c: &c {k0: *b, k1: *b, k2: *b, k3: *b, k4: *b, k5: *b, k6: *b, k7: *b, k8: *b, k9: *b}\n"
      "reality-opts: {k0: *c, k1: *c, k2: *c, k3: *c, k4: *c, k5: *c, k6: *c, k7: *c, k8: *c, k9: *c}\n");
  auto heavy = ProxySetProvider::create(o, lookup());
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message(), "override: more than 4096 nodes once its aliases are expanded");
}

// Unlike an entry of unknown type, which is skipped, excessive aliasing refuses the list as a
// whole: the plain "kept" entry beside it is not loaded either. The same provider must then accept
// a corrected file.
TEST_F(ProvidersTest, AListWhoseAliasesOutgrowItsTextIsRefusedAndTheNextGoodOneLoads) {
  // Six levels of maps of ten aliases each under one entry's options: a million nodes once
  // copied out, from 700 bytes of text.
  std::string list = "m0: &m0 {k0: x, k1: x, k2: x, k3: x, k4: x, k5: x, k6: x, k7: x, k8: x, k9: x}\n";
  // Each level refers ten times to the one below: m0 has 10 values, m1 100, and m5, the last,
  // 1,000,000.
  for (int level = 1; level < 6; ++level) {
    const std::string below = "*m" + std::to_string(level - 1);
    list += "m" + std::to_string(level) + ": &m" + std::to_string(level) + " {";
    // Builds "k0: *m0, k1: *m0" and so on; the comma is left out before the first key.
    for (int i = 0; i < 10; ++i) list += (i ? ", k" : "k") + std::to_string(i) + ": " + below;
    list += "}\n";
  }
  list +=
      "proxies:\n"
      "  - {name: bomb, type: vless, server: 127.0.0.1, port: 1, uuid: 9d2c1c1e-8a3b-4f7e-9a55-1b2c3d4e5f60,"
      " reality-opts: *m5}\n"
      "  - {name: kept, type: direct}\n";
  const fs::path file = dir_ / "nodes.yaml";
  std::ofstream(file) << list;
  ProxySetOption o;
  o.name = "sub";
  o.vehicle.type = VehicleType::File;
  o.vehicle.path = file;
  auto p = ProxySetProvider::create(o, lookup());
  ASSERT_TRUE(p) << p.error().message();
  auto loaded = run((*p)->Load(io_.get_executor()));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("excessive aliasing"), std::string::npos) << loaded.error().message();
  EXPECT_TRUE((*p)->Proxies().empty());

  // Overwrites the file in place; the temporary stream is closed before Update reads it.
  std::ofstream(file, std::ios::trunc) << "proxies:\n  - {name: kept, type: direct}\n";
  auto updated = run((*p)->Update());
  ASSERT_TRUE(updated) << updated.error().message();
  ASSERT_EQ((*p)->Proxies().size(), 1u);
  EXPECT_EQ((*p)->Proxies()[0]->Name(), "kept");
  (*p)->Close();
}

}  // namespace
}  // namespace velmora::engine::provider
