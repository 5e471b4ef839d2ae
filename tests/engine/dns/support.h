// Fixtures of the DNS tests: child processes (dnsmasq, unbound, dig) on loopback ports,
// a temporary directory, running coroutines to completion, and a scripted upstream.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/dns/message.h"
#include "engine/dns/transport.h"

namespace velmora::engine::dns::test {

namespace asio = boost::asio;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-dns-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port free for both UDP and TCP on 127.0.0.1 at the moment of asking.
inline std::uint16_t freePort() {
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4());
    t.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return 0;
}

class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::filesystem::path& output = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!output.empty()) {
        FILE* f = std::fopen(output.c_str(), "w");
        if (f) {
          ::dup2(fileno(f), 1);
          ::dup2(fileno(f), 2);
        }
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Waits for exit (bounded); the exit status, or -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Output of a short-lived command (dig, kdig, openssl), bounded in time.
inline std::string run(std::vector<std::string> argv, int* exitCode = nullptr) {
  TempDir dir;
  auto out = dir.path() / "out";
  Child child(std::move(argv), out);
  const int rc = child.wait(std::chrono::seconds(20));
  if (exitCode) *exitCode = rc;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The engine's threads: background work (refreshes, retries) outlives a single call.
inline asio::thread_pool& pool() {
  static asio::thread_pool threads(4);
  return threads;
}

// Runs the coroutine on the pool and returns its value.
template <class T>
T await(asio::awaitable<T> op) {
  auto future = asio::co_spawn(pool(), std::move(op), asio::use_future);
  return future.get();
}

// Waits for a UDP DNS server on the port to answer (bounded).
inline bool waitForDns(std::uint16_t port, bool tcp = false) {
  for (int i = 0; i < 200; ++i) {
    int rc = 0;
    std::vector<std::string> args = {"dig",     "@127.0.0.1", "-p",           std::to_string(port),
                                     "+time=1", "+tries=1",   "probe.invalid"};
    if (tcp) args.push_back("+tcp");
    auto out = run(args, &rc);
    if (rc == 0 && out.find("status:") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// dnsmasq answering from its own records only, logging every query to a file.
class Dnsmasq {
 public:
  // Without `logQueries` (benchmarks) queriesFor() counts nothing.
  explicit Dnsmasq(std::vector<std::string> records, bool logQueries = true) : port_(freePort()) {
    log_ = dir_.path() / "queries.log";
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-negcache",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=",
                                     "--user=root"};
    if (logQueries) {
      argv.insert(argv.end(), {"--log-queries", "--log-async=0", "--log-facility=" + log_.string()});
    }
    for (auto& r : records) argv.push_back(std::move(r));
    child_ = std::make_unique<Child>(argv, dir_.path() / "stderr");
    ready_ = waitForDns(port_);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Queries dnsmasq has logged for `name` (its own probes excluded).
  int queriesFor(const std::string& name) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("query[") != std::string::npos && line.find(" " + name + " from") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// An upstream the test scripts: answers from a function, counts exchanges, and can hold
// every exchange until released.
class ScriptedClient final : public Client {
 public:
  using Answer = std::function<Result<Message>(const Message&)>;
  explicit ScriptedClient(Answer answer, std::string name = "scripted")
      : answer_(std::move(answer)), name_(std::move(name)) {}
  std::string Address() const override { return name_; }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    ++count;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (held.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("cancelled");
    }
    if (auto d = delay.load(); d.count() > 0) {
      timer.expires_after(d);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("cancelled");
    }
    co_return answer_(query);
  }
  std::atomic<int> count{0};
  std::atomic<bool> held{false};
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

 private:
  Answer answer_;
  std::string name_;
};

// An answer for the question with the given addresses and TTL.
inline Result<Message> answerWith(const Message& query, std::vector<std::string> addresses, std::uint32_t ttl = 300,
                                  std::uint8_t rcode = kRcodeSuccess) {
  Message m = EmptyReply(query);
  m.SetAuthoritative(false);
  m.SetRcode(rcode);
  auto q = *query.FirstQuestion();
  for (const auto& a : addresses) {
    auto ip = asio::ip::make_address(a);
    m.AddAnswer(Record{q.name, ip.is_v4() ? kTypeA : kTypeAAAA, ttl, ip, {}});
  }
  return m;
}

}  // namespace velmora::engine::dns::test
