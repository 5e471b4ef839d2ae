// Kept connections of the stream transports against dnsmasq (through a relay that counts
// the connections it accepted), UDP truncation falling back to TCP, a cancelled query on
// a shared stream, and servers dialled through a named proxy or the rules of a tunnel.
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/adapter/proxy.h"
#include "engine/component/dialer/dialer.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"
#include "tests/engine/dns/doq_server.h"
#include "tests/engine/dns/transport_support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;
using test::CountingRelay;
using test::nameServer;

// One dnsmasq serves the whole suite. A derived fixture inherits the static setup and starts its
// own through the same pointer, which works because suites run one after another and each teardown
// clears it.
class StreamTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> records = {"--local-ttl=300"};
    for (int i = 0; i < 16; ++i) records.push_back(fmt::format("--address=/q{}.test/10.7.0.{}", i, i + 1));
    // Six 250-byte strings: more than a 1232-byte UDP answer may carry.
    const std::string chunk(250, 'x');
    records.push_back("--txt-record=big.test," + chunk + "," + chunk + "," + chunk + "," + chunk + "," + chunk + "," +
                      chunk);
    upstream_ = new test::Dnsmasq(records);
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(upstream_->ready()) << "dnsmasq did not start"; }

  static ClientPtr tcpClient(const CountingRelay& relay, std::chrono::milliseconds idle = 30s) {
    TransportOptions options;
    options.idleTimeout = idle;
    auto client = MakeClient(nameServer("tcp", relay.address()), nullptr, options);
    // A non-fatal check, because ASSERT_TRUE needs a function returning void. Callers get a null
    // client on failure and assert on it themselves.
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }

  static test::Dnsmasq* upstream_;
};
test::Dnsmasq* StreamTransportTest::upstream_ = nullptr;

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("q{}.test", i));
  return out;
}

// The relay's count is what proves the sharing: right answers alone would also come from a client
// that dials for each query.
TEST_F(StreamTransportTest, QueriesShareOneKeptConnectionAndAnswersFindTheirQuery) {
  CountingRelay relay(upstream_->port());
  auto client = tcpClient(relay);
  ASSERT_TRUE(client);
  // Sixteen at once on a fresh client, pipelined on one stream: each gets its own answer.
  auto answers = test::exchangeMany(client, names(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::firstAddress(answers[i]), fmt::format("10.7.0.{}", i + 1)) << i;
  for (int i = 0; i < 3; ++i) {
    auto answer = test::exchange(*client, "q3.test");
    EXPECT_EQ(test::firstAddress(answer), "10.7.0.4");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Id(), 4242);
  }
  EXPECT_EQ(relay.accepted(), 1);
  // dnsmasq ends a TCP connection after 100 queries: those still waiting on it go out
  // again on a second connection, and none of them fails.
  std::vector<std::string> many;
  // Names repeat every sixteen, so query 20 asks for q4.test and expects 10.7.0.5. The stream has
  // already carried 16 + 3 = 19 queries; if it lasts to the limit of 100, it takes 81 of these and
  // leaves 69 for the next connection.
  for (int i = 0; i < 150; ++i) many.push_back(fmt::format("q{}.test", i % 16));
  answers = test::exchangeMany(client, many);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(test::firstAddress(answers[i]), fmt::format("10.7.0.{}", i % 16 + 1)) << i;
  // Now and then dnsmasq also ends the first connection early (seen after 20 queries, a
  // broken pipe on the next write): the burst then goes out again on a second one, which
  // reaches the limit, and the rest on a third.
  EXPECT_GE(relay.accepted(), 2);
  // The upper bound matters as much as the lower one: it would catch a client that dials once for
  // each query it has to repeat.
  EXPECT_LE(relay.accepted(), 3);
}

