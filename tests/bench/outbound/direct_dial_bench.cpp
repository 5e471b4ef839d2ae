// Cost of one DIRECT dial, including building the connection's Metadata and reading its
// remote address, against a bare connect of an Asio socket from a coroutine on the same
// io_context to the same local listener. Clients close with a reset so no run leaves
// TIME_WAIT entries behind. Within a round the two alternate connection by connection;
// the figure is the median of the rounds' ratios.
//
//   outbound_direct_bench [connections per round] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/outbound/builtin.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using velmora::engine::Metadata;

namespace {

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    peer.close(ec);
  }
}

void resetAndClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<void> bareConnect(tcp::endpoint target) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::fprintf(stderr, "bare connect: %s\n", ec.message().c_str());
    std::exit(1);
  }
  resetAndClose(socket);
}

asio::awaitable<void> directDial(velmora::engine::outbound::Direct& direct, tcp::endpoint target, int i) {
  Metadata metadata;
  metadata.NetWork = velmora::engine::NetWork::TCP;
  metadata.Type = velmora::engine::Type::Socks5;
  metadata.SrcIP = asio::ip::make_address_v4("127.0.0.1");
  metadata.SrcPort = static_cast<std::uint16_t>(40000 + i % 20000);
  metadata.DstIP = target.address();
  metadata.DstPort = target.port();
  auto conn = co_await direct.DialContext(metadata);
  if (!conn) {
    std::fprintf(stderr, "DIRECT: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  resetAndClose(*(*conn)->plainSocket());
  (*conn)->close();
}

struct Round {
  double bare = 0;  // microseconds per connection
  double direct = 0;
};

// Pairs alternate one bare connect and one DIRECT dial, so load from elsewhere on the
// machine falls on both alike.
asio::awaitable<Round> round(velmora::engine::outbound::Direct& direct, tcp::endpoint target, int pairs) {
  Clock::duration bare{};
  Clock::duration dialled{};
  for (int i = 0; i < pairs; ++i) {
    const auto t0 = Clock::now();
    co_await bareConnect(target);
    const auto t1 = Clock::now();
    co_await directDial(direct, target, i);
    const auto t2 = Clock::now();
    bare += t1 - t0;
    dialled += t2 - t1;
  }
  co_return Round{std::chrono::duration<double, std::micro>(bare).count() / pairs,
                  std::chrono::duration<double, std::micro>(dialled).count() / pairs};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int perRound = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  // The listener runs on a thread of its own, so accepting is timed on neither side.
  asio::io_context serverIo(1);
  tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = acceptor.local_endpoint();
  asio::co_spawn(serverIo, acceptLoop(acceptor), asio::detached);
  std::thread server([&] { serverIo.run(); });

  asio::io_context io(1);
  auto direct = velmora::engine::outbound::NewDirect();

  std::vector<Round> results;
  auto run = [&]() -> asio::awaitable<void> {
    co_await round(*direct, target, perRound / 4);  // warm-up
    for (int r = 0; r < rounds; ++r) results.push_back(co_await round(*direct, target, perRound));
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  asio::post(serverIo, [&] { acceptor.close(); });
  server.join();

  std::vector<double> bare;
  std::vector<double> viaDirect;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const auto& x = results[static_cast<std::size_t>(r)];
    std::printf("round %2d: bare %7.2f us, DIRECT %7.2f us, ratio %.3f\n", r + 1, x.bare, x.direct, x.direct / x.bare);
    bare.push_back(x.bare);
    viaDirect.push_back(x.direct);
    ratios.push_back(x.direct / x.bare);
  }
  std::printf("pairs per round: %d, rounds: %d\n", perRound, rounds);
  std::printf("bare connect:          %8.2f us/connection (median of rounds)\n", median(bare));
  std::printf("DIRECT dial+metadata:  %8.2f us/connection (median of rounds)\n", median(viaDirect));
  std::printf("ratio DIRECT/bare:     %8.3f (median of the rounds' ratios; goal < 1.2)\n", median(ratios));
  return 0;
}
