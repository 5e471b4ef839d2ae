// The tunnel end to end: curl → mixed port → rules → an outbound that dials directly →
// a local HTTP server, with modes, PASS skipping, retries, statistics and UDP sessions.
#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/adapter/proxy.h"
#include "engine/component/dialer/dialer.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/relay.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/curl.h"

namespace velmora::engine::tunnel {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// Runs real curl transfers and hand-made UDP packets through a tunnel whose outbounds are counting
// fakes, and judges the routing by dial counters, captured log lines and statistics. The fixture
// wires the path: the mixed listener hands a connection to the tunnel, a rule or mode picks a
// TestOutbound, and that dials the loopback server run by serveHttp. Handlers run on two threads
// while the test body acts from its own, so counters are atomic and the log is locked. Rules go in
// before traffic starts. The last two tests need no fixture and exercise the helpers and the relay
// directly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An outbound that reaches the destination itself, optionally failing first.
class TestOutbound : public ProxyAdapter {
 public:
  TestOutbound(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}
  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return ""; }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override {
    // Counted before the failure and hang branches, so failed and cancelled attempts show up too;
    // the retry tests depend on that.
    ++dials;
    if (failWith) co_return std::unexpected(*failWith);
    if (hang) {
      // Never answers on its own (30 s at most); only a cancellation ends it early.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::seconds(30));
      auto [ec] = co_await never.async_wait(kTuple);
      // A timer that runs out reports no error, so operation_aborted can only mean the wait was
      // cancelled. That is how cancelledDials tells a cancelled attempt from one that sat out its
      // 30 s.
      if (ec == asio::error::operation_aborted) ++cancelledDials;
      co_return fail("the hanging dial ended");
    }
    const dialer::Options options;
    auto conn = co_await dialer::DialContext("tcp", metadata.RemoteAddress(), options);
    if (!conn) co_return std::unexpected(conn.error());
    (*conn)->AppendToChains(name_);
    co_return std::move(*conn);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override {
    // A held outbound keeps the session dialling (bounded: ten seconds at most).
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // The flag is read again every 10 ms, so a session starts its real dial shortly after a test
    // clears holdUdp.
    for (int i = 0; i < 1000 && holdUdp.load(); ++i) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(kTuple);
    }
    const dialer::Options options;
    auto conn = co_await dialer::ListenPacket("udp", "", metadata.DstIP, options);
    if (!conn) co_return std::unexpected(conn.error());
    (*conn)->AppendToChains(name_);
    co_return PacketConnPtr(std::move(*conn));
  }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override { return {}; }
  // Null except for GLOBAL, which SetUp points at HK-01. DialContext does not consult it, so a
  // connection through GLOBAL raises GLOBAL's own dial count and not the node's.
  std::shared_ptr<engine::Proxy> Unwrap(const Metadata&, bool) override { return next; }
  std::string MarshalJSON() const override { return "{}"; }
  Result<> Close() override { return {}; }

  std::atomic<int> dials{0};
  std::atomic<bool> holdUdp{false};
  // When set, each dial ends with this error. Its kind matters as much as its text, because the
  // kind decides whether another attempt follows.
  std::optional<Error> failWith;
  std::atomic<bool> hang{false};
  std::atomic<int> cancelledDials{0};
  // Set to false before the first packet to make a rule that names this outbound unusable for UDP.
  bool udp = true;
  std::shared_ptr<engine::Proxy> next;

 private:
  std::string name_;
  AdapterType type_;
};

// Keeps log lines in memory so a test can search them by substring. Lines arrive from the io
// threads while the test thread searches, so both sides take the mutex.
class CaptureSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    // Stores its own copy, since the string_view may point into a buffer that is gone after the
    // call.
    lines.emplace_back(line);
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Accepts until the acceptor reports an error, for instance because it was closed. Each connection
// gets its own detached coroutine, so one slow client does not hold up the next accept.
asio::awaitable<void> serveHttp(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket)]() mutable -> asio::awaitable<void> {
          std::string buf;
          // Reads to the blank line that ends the request head and never looks at the content, so
          // any path gets the same answer. The socket belongs to the coroutine and closes when it
          // ends, which keeps the promise of "Connection: close".
          auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
          if (rec) co_return;
          // Static because the asynchronous write only refers to the bytes. Content-Length must
          // stay equal to the body: "hello" is 5 bytes.
          static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
          co_await asio::async_write(s, asio::buffer(kAnswer), kTuple);
        },
        asio::detached);
  }
}