// Each step provokes one way of losing the kept stream, and the relay's total rises by exactly one
// each time: 1 for the first query, then 2 after idling, 3 after the cut and 4 after the reset.
TEST_F(StreamTransportTest, IdleConnectionIsClosedAndDroppedOneIsDialledAgain) {
  CountingRelay relay(upstream_->port());
  auto client = tcpClient(relay, 300ms);
  ASSERT_TRUE(client);
  EXPECT_EQ(test::firstAddress(test::exchange(*client, "q0.test")), "10.7.0.1");
  // More than twice the 300 ms idle limit, which leaves room for a slow timer. The relay itself
  // has no timeout, so the closing has to come from the client.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(test::firstAddress(test::exchange(*client, "q1.test")), "10.7.0.2");
  EXPECT_EQ(relay.accepted(), 2) << "the idle stream should have been closed";

  // The server side goes away between queries: the next query is sent again on a new stream.
  relay.cut();
  // The caller sees only a normal answer: losing the kept stream must not surface as an error of
  // this exchange.
  EXPECT_EQ(test::firstAddress(test::exchange(*client, "q2.test")), "10.7.0.3");
  EXPECT_EQ(relay.accepted(), 3);

  // Here the client gives up its own connection although the server side is still up, so the next
  // query has to dial.
  client->ResetConnection();
  EXPECT_EQ(test::firstAddress(test::exchange(*client, "q4.test")), "10.7.0.5");
  EXPECT_EQ(relay.accepted(), 4);
}

// The client is made for plain UDP and asked once; the move to TCP has to happen inside that
// single Exchange call.
TEST_F(StreamTransportTest, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  auto client = MakeClient(nameServer("", upstream_->address()), nullptr);
  ASSERT_TRUE(client) << client.error().message();
  auto query = Message::Query("big.test", kTypeTXT);
  auto answer = test::await(withTimeout((*client)->Exchange(query), 5s, "exchange"));
  ASSERT_TRUE(answer) << answer.error().message();
  // A clear flag shows that the caller got the complete answer and not the shortened UDP one.
  EXPECT_FALSE(answer->Truncated());
  ASSERT_EQ(answer->Answers().size(), 1u);
  // Each string takes a length byte and 250 characters, so six of them make 6 * 251 = 1506 bytes
  // before the header and the question. Exceeding 1500 means all six arrived.
  EXPECT_GT(answer->Pack()->size(), 1500u);
}

// A stream server that answers names beginning "fast" at once and never answers others.
class HoldingServer {
 public:
  // This acceptor constructor opens, binds and listens in one go, so address() can report the
  // chosen port as soon as the object exists.
  HoldingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    // Connections may still be waiting for a next query, so run() would not end by itself.
    // Stopping the context leaves those coroutines suspended, and they are destroyed together with
    // io_.
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Both counters are written on the server's thread and read by the test, hence atomic.
  std::atomic<int> accepted{0};
  std::atomic<int> queries{0};

