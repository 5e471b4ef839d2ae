// Fixtures for groups and health checks: an adapter that reaches one local server
// whatever the destination (so members of one group see different delays for the same
// test URL), a proxy whose delay state a test sets directly, a provider whose list and
// version a test controls, and a log sink that keeps the lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "engine/adapter/provider/provider.h"
#include "tests/engine/adapter/test_servers.h"
#include "engine/constant/adapter.h"

namespace velmora::engine::testing {

// Reports its first write's failure as a handshake that travels with the payload would.
class HandshakeConn final : public Conn {
 public:
  // An empty `writeError` makes writes succeed.
  HandshakeConn(asio::any_io_executor ex, error_code writeError) : ex_(std::move(ex)), writeError_(writeError) {}
  executor_type get_executor() override { return ex_; }
  void close() override {}
  bool NeedHandshake() const override { return true; }

 protected:
  // Both handlers are called before the function returns. A read reports the end of the stream at
  // once, so no response can ever arrive on this connection.
  void readSome(asio::mutable_buffer, IoHandler h) override { std::move(h)(asio::error::eof, 0); }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    // Returning here keeps the handler from being called a second time below. The error stays
    // stored, so later writes fail in the same way.
    if (writeError_) return std::move(h)(writeError_, 0);
    std::move(h)(error_code{}, b.size());
  }

 private:
  asio::any_io_executor ex_;
  error_code writeError_;
};

// A dial goes through fixed stages: count it, wait out the delay, return the set failure, return
// the handshake connection, and only then open a real socket. The settings are atomics so that a
// test can change or read them while dials are under way.
class RoutedAdapter final : public ProxyAdapter {
 public:
  RoutedAdapter(std::string name, std::uint16_t port, AdapterType type = AdapterType::Vless)
      : port(port), name_(std::move(name)), type_(type) {}

  std::atomic<std::uint16_t> port;
  std::atomic<int> dialDelayMs{0};
  std::atomic<bool> udp{true};
  // When set, the connection reports its first write with this error (or success).
  std::atomic<bool> handshakeConn{false};
  // Unlike the flags around it this is not atomic, so set it before the dials that are to use it.
  error_code handshakeError;
  std::atomic<int> dials{0};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};

  // Affects later dials and also those still waiting out their delay, because the text is read
  // after the wait. An empty text lets dials connect again.
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return "127.0.0.1:" + std::to_string(port.load()); }

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata&) override {
    // Counted before anything can go wrong, so failed dials are included.
    ++dials;
    const int now = ++active;
    int seen = maxActive.load();
    // Raises the maximum without losing a concurrent update. A failed exchange reloads `seen`:
    // with now = 3 and seen = 2 it stores 3, but if another dial has stored 4 meanwhile, `seen`
    // becomes 4 and the loop ends.
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    auto ex = co_await asio::this_coro::executor;
    if (dialDelayMs.load() > 0) {
      asio::steady_timer t(ex, std::chrono::milliseconds(dialDelayMs.load()));
      co_await t.async_wait(kTuple);
    }
    // Lowered before the connect, so `active` covers only the delay. With a delay of 0 it is back
    // down before this coroutine first suspends.
    --active;
    std::string failure;
    {
      // Copies the text so that the lock is released before the coroutine goes on.
      std::lock_guard lock(mu_);
      failure = failure_;
    }
    // The set failure takes precedence over handshakeConn, and neither of the two touches the
    // network.
    if (!failure.empty()) co_return fail(failure);
    if (handshakeConn.load()) co_return std::make_unique<HandshakeConn>(ex, handshakeError);
    tcp::socket socket(ex);
    // The destination in the metadata is ignored. The error comes back as a value, which lets a
    // refused connection end as a failed Result instead of an exception.
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port.load()}, kTuple);
    if (ec) co_return failf("connect 127.0.0.1:{}: {}", port.load(), ec.message());
    auto conn = std::make_unique<SocketConn>(std::move(socket), true);
    conn->AppendToChains(name_);
    co_return conn;
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override {
    co_return fail("no udp here");
  }
  // Only what the adapter claims: ListenPacketContext fails whether this is true or false.
  bool SupportUDP() const override { return udp.load(); }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override { return {}; }
  // Null, as there is no member proxy beneath this one.
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::string MarshalJSON() const override {
    return std::string(R"({"type":")") + std::string(toString(type_)) + "\"}";
  }
  Result<> Close() override { return {}; }

 private:
  std::string name_;
  AdapterType type_;
  std::mutex mu_;
  std::string failure_;
};

// Delay state set by the test; counts how often groups read it.
class FakeProxy final : public Proxy {
 public:
  // Alive but without a measured delay unless the test says otherwise.
  explicit FakeProxy(std::string name, std::uint16_t delay = kDelayUnknown, bool alive = true,
                     AdapterType type = AdapterType::Vless)
      : delay(delay), alive(alive), name_(std::move(name)), type_(type) {}