// A SOCKS5 client's UDP packet from 127.0.0.1:srcPort to 127.0.0.1:dstPort.
Metadata loopbackUdp(std::uint16_t srcPort, std::uint16_t dstPort) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Socks5;
  m.SrcIP = asio::ip::make_address("127.0.0.1");
  // Both UDP tests keep the source address and port the same for all their packets and then expect
  // exactly one session.
  m.SrcPort = srcPort;
  m.DstIP = asio::ip::make_address("127.0.0.1");
  m.DstPort = dstPort;
  return m;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink and level outlive the fixture, so TearDown has to put them back for the tests that
    // follow.
    log::setSink(sink_);
    log::setLevel(log::Level::Debug);
    direct_ = std::make_shared<TestOutbound>("DIRECT", AdapterType::Direct);
    node_ = std::make_shared<TestOutbound>("HK-01", AdapterType::Vless);
    pass_ = std::make_shared<TestOutbound>("PASS", AdapterType::Pass);
    global_ = std::make_shared<TestOutbound>("GLOBAL", AdapterType::Selector);
    ProxyMap proxies;
    // Keys must equal the names used in the rule lines. The tunnel gets each outbound wrapped in a
    // Proxy, while the fixture keeps the bare pointers to the same objects for setting flags and
    // reading counters.
    for (auto& a : {direct_, node_, pass_, global_}) proxies[a->Name()] = std::make_shared<adapter::Proxy>(a);
    // Must follow the loop that fills the map: operator[] on a missing name would insert and
    // return a null pointer.
    global_->next = proxies["HK-01"];
    tunnel_.UpdateProxies(proxies);
    tunnel_.SetStatus(TunnelStatus::Running);
    tunnel_.SetMode(TunnelMode::Rule);
    // Port 0 lets the system pick a free port, which curl() later asks the listener for.
    auto l = mixed::Listener::New(io_.get_executor(), "127.0.0.1:0", tunnel_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = *l;
    asio::co_spawn(io_, serveHttp(target_), asio::detached);
    // The threads start last, so the setup above is complete before any handler runs.
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    listener_->Close();
    asio::post(io_, [this] {
      error_code ignored;
      target_.close(ignored);
    });
    work_.reset();
    // Makes run() return even while relays or timers are still pending, so the joins below do not
    // wait for them. The sink is removed only after the joins, when no handler can log any more.
    io_.stop();
    for (auto& t : runners_) t.join();
    log::setSink(nullptr);
    log::setLevel(log::Level::Info);
  }

  void setRules(std::initializer_list<const char*> lines) {
    std::vector<RulePtr> list;
    for (const char* line : lines) {
      auto rule = rules::ParseRuleLine(line);
      ASSERT_TRUE(rule) << line << ": " << rule.error().message();
      list.push_back(*rule);
    }
    // The list keeps the order of the lines, and order matters: an earlier rule is tried first, as
    // the PASS and UDP tests show.
    tunnel_.UpdateRules(std::make_shared<rules::RuleList>(std::move(list)), {});
  }

  std::string curl(const std::string& host) {
    // With --socks5-hostname curl passes the host to the proxy unresolved, so the tunnel decides
    // what to do with it. The tests expect an empty string when no body came back.
    return testing::runCurl("--socks5-hostname 127.0.0.1:" + std::to_string(listener_->Port()) + " http://" + host +
                            ":" + std::to_string(target_.local_endpoint().port()) + "/");
  }

  // Declared first and so destroyed last: the tunnel, the acceptor and the listener are all built
  // on it.
  asio::io_context io_;
  // Keeps run() from returning during moments without pending work; TearDown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Must stay above tunnel_, which is constructed with it.
  statistic::Manager manager_{0};
  Tunnel tunnel_{manager_, io_.get_executor()};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<TestOutbound> direct_, node_, pass_, global_;
  tcp::acceptor target_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<mixed::Listener> listener_;
  std::vector<std::thread> runners_;
};

