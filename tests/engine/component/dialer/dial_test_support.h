// Helpers for tests that dial real local sockets: running a coroutine to its end on an
// io_context, local listeners, a listener that never completes handshakes, and a resolver
// with fixed answers.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/component/resolver/resolver.h"

namespace velmora::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `work` on `io` until it and everything it left behind finish, or `limit` passes.
// nullopt when the limit ran out.
template <class T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> work, std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  return out;
}

inline bool ipv6LoopbackAvailable() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// A bound, listening acceptor on `address` (port 0 picks one). IPv6 acceptors are
// IPv6-only so an IPv4 acceptor may share the port.
inline asio::ip::tcp::acceptor listenOn(asio::io_context& io, const asio::ip::address& address, unsigned short port = 0,
                                        int backlog = asio::socket_base::max_listen_connections) {
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  return acceptor;
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect to it
// hangs as it would towards an unreachable host.
struct Blackhole {
  Blackhole(asio::io_context& io, const asio::ip::address& address, unsigned short port)
      : acceptor(listenOn(io, address, port, 0)) {
    for (int i = 0; i < 2; ++i) {
      fillers.emplace_back(io);
      auto& filler = fillers.back();
      filler.open(acceptor.local_endpoint().protocol());
      filler.non_blocking(true);
      // Started without waiting: the second filler's SYN is the first one dropped.
      const auto target = acceptor.local_endpoint();
      (void)::connect(filler.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    }
  }
  // True when a connect really hangs (checked before the test relies on it).
  bool holds(asio::io_context& io) {
    asio::ip::tcp::socket probe(io);
    bool connected = false;
    probe.async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) { connected = !ec; });
    io.restart();
    io.run_for(300ms);
    probe.close();
    io.restart();
    io.poll();
    return !connected;
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  asio::ip::tcp::acceptor acceptor;
  std::vector<asio::ip::tcp::socket> fillers;
};

// Fixed answers per host; records which families were asked for.
class FakeResolver : public engine::resolver::Resolver {
 public:
  using Addresses = engine::resolver::Addresses;
  std::map<std::string, Addresses> answers;

  asio::awaitable<Result<Addresses>> LookupIP(std::string host) override {
    co_return answer(host, engine::resolver::Family::Any);
  }
  asio::awaitable<Result<Addresses>> LookupIPv4(std::string host) override {
    co_return answer(host, engine::resolver::Family::V4);
  }
  asio::awaitable<Result<Addresses>> LookupIPv6(std::string host) override {
    co_return answer(host, engine::resolver::Family::V6);
  }

  std::vector<engine::resolver::Family> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Result<Addresses> answer(const std::string& host, engine::resolver::Family family) {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(family);
    }
    auto it = answers.find(host);
    if (it == answers.end()) return failf("couldn't find ip: {}", host);
    Addresses out;
    for (const auto& a : it->second) {
      if ((family == engine::resolver::Family::V4 && !a.is_v4()) ||
          (family == engine::resolver::Family::V6 && !a.is_v6())) {
        continue;
      }
      out.push_back(a);
    }
    if (out.empty() && !it->second.empty()) return failf("couldn't find ip: {}", host);
    return out;
  }

  mutable std::mutex mu_;
  std::vector<engine::resolver::Family> asked_;
};

}  // namespace velmora::testing