 private:
  using tcp = asio::ip::tcp;
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
  // Handles one connection, query by query, in arrival order. The shared pointer keeps the socket
  // alive as long as this coroutine exists.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    for (;;) {
      std::array<std::uint8_t, 2> header{};
      auto [hec, hn] = co_await asio::async_read(*socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      // DNS over TCP puts a two-byte length before each message, high byte first: header bytes 1
      // and 2 mean a body of 1 * 256 + 2 = 258 bytes.
      std::vector<std::uint8_t> body((std::size_t{header[0]} << 8) | header[1]);
      auto [bec, bn] = co_await asio::async_read(*socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      if (bec) co_return;
      // Counted before the name is looked at, so queries that get no reply are included.
      ++queries;
      auto query = Message::Parse(body);
      // Skipping the reply but reading on is what keeps the stream usable: a held query does not
      // block the "fast" ones sent after it.
      if (!query || !query->FirstQuestion() || !query->FirstQuestion()->name.starts_with("fast")) continue;
      auto reply = test::answerWith(*query, {"10.9.9.9"});
      auto wire = reply->Pack();
      std::vector<std::uint8_t> framed(wire->size() + 2);
      // The reply gets the same length prefix: 300 bytes are sent as 1 and 44. Prefix and message
      // go out in one write.
      framed[0] = static_cast<std::uint8_t>(wire->size() >> 8);
      framed[1] = static_cast<std::uint8_t>(wire->size());
      std::copy(wire->begin(), wire->end(), framed.begin() + 2);
      co_await asio::async_write(*socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One client is used throughout, so all four queries can meet on a single stream. A client that
// closed its stream on a timeout would still answer the fast queries but would raise the accepted
// count.
TEST(StreamCancelTest, CancelledQueryLeavesTheStreamToTheOthers) {
  HoldingServer server;
  auto client = MakeClient(nameServer("tcp", server.address()), nullptr);
  ASSERT_TRUE(client) << client.error().message();
  auto slow = test::exchange(**client, "slow.test", 150ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "exchange: i/o timeout");
  // A query that waits while another gives up on the same stream.
  auto pending = std::async(std::launch::async, [&] { return test::exchange(**client, "slow2.test", 150ms); });
  auto fast = test::exchange(**client, "fast.test");
  EXPECT_EQ(test::firstAddress(fast), "10.9.9.9");
  EXPECT_FALSE(pending.get());
  // Asked only after pending.get() has returned, so by now both slow queries have given up and the
  // stream must still serve a new one.
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "fast2.test")), "10.9.9.9");
  // One connection and four queries (slow, slow2, fast, fast2) also show that no query was sent
  // twice.
  EXPECT_EQ(server.accepted.load(), 1);
  EXPECT_EQ(server.queries.load(), 4);
}

// An outbound that dials the destination itself and counts what it carried.
class CountingOutbound : public ProxyAdapter {
 public:
  explicit CountingOutbound(std::string name, AdapterType type = AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}
  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return ""; }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override {
    // Counted before the dial, so a failed attempt counts as well. The connection is made
    // directly, with default dialer options, which lets the test see the traffic pass here without
    // running a real proxy server.
    ++dials;
    lastHost = metadata.Host;
    const dialer::Options options;
    auto conn = co_await dialer::DialContext("tcp", metadata.RemoteAddress(), options);
    if (!conn) co_return std::unexpected(conn.error());
    co_return std::move(*conn);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override {
    // Counts sessions and not packets: one session that carries many datagrams adds one.
    ++packetSessions;
    const dialer::Options options;
    auto conn = co_await dialer::ListenPacket("udp", "", metadata.DstIP, options);
    if (!conn) co_return std::unexpected(conn.error());
    co_return PacketConnPtr(std::move(*conn));
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override { return {}; }
  std::shared_ptr<engine::Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::string MarshalJSON() const override { return "{}"; }
  Result<> Close() override { return {}; }

  std::atomic<int> dials{0};
  std::atomic<int> packetSessions{0};
  std::string lastHost;

 private:
  std::string name_;
  AdapterType type_;
};

// Adds a running tunnel with two outbounds to the dnsmasq suite. Traffic for dnsmasq's port
// belongs on "relay" and everything else on "other", so the counters tell which way a server was
// reached.
class ProxiedServerTest : public StreamTransportTest {
 protected:
  void SetUp() override {
    StreamTransportTest::SetUp();
    relay_ = std::make_shared<CountingOutbound>("relay");
    other_ = std::make_shared<CountingOutbound>("other");
    ProxyMap proxies;
    // The tunnel gets wrappers around the same objects, while the fixture keeps its own pointers
    // and can read the counters directly.
    for (auto& a : {relay_, other_}) proxies[a->Name()] = std::make_shared<adapter::Proxy>(a);
    tunnel_.UpdateProxies(proxies);
    // Matches on dnsmasq's port, so a server dialled by the rules ends at "relay". A connection
    // with any other destination port falls through to MATCH and shows up in other_.
    auto rule = rules::ParseRuleLine(fmt::format("DST-PORT,{},relay", upstream_->port()));
    ASSERT_TRUE(rule) << rule.error().message();
    auto fallback = rules::ParseRuleLine("MATCH,other");
    ASSERT_TRUE(fallback);
    tunnel_.UpdateRules(std::make_shared<rules::RuleList>(std::vector<RulePtr>{*rule, *fallback}), {});
    tunnel_.SetMode(TunnelMode::Rule);
    tunnel_.SetStatus(TunnelStatus::Running);
    // The transports find the tunnel through this global pointer, so it has to be taken back
    // before tunnel_ is destroyed; TearDown does that first.
    SetTunnel(&tunnel_);
  }
  // The servers' sessions run on the transports' own threads and may still hold tracked
  // connections: every tracker leaves before the manager goes.
  void TearDown() override {
    // Taking the tunnel away first keeps new queries from finding it while the open connections
    // are collected.
    SetTunnel(nullptr);
    std::vector<std::shared_ptr<statistic::Tracker>> open;
    manager_.Range([&](const std::shared_ptr<statistic::Tracker>& t) {
      open.push_back(t);
      return true;
    });
    // Closed after Range has returned, because closing a tracker also removes it from the manager
    // that Range is walking through.
    for (auto& t : open) t->Close();
  }

  // The tunnel is built from the manager and the executor, so both are declared before it; members
  // are destroyed in reverse order, so both also outlive it.
  statistic::Manager manager_{0};
  asio::io_context io_;
  tunnel::Tunnel tunnel_{manager_, io_.get_executor()};
  std::shared_ptr<CountingOutbound> relay_, other_;
};

// The expected counts follow from how each transport keeps connections: over three queries TCP
// dials once and reuses the stream, while plain UDP opens a session for each query, hence 3.
// Naming "relay" or asking for "RULES" must give the same numbers.
TEST_F(ProxiedServerTest, NamedProxyAndRulesCarryTheServersConnections) {
  struct Case {
    const char* net;
    const char* proxy;
    int dials;    // stream dials through "relay"
    int packets;  // UDP sessions through "relay"
  };
  for (const Case& c :
       {Case{"tcp", "relay", 1, 0}, Case{"", "relay", 0, 3}, Case{"tcp", "RULES", 1, 0}, Case{"", "RULES", 0, 3}}) {
    // The outbounds live as long as the fixture, so each case starts from zero.
    relay_->dials = 0;
    relay_->packetSessions = 0;
    auto client = MakeClient(nameServer(c.net, upstream_->address(), {}, c.proxy), nullptr);
    ASSERT_TRUE(client) << client.error().message();
    // The proxy is part of the client's address, so servers that differ only in their proxy can be
    // told apart.
    EXPECT_NE((*client)->Address().find(std::string("#") + c.proxy), std::string::npos) << (*client)->Address();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(test::firstAddress(test::exchange(**client, fmt::format("q{}.test", i))),
                fmt::format("10.7.0.{}", i + 1))
          << c.net << "#" << c.proxy;
    }
    EXPECT_EQ(relay_->dials.load(), c.dials) << c.net << "#" << c.proxy;
    EXPECT_EQ(relay_->packetSessions.load(), c.packets) << c.net << "#" << c.proxy;
  }
  // Not reset between the cases, so this covers all four at once: nothing may have fallen through
  // to the MATCH rule.
  EXPECT_EQ(other_->dials.load() + other_->packetSessions.load(), 0);
}

// QUIC also runs on UDP but keeps its connection: three queries use one packet session through the
// proxy and one connection at the server, where plain UDP would need three sessions.
TEST_F(ProxiedServerTest, QuicPacketsTravelThroughTheProxy) {
  test::DoqServer server(upstream_->port());
  auto client = MakeClient(nameServer("quic", server.address(), {{"skip-cert-verify", "true"}}, "relay"), nullptr);
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::firstAddress(test::exchange(**client, fmt::format("q{}.test", i))),
              fmt::format("10.7.0.{}", i + 1));
  }
  EXPECT_EQ(relay_->packetSessions.load(), 1);
  EXPECT_EQ(server.stats().connections.load(), 1);
}