  std::atomic<std::uint16_t> delay;
  std::atomic<bool> alive;
  mutable std::atomic<int> delayReads{0};

  // Always stores both values, so set(80) also brings a dead proxy back to life.
  void set(std::uint16_t d, bool a = true) {
    delay = d;
    alive = a;
  }

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return type_; }
  std::string Addr() const override { return {}; }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata&) override { co_return fail("fake proxy"); }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override { co_return fail("fake"); }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override { return {}; }
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::string MarshalJSON() const override { return "{}"; }
  Result<> Close() override { return {}; }
  // The interface wants a reference, so a null member is returned that lives as long as the proxy.
  const ProxyAdapterPtr& Adapter() const override { return none_; }
  // The URL is ignored: one state answers for all test URLs.
  bool AliveForTestUrl(std::string_view) const override { return alive.load(); }
  std::vector<engine::DelayHistory> DelayHistory() const override { return {}; }
  std::vector<engine::DelayHistory> DelayHistoryForTestUrl(std::string_view) const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead proxy reports kDelayUnknown whatever `delay` holds. The counter is mutable because this
  // method is const.
  std::uint16_t LastDelayForTestUrl(std::string_view) const override {
    ++delayReads;
    return alive.load() ? delay.load() : kDelayUnknown;
  }
  // Answers from the stored state without any network traffic, and leaves that state as it was.
  asio::awaitable<Result<std::uint16_t>> URLTest(std::string, StatusRanges) override {
    if (!alive.load()) co_return fail("fake proxy is down");
    co_return delay.load();
  }

 private:
  std::string name_;
  AdapterType type_;
  ProxyAdapterPtr none_;
};

class FakeProvider final : public provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               provider::VehicleType type = provider::VehicleType::File)
      : name_(std::move(name)), type_(type), proxies_(std::move(proxies)) {}

  // setProxies does not change this. A test that wants code watching the version to notice a new
  // list has to raise it as well.
  std::atomic<std::uint32_t> version{1};
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  mutable std::atomic<int> listReads{0};
  std::atomic<int> checkMs{0};
  std::string healthCheckUrl;
  struct Registration {
    std::string url;
    StatusRanges expected;
    std::string filter;
    unsigned interval;
  };
  // One entry per call in call order, with repeated URLs neither merged nor dropped. It is not
  // covered by `mu_`.
  std::vector<Registration> registrations;

  void setProxies(std::vector<ProxyPtr> proxies) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(proxies);
  }

  const std::string& Name() const override { return name_; }
  provider::VehicleType VehicleType() const override { return type_; }
  // Returns a copy, so a list already handed out is not altered by a later setProxies.
  std::vector<ProxyPtr> Proxies() const override {
    ++listReads;
    std::lock_guard lock(mu_);
    return proxies_;
  }
  std::uint32_t Version() const override { return version.load(); }
  void Touch() override { ++touches; }
  asio::awaitable<void> HealthCheck() override {
    // Counted at the start, so a check still waiting out `checkMs` is already included.
    ++checks;
    if (checkMs.load() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(checkMs.load()));
      co_await t.async_wait(kTuple);
    }
  }
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter, unsigned interval) override {
    registrations.push_back({std::move(url), std::move(expected), std::move(filter), interval});
  }
  std::string HealthCheckURL() const override { return healthCheckUrl; }
  Result<> Initial(asio::any_io_executor) override { return {}; }
  Result<> Close() override { return {}; }
  std::string MarshalJSON() const override { return "{}"; }

 private:
  std::string name_;
  provider::VehicleType type_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
};

// Keeps every log line while installed; puts standard output and the level back after.
class LogCapture final : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Stores a string of its own, since the view need not stay valid after the call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts matching lines, not occurrences: a line that contains the text twice adds one.
  int count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::ranges::count_if(lines_, [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sink and level are global, so do not nest these: when an inner one ends it removes the sink
// altogether, and the outer one stops receiving lines.
class ScopedLogCapture {
 public:
  // The old level is read before the body changes it. `sink` also exists by then, because its
  // default initializer runs before the constructor body.
  explicit ScopedLogCapture(log::Level level = log::Level::Debug) : previous_(log::level()) {
    log::setLevel(level);
    log::setSink(sink);
  }
  ~ScopedLogCapture() {
    log::setSink(nullptr);
    log::setLevel(previous_);
  }
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();

 private:
  log::Level previous_;
};

// Suspends the calling coroutine for `d`.
inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The result is dropped, so a cancelled timer just ends the sleep early and does not throw.
  co_await t.async_wait(kTuple);
}

}  // namespace velmora::engine::testing