TEST_F(TunnelTest, RulesChooseTheOutboundAndTheLogSaysWhy) {
  setRules({"DOMAIN-SUFFIX,example.test,HK-01", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve"});
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  EXPECT_EQ(direct_->dials.load(), 1);
  EXPECT_EQ(node_->dials.load(), 0);
  EXPECT_TRUE(sink_->contains("match IPCIDR(127.0.0.0/8) using DIRECT")) << sink_->lines.size();
  // Bytes of the relayed connection reached the statistics.
  EXPECT_GT(manager_.Total().second, 0);
  // curl may be gone before the tunnel has seen its side close; the tracker leaves then.
  for (int i = 0; i < 200 && manager_.Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager_.Count(), 0u) << "trackers leave when their connection ends";
}

TEST_F(TunnelTest, ModesOverrideRules) {
  setRules({"MATCH,DIRECT"});
  // The only rule points to DIRECT, so a dial on GLOBAL can only come from the mode.
  tunnel_.SetMode(TunnelMode::Global);
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  EXPECT_EQ(global_->dials.load(), 1);
  EXPECT_TRUE(sink_->contains("using GLOBAL"));
  tunnel_.SetMode(TunnelMode::Direct);
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  // One and not two: the earlier transfer in Global mode must not have touched DIRECT.
  EXPECT_EQ(direct_->dials.load(), 1);
  EXPECT_TRUE(sink_->contains("using DIRECT"));
}

TEST_F(TunnelTest, PassTargetsAreSkippedAndNoMatchGoesDirect) {
  // The first rule matches but its target is of type Pass, so the search goes on. The second
  // cannot match an address, which leaves the fallback to DIRECT.
  setRules({"IP-CIDR,127.0.0.0/8,PASS,no-resolve", "DOMAIN,nothing.test,HK-01"});
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  EXPECT_EQ(pass_->dials.load(), 0);
  EXPECT_EQ(direct_->dials.load(), 1);
  EXPECT_TRUE(sink_->contains("PASS match Pass rule"));
  EXPECT_TRUE(sink_->contains("doesn't match any rule using DIRECT"));
}

TEST_F(TunnelTest, RetriesStopAtOnceOnUnresolvableAndElseRetry) {
  setRules({"MATCH,HK-01"});
  // The NoAddress kind ends the series after a single attempt, since trying again would not
  // produce an address.
  node_->failWith = Error("dns resolve failed: couldn't find ip", ErrorKind::NoAddress);
  EXPECT_EQ(curl("127.0.0.1"), "");
  EXPECT_EQ(node_->dials.load(), 1);
  // Starts the count afresh, so the bounds below cover only the second transfer.
  node_->dials = 0;
  node_->failWith = Error("connection refused");
  EXPECT_EQ(curl("127.0.0.1"), "");
  // An error without a special kind is retried. The test accepts a range, from two attempts up to
  // the maximum, because the time limit on the whole series may also end it.
  EXPECT_GT(node_->dials.load(), 1);
  EXPECT_LE(node_->dials.load(), kMaxDialAttempts);
  EXPECT_TRUE(sink_->contains("[TCP] dial HK-01 (match Match/) "));
}

// The series of attempts has one limit: an attempt still running when it passes is
// cancelled (not left behind) and the failure is the time-out.
TEST_F(TunnelTest, DialLimitCancelsAHangingAttempt) {
  setRules({"MATCH,HK-01"});
  node_->hang = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("127.0.0.1"), "");
  const auto took = std::chrono::steady_clock::now() - started;
  // The limit covers the series and not one attempt, so no second dial follows the cancelled one.
  EXPECT_EQ(node_->dials.load(), 1);
  EXPECT_EQ(node_->cancelledDials.load(), 1);
  // The lower bound allows 100 ms of timing slack; the upper one leaves 3 s for starting curl and
  // closing the connection.
  EXPECT_GE(took, kDialTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, kDialTimeout + std::chrono::seconds(3));
  EXPECT_TRUE(sink_->contains("[TCP] dial HK-01 (match Match/) ")) << "the time-out is logged as a dial failure";
  EXPECT_TRUE(sink_->contains("error: i/o timeout"));
}

TEST_F(TunnelTest, OnlyInnerConnectionsWhileInner) {
  setRules({"MATCH,DIRECT"});
  tunnel_.SetStatus(TunnelStatus::Inner);
  EXPECT_EQ(curl("127.0.0.1"), "");
  // The connection from the listener is turned away before an outbound is dialled. Going back to
  // Running below is enough to serve again, with the rules left as they were.
  EXPECT_EQ(direct_->dials.load(), 0);
  tunnel_.SetStatus(TunnelStatus::Running);
  EXPECT_EQ(curl("127.0.0.1"), "hello");
}

TEST_F(TunnelTest, UdpFallsThroughWithoutSupportAndSessionsRelay) {
  // The first rule still matches the packet, but its outbound cannot carry UDP, so matching moves
  // on to MATCH.
  node_->udp = false;
  setRules({"NETWORK,udp,HK-01", "MATCH,DIRECT"});
  // A UDP echo server stands in for the destination.
  udp::socket echo(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::array<char, 512> buf;
        udp::endpoint from;
        auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, kTuple);
        if (!ec) co_await echo.async_send_to(asio::buffer(buf.data(), n), from, kTuple);
      },
      asio::detached);

  // Replies come back through the packet's own WriteBack, which fulfils the promise. A promise
  // takes one value only, which fits the echo server answering a single datagram.
  struct Back : UdpPacket {
    std::vector<std::uint8_t> data{'h', 'i'};
    std::promise<std::string>* got;
    std::span<const std::uint8_t> Data() const override { return data; }
    asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) override {
      got->set_value(std::string(payload.begin(), payload.end()) + "@" + from.ip.to_string());
      co_return error_code{};
    }
    udp::endpoint LocalAddr() const override { return {}; }
  };
  std::promise<std::string> got;
  auto packet = std::make_unique<Back>();
  packet->got = &got;
  const Metadata m = loopbackUdp(40000, echo.local_endpoint().port());
  tunnel_.HandleUDPPacket(std::move(packet), m);
  // Taking the future after handing over the packet is fine: the promise keeps a value that was
  // set earlier.
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hi@127.0.0.1");
  EXPECT_TRUE(sink_->contains("HK-01 UDP is not supported"));
  EXPECT_EQ(tunnel_.NatSize(), 1u);
}

