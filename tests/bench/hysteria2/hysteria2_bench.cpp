// hysteria2_bench [MiB per stream]
// Downloads from a loopback source: plain TCP (the baseline) and through the Hysteria 2
// test server, with one stream and with eight, and prints throughput, the ratio to the
// baseline and the process CPU time per GiB (client and test server together, since both
// run in this process).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/test_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace hy = velmora::engine::hysteria2;

namespace {

std::size_t gBytesPerStream = 256u << 20;

// Sends gBytesPerStream bytes to every connection, then closes it.
asio::awaitable<void> source(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::vector<char> buf(256 * 1024, 'x');
          for (std::size_t sent = 0; sent < gBytesPerStream;) {
            const std::size_t n = std::min(buf.size(), gBytesPerStream - sent);
            error_code e;
            co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, e));
            if (e) co_return;
            sent += n;
          }
          error_code e;
          s.shutdown(tcp::socket::shutdown_send, e);
        }(std::move(sock)),
        asio::detached);
  }
}

// Reads every connection to its end, then closes it.
asio::awaitable<void> sink(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            error_code e;
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
            if (e) break;
          }
          error_code e;
          s.shutdown(tcp::socket::shutdown_send, e);
        }(std::move(sock)),
        asio::detached);
  }
}

template <class Stream>
asio::awaitable<std::size_t> drain(Stream& s) {
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec) co_return got;
  }
}

asio::awaitable<std::size_t> directOnce(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return co_await drain(s);
}

asio::awaitable<std::size_t> viaHy2Once(std::shared_ptr<hy::Client> c, std::uint16_t port) {
  auto conn = co_await c->dialTcp("127.0.0.1:" + std::to_string(port));
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    co_return 0;
  }
  co_return co_await drain(**conn);
}

template <class Stream>
asio::awaitable<std::size_t> upload(Stream& s, std::size_t total) {
  std::vector<char> buf(256 * 1024, 'u');
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(buf.size(), total - sent);
    error_code ec;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sent;
    sent += n;
  }
  co_return total;
}

asio::awaitable<std::size_t> directUpload(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  auto n = co_await upload(s, gBytesPerStream);
  s.shutdown(tcp::socket::shutdown_send);
  co_await drain(s);  // the sink's end: everything arrived
  co_return n;
}

asio::awaitable<std::size_t> viaHy2Upload(std::shared_ptr<hy::Client> c, std::uint16_t port) {
  auto conn = co_await c->dialTcp("127.0.0.1:" + std::to_string(port));
  if (!conn) co_return 0;
  auto n = co_await upload(**conn, gBytesPerStream);
  (*conn)->shutdownWrite();
  co_await drain(**conn);
  co_return n;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double mibPerSecond = 0;
  double cpuPerGiB = 0;
  std::size_t bytes = 0;
};

template <class MakeOne>
Sample measure(asio::io_context& io, int streams, MakeOne makeOne) {
  const auto cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::size_t>> futures;
  for (int i = 0; i < streams; ++i) futures.push_back(asio::co_spawn(io, makeOne(), asio::use_future));
  Sample s;
  for (auto& f : futures) s.bytes += f.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gib = static_cast<double>(s.bytes) / double(1u << 30);
  s.mibPerSecond = static_cast<double>(s.bytes) / double(1u << 20) / secs;
  s.cpuPerGiB = gib > 0 ? (cpuSeconds() - cpu0) / gib : 0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gBytesPerStream = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) << 20;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const unsigned n = std::getenv("BENCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS"))) : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });

  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, source(acceptor), asio::detached);
  const auto port = acceptor.local_endpoint().port();
  tcp::acceptor sinkAcceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, sink(sinkAcceptor), asio::detached);
  const auto sinkPort = sinkAcceptor.local_endpoint().port();

  velmora::test::hysteria2::TestServer server({});
  hy::ClientOptions o;
  o.server = "127.0.0.1";
  o.port = server.ports().front();
  o.password = "secret";
  o.fingerprint = server.certificateSha256();
  auto client = hy::Client::create(io.get_executor(), o);
  if (!client) return 1;
  auto c = *client;

  std::printf("%-22s %12s %8s %12s\n", "case", "MiB/s", "ratio", "cpu s/GiB");
  const bool onlyCapped = std::getenv("BENCH_ONLY_CAPPED") != nullptr;
  for (int streams : {1, 8}) {
    if (onlyCapped) break;
    auto direct = measure(io, streams, [&] { return directOnce(port); });
    auto hy2 = measure(io, streams, [&] { return viaHy2Once(c, port); });
    std::printf("%-22s %12.1f %8s %12.2f\n", (std::to_string(streams) + " stream direct").c_str(), direct.mibPerSecond,
                "1.00", direct.cpuPerGiB);
    std::printf("%-22s %12.1f %8.2f %12.2f\n", (std::to_string(streams) + " stream hysteria2").c_str(),
                hy2.mibPerSecond, hy2.mibPerSecond / direct.mibPerSecond, hy2.cpuPerGiB);
    if (hy2.bytes != gBytesPerStream * static_cast<std::size_t>(streams)) {
      std::fprintf(stderr, "short transfer: %zu bytes\n", hy2.bytes);
      return 1;
    }
  }
  if (!onlyCapped) {
    auto direct = measure(io, 1, [&] { return directUpload(sinkPort); });
    auto hy2 = measure(io, 1, [&] { return viaHy2Upload(c, sinkPort); });
    std::printf("%-22s %12.1f %8s %12.2f\n", "1 stream up direct", direct.mibPerSecond, "1.00", direct.cpuPerGiB);
    std::printf("%-22s %12.1f %8.2f %12.2f\n", "1 stream up hysteria2", hy2.mibPerSecond,
                hy2.mibPerSecond / direct.mibPerSecond, hy2.cpuPerGiB);
  }
  {
    // Fixed-rate sending: `up` of 200 Mbps (25 MB/s, 23.8 MiB/s) with a server that sets
    // no cap. A quarter of the usual transfer keeps the run short.
    hy::ClientOptions capped = o;
    capped.upBytesPerSecond = 25'000'000;
    auto cc = hy::Client::create(io.get_executor(), capped);
    if (!cc) return 1;
    const auto saved = gBytesPerStream;
    gBytesPerStream = std::max<std::size_t>(saved / 4, 16u << 20);
    auto hy2 = measure(io, 1, [&] { return viaHy2Upload(*cc, sinkPort); });
    std::printf("%-22s %12.1f %8s %12.2f   (target 23.8 MiB/s)\n", "1 stream up, up=200Mbps", hy2.mibPerSecond, "-",
                hy2.cpuPerGiB);
    gBytesPerStream = saved;
    (*cc)->close();
  }
  c->close();
  error_code ec;
  acceptor.close(ec);
  sinkAcceptor.close(ec);
  work.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