// Building the client succeeds in both halves, because the proxy's name is looked up only when a
// query has to be sent. The error therefore comes from the exchange and names the proxy.
TEST_F(ProxiedServerTest, MissingProxyOrTunnelIsAClearError) {
  auto missing = MakeClient(nameServer("tcp", upstream_->address(), {}, "nowhere"), nullptr);
  ASSERT_TRUE(missing);
  auto answer = test::exchange(**missing, "q0.test");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("proxy nowhere not found"), std::string::npos) << answer.error().message();

  // Now the proxy does exist in the tunnel, but no tunnel is set. TearDown clears the pointer
  // again, which changes nothing.
  SetTunnel(nullptr);
  auto orphan = MakeClient(nameServer("", upstream_->address(), {}, "relay"), nullptr);
  ASSERT_TRUE(orphan);
  auto lost = test::exchange(**orphan, "q0.test");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("no tunnel to reach proxy relay"), std::string::npos) << lost.error().message();
}

}  // namespace
}  // namespace velmora::engine::dns

namespace velmora::engine::dns {
namespace {

// Configured server strings reach the transport they name, with address, port defaults
// and the proxy after '#'.
TEST(ConfiguredServerTest, ServerStringsBuildTheirTransports) {
  struct Case {
    const char* text;
    const char* address;  // the client's Address(); empty: building it fails
  };
  // Without a port, udp and tcp get 53, tls and quic 853, and https 443. "#DIRECT" leaves no
  // suffix, and "#h3=true" is read as an option and not as a proxy, while "#relay" and "#RULES"
  // stay in the address. The test sends no query, so none of these servers has to exist.
  const Case cases[] = {
      {"192.0.2.1", "udp://192.0.2.1:53"},
      {"tcp://192.0.2.1", "tcp://192.0.2.1:53"},
      {"tls://192.0.2.1#relay", "tls://192.0.2.1:853#relay"},
      {"tls://192.0.2.1#DIRECT", "tls://192.0.2.1:853"},
      {"quic://192.0.2.1", "quic://192.0.2.1:853"},
      {"quic://[2001:db8::1]:8853", "quic://[2001:db8::1]:8853"},
      {"https://192.0.2.1/dns-query", "https://192.0.2.1:443/dns-query"},
      {"https://192.0.2.1/dns-query#h3=true", "https://192.0.2.1:443/dns-query"},
      {"https://192.0.2.1/dns-query#RULES", "https://192.0.2.1:443/dns-query#RULES"},
      {"dhcp://eth9", "dhcp://eth9"},
      {"rcode://refused", "rcode://refused"},
  };
  for (const auto& c : cases) {
    auto parsed = config::parseNameServer({c.text}, false);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    // One string must give exactly one server; front() below relies on it.
    ASSERT_EQ(parsed->size(), 1u) << c.text;
    auto client = MakeClient(parsed->front(), nullptr);
    ASSERT_TRUE(client) << c.text << ": " << client.error().message();
    EXPECT_EQ((*client)->Address(), c.address) << c.text;
  }
}

}  // namespace
}  // namespace velmora::engine::dns