// A client flooding while its session still dials fills its sender's queue (128), then
// its worker's (64); the rest is dropped at once instead of holding up the listener.
// Once the dial completes, every packet that was taken arrives, in the client's order.
TEST_F(TunnelTest, UdpFloodIsBoundedByTheQueuesAndKeepsOrder) {
  setRules({"MATCH,DIRECT"});
  // Set before the first packet, so the session cannot finish dialling while the queues are being
  // filled.
  direct_->holdUdp = true;
  udp::socket destination(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::mutex mu;
  std::vector<int> arrived;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buf;
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await destination.async_receive_from(asio::buffer(buf), from, kTuple);
          if (ec) co_return;
          std::lock_guard lock(mu);
          // Rebuilds the number from its two bytes, high byte first: 1 and 44 give 1 * 256 + 44 =
          // 300.
          arrived.push_back(buf[0] << 8 | buf[1]);
        }
      },
      asio::detached);

  struct Numbered : UdpPacket {
    // Two bytes are needed because the numbers run to 319, beyond what one byte holds.
    explicit Numbered(int n) : data{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)} {}
    std::vector<std::uint8_t> data;
    std::span<const std::uint8_t> Data() const override { return data; }
    asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t>, const PacketAddr&) override {
      co_return error_code{};
    }
    udp::endpoint LocalAddr() const override { return {}; }
  };
  const Metadata m = loopbackUdp(40001, destination.local_endpoint().port());
  // Bursts no larger than a worker queue, with time for the worker to move each on.
  constexpr int kBurst = 64;
  // Five bursts of 64 make 320 packets, more than both queues can take together.
  constexpr int kBursts = 5;
  for (int burst = 0; burst < kBursts; ++burst) {
    // Numbers run on across bursts, for example burst 2, packet 5 is 2 * 64 + 5 = 133, so one
    // sequence shows loss, repetition and order.
    for (int i = 0; i < kBurst; ++i) tunnel_.HandleUDPPacket(std::make_unique<Numbered>(burst * kBurst + i), m);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The extra one is a packet held outside both queues. With 128 and 64 that gives 193 taken and
  // 320 - 193 = 127 dropped.
  const int taken = static_cast<int>(kUdpSenderQueue + 1 + kUdpWorkerQueue);
  EXPECT_EQ(tunnel_.UdpDropped(), static_cast<std::uint64_t>(kBurst * kBursts - taken));
  EXPECT_EQ(tunnel_.NatSize(), 1u);

  direct_->holdUdp = false;
  // Waits up to 300 * 10 ms = 3 s but leaves as soon as enough has arrived. The lock is released
  // before each sleep so the receiver can append.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(arrived.size()) >= taken) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives surplus packets time to show up; without it the exact size check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(static_cast<int>(arrived.size()), taken);
    // The arrivals must be 0, 1, 2 and so on without a gap, so the packets dropped are the latest
    // ones and not some from the middle.
    for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i], static_cast<int>(i));
  }
  EXPECT_GE(udpWorkerCount(), 4u);
  std::promise<void> closed;
  asio::post(io_, [&] {
    error_code ignored;
    destination.close(ignored);
    closed.set_value();
  });
  // The posted handler uses the locals destination and closed by reference, so the test must not
  // leave this scope before it has run.
  closed.get_future().wait();
}

