// Fixtures of the transport tests: a TCP relay in front of a real server that counts the
// connections it accepted and can cut them, and running an exchange with a time limit.
#pragma once

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "engine/config/dns.h"
#include "engine/dns/transport.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns::test {

using asio::ip::tcp;
using boost::system::error_code;

// Listens on 127.0.0.1 and pipes each accepted connection to 127.0.0.1:`target`.
class CountingRelay {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back into port_ before
  // anyone can ask for it. The accept loop is queued before the thread starts, so it first runs
  // once io_.run() does.
  explicit CountingRelay(std::uint16_t target) : target_(target), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The close is posted because the acceptor and pairs_ are in use on the relay's thread. It makes
  // the pending accept and the pipes' reads end with errors, so their coroutines finish. Only
  // then, with the work guard gone, does run() come back and the join complete.
  ~CountingRelay() {
    asio::post(io_, [this] {
      error_code ec;
      acceptor_.close(ec);
      cutNow();
    });
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Closes every relayed connection (both sides), as a server dropping idle clients would.
  void cut() {
    std::promise<void> done;
    asio::post(io_, [&] {
      cutNow();
      done.set_value();
    });
    // Waiting here means both sockets of each pair are closed when cut() returns, so the caller's
    // next query cannot slip through on the old connection.
    done.get_future().wait();
  }

 private:
  struct Pair {
    tcp::socket client;
    tcp::socket server;
  };

  // Runs on the relay's thread only. Pairs stay in the list after their pipes end, so a socket may
  // be closed twice; the discarded error code makes that harmless.
  void cutNow() {
    for (auto& p : pairs_) {
      error_code ec;
      p->client.close(ec);
      p->server.close(ec);
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the target is dialled, so a connection whose upstream connect fails is
      // counted too; its pair is then released, which closes the client socket.
      ++accepted_;
      auto pair = std::make_shared<Pair>(Pair{std::move(socket), tcp::socket(io_)});
      error_code cec;
      pair->server.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), cec);
      if (cec) continue;
      pairs_.push_back(pair);
      asio::co_spawn(io_, pipe(pair, pair->client, pair->server), asio::detached);
      asio::co_spawn(io_, pipe(pair, pair->server, pair->client), asio::detached);
    }
  }

  // `keep` holds the pair while either direction runs.
  static asio::awaitable<void> pipe(std::shared_ptr<Pair> keep, tcp::socket& from, tcp::socket& to) {
    (void)keep;
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    // Closing both sockets makes the opposite pipe fail its pending read or write, so one finished
    // direction ends the whole pair. A half-close is therefore not passed on.
    error_code ec;
    from.close(ec);
    to.close(ec);
  }

  std::uint16_t target_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::list<std::shared_ptr<Pair>> pairs_;  // on the relay's thread only
  std::thread thread_;
};

inline config::NameServer nameServer(std::string net, std::string addr, std::map<std::string, std::string> params = {},
                                     std::string proxy = {}) {
  config::NameServer ns;
  ns.Net = std::move(net);
  ns.Addr = std::move(addr);
  ns.Params = std::move(params);
  ns.ProxyName = std::move(proxy);
  return ns;
}

// One exchange of an A question for `name`, bounded by `limit`.
inline Result<Message> exchange(Client& client, const std::string& name,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto query = Message::Query(name, kTypeA);
  // A fixed id, so that a test can check that the answer carries the caller's own id.
  query.SetId(4242);
  return await(withTimeout(client.Exchange(query), limit, "exchange"));
}

// `count` exchanges at once, one task each; the answers in order.
inline std::vector<Result<Message>> exchangeMany(ClientPtr client, const std::vector<std::string>& names) {
  std::vector<std::future<Result<Message>>> futures;
  for (const auto& name : names) {
    // The lambda captures nothing and takes its arguments by value: they are copied into the
    // coroutine's frame, while the lambda object itself is gone after this iteration. A capture
    // would dangle once the coroutine resumed.
    auto run = [](ClientPtr c, std::string n) -> asio::awaitable<Result<Message>> {
      auto query = Message::Query(n, kTypeA);
      co_return co_await withTimeout(c->Exchange(query), std::chrono::seconds(5), "exchange");
    };
    futures.push_back(asio::co_spawn(pool(), run(client, name), asio::use_future));
  }
  std::vector<Result<Message>> out;
  // Futures are read in the order of `names`, so out[i] belongs to names[i] even when answers
  // arrive out of order.
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

inline std::string firstAddress(const Result<Message>& answer) {
  // A failure becomes text, so a comparison with an expected address prints the transport's error.
  if (!answer) return "error: " + answer.error().message();
  auto addresses = answer->AnswerAddresses();
  return addresses.empty() ? "no address" : addresses.front().to_string();
}

}  // namespace velmora::engine::dns::test