namespace velmora::engine::dns {
namespace {

// Follows one proxied TCP connection through its life in the manager: listed while it is kept,
// left out of the totals, closed from outside and then replaced.
TEST_F(ProxiedServerTest, QueriesThroughAProxyAreListedNotCountedAndEndWithTheOthers) {
  auto client = MakeClient(nameServer("tcp", upstream_->address(), {}, "relay"), nullptr);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "q0.test")), "10.7.0.1");
  // The exchange is over, yet one connection is still listed, because the stream is kept for the
  // next query.
  EXPECT_EQ(manager_.Count(), 1u);
  std::vector<std::shared_ptr<statistic::Tracker>> listed;
  manager_.Range([&](const std::shared_ptr<statistic::Tracker>& t) {
    listed.push_back(t);
    return true;
  });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->Info().Metadata.Type, Type::Inner);
  // The query's bytes are counted when its write completes, which may come just after the
  // answer was read.
  for (int i = 0; i < 400 && listed[0]->Info().UploadTotal.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(listed[0]->Info().UploadTotal.load(), 0);
  // The connection's own counter is above zero while the manager's totals stay at zero: the
  // client's own queries are visible but do not add to the traffic figures.
  EXPECT_EQ(manager_.Total(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  // Closing every connection (a node switch) ends the query connection as well; the next
  // query dials anew.
  for (auto& t : listed) t->Close();
  EXPECT_EQ(manager_.Count(), 0u);
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "q1.test")), "10.7.0.2");
  // One dial for the first stream and one after the close, so the client noticed the loss and did
  // not need a reset.
  EXPECT_EQ(relay_->dials.load(), 2);
  EXPECT_EQ(manager_.Count(), 1u);
}

}  // namespace
}  // namespace velmora::engine::dns