TEST_F(TunnelTest, ProcessRulesSeeTheClientProgram) {
  setRules({"PROCESS-NAME,curl,HK-01", "MATCH,DIRECT"});
  tunnel_.SetFindProcessMode(FindProcessMode::Strict);
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  EXPECT_EQ(node_->dials.load(), 1);
  EXPECT_TRUE(sink_->contains("match ProcessName(curl) using HK-01"));
  // With the lookup off the same rule cannot match.
  tunnel_.SetFindProcessMode(FindProcessMode::Off);
  EXPECT_EQ(curl("127.0.0.1"), "hello");
  // Still one from the first transfer; the second one went to DIRECT.
  EXPECT_EQ(node_->dials.load(), 1);
  EXPECT_EQ(direct_->dials.load(), 1);
}

TEST(TunnelHelpers, ChainTextBackoffAndStopErrors) {
  EXPECT_EQ(chainText({"DIRECT"}), "DIRECT");
  // Chains list the dialling node first. The text shows the last name with the first in brackets
  // and leaves out those between.
  EXPECT_EQ(chainText({"HK-01", "Auto", "Proxy"}), "Proxy[HK-01]");
  // Plain doubling from 10 would reach 10 * 2048 = 20480 at attempt 11, so the upper bound also
  // demands a cap.
  for (int attempt = 0; attempt < 12; ++attempt) {
    const auto d = backoffDelay(attempt);
    EXPECT_GE(d.count(), 10);
    EXPECT_LE(d.count(), 1000);
  }
  EXPECT_TRUE(shouldStopRetry(Error("dns resolve failed: couldn't find ip", ErrorKind::NoAddress)));
  EXPECT_TRUE(shouldStopRetry(Error("ip version error", ErrorKind::AddressFamily)));
  EXPECT_TRUE(shouldStopRetry(Error("reject loopback connection", ErrorKind::LoopbackRejected)));
  // The kind decides, not the text.
  EXPECT_FALSE(shouldStopRetry(Error("reject loopback connection")));
  EXPECT_FALSE(shouldStopRetry(Error("connection refused")));
}

// The relay between two plain sockets over real loopback connections: every byte arrives
// and is counted once, an end of stream reaches the far side right behind the last bytes,
// and a client that half-closes after its request still gets the whole answer.
TEST(RelayTest, BytesArriveCountedAndEndsPassOn) {
  struct Case {
    const char* name;
    std::size_t request;
    std::size_t answer;
    bool clientHalfCloses;
  };
  // Sizes are in bytes; 3 << 20 is 3145728, or 3 MiB.
  const Case cases[] = {
      {"short answer, server closes", 40, 100, false},
      {"client half-closes first", 40, 100, true},
      {"answer larger than the small buffer", 40, 5000, false},
      {"stream long enough for splice", 20000, 3 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // A new manager for each case starts from zero, so the totals below can be compared exactly.
    statistic::Manager manager{0};
    tcp::acceptor inbound(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor server(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), remote(io);
    // The blocking connect succeeds before accept is called, because the system completes the
    // handshake for a listening socket and queues the connection.
    client.connect(inbound.local_endpoint());
    auto clientConn = std::make_unique<dialer::TcpConn>(inbound.accept());
    remote.connect(server.local_endpoint());
    tcp::socket origin = server.accept();
    auto tracker = statistic::TcpTracker::New(std::make_unique<dialer::TcpConn>(std::move(remote)), manager, Metadata{},
                                              nullptr, 0, 0, true);
    std::promise<void> relayed;
    // The relay borrows both connections while the test body keeps owning them. The completion
    // handler fulfils the promise even if the coroutine ends with an exception.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await Relay(*clientConn, *tracker);
          tracker->Close();
          clientConn->close();
        },
        [&](std::exception_ptr) { relayed.set_value(); });
    // The test thread blocks in its own reads and writes below, so the relay needs another thread
    // to make progress.
    std::thread runner([&] { io.run(); });

    // The origin reads the whole request (to the end of stream when the client
    // half-closes), answers and closes.
    std::thread originSide([&] {
      std::vector<char> got(c.request);
      error_code ec;
      asio::read(origin, asio::buffer(got), ec);
      EXPECT_FALSE(ec) << ec.message();
      if (c.clientHalfCloses) {
        char extra;
        // Reading one byte more must give nothing but the end of stream, which proves that no
        // surplus byte followed the request.
        EXPECT_EQ(origin.read_some(asio::buffer(&extra, 1), ec), 0u);
        EXPECT_EQ(ec, asio::error::eof) << "the half-close reaches the origin";
      }
      asio::write(origin, asio::buffer(std::vector<char>(c.answer, 'a')), ec);
      EXPECT_FALSE(ec) << ec.message();
      origin.close();
    });
    asio::write(client, asio::buffer(std::vector<char>(c.request, 'r')));
    // Closes only the sending direction; the client can still receive the answer.
    if (c.clientHalfCloses) client.shutdown(tcp::socket::shutdown_send);
    // One byte larger than the answer, so a correct transfer cannot fill the buffer and the read
    // ends with eof. A surplus byte would fill it and leave the error clear.
    std::vector<char> answer(c.answer + 1);
    error_code ec;
    const std::size_t n = asio::read(client, asio::buffer(answer), ec);
    EXPECT_EQ(n, c.answer);
    EXPECT_EQ(ec, asio::error::eof) << "the origin's close reaches the client";
    client.close();
    originSide.join();
    ASSERT_EQ(relayed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read only after the relay has finished, when both directions have been counted to the end.
    EXPECT_EQ(tracker->Info().UploadTotal.load(), static_cast<std::int64_t>(c.request));
    EXPECT_EQ(tracker->Info().DownloadTotal.load(), static_cast<std::int64_t>(c.answer));
    EXPECT_EQ(manager.Total(),
              std::make_pair(static_cast<std::int64_t>(c.request), static_cast<std::int64_t>(c.answer)));
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace velmora::engine::tunnel
