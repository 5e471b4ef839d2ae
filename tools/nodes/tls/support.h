// Shared pieces of the transport tests: a TCP Conn, loopback echo servers, child
// processes started and ended by id, temporary directories and self-signed certificates.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/constant/conn.h"
#include "engine/transport/tls/coro_conn.h"

namespace velmora::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using engine::tls::kTuple;

class TcpConn final : public engine::Conn {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void close() override {
    error_code ec;
    s_.close(ec);
  }
  void shutdownWrite() override {
    error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }
  tcp::socket* plainSocket() override { return &s_; }

 protected:
  void readSome(asio::mutable_buffer b, engine::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, engine::IoHandler h) override { s_.async_write_some(b, std::move(h)); }

 private:
  tcp::socket s_;
};

inline asio::awaitable<engine::ConnPtr> dialTcp(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) throw boost::system::system_error(ec, "dial");
  s.set_option(tcp::no_delay(true));
  co_return std::make_unique<TcpConn>(std::move(s));
}

inline std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs a coroutine to completion on a fresh io_context, failing after `limit`.
template <class T>
T runAsync(std::function<asio::awaitable<T>()> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  using namespace asio::experimental::awaitable_operators;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<T> {
        asio::steady_timer t(co_await asio::this_coro::executor, limit);
        auto r = co_await (body() || t.async_wait(asio::use_awaitable));
        if (r.index() == 1) throw std::runtime_error("test timed out");
        co_return std::get<0>(std::move(r));
      },
      asio::use_future);
  io.run();
  return fut.get();
}

// Loopback TCP and UDP echo servers on their own thread.
class EchoServers {
 public:
  EchoServers()
      : tcpAcc_(io_, {asio::ip::make_address("127.0.0.1"), 0}), udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    asio::co_spawn(io_, udpLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServers() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t tcpPort() const { return tcpAcc_.local_endpoint().port(); }
  std::uint16_t udpPort() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await tcpAcc_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        error_code ig;
        s.shutdown(tcp::socket::shutdown_send, ig);
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> udpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) co_return;
      co_await udp_.async_send_to(asio::buffer(buf.data(), n), from, kTuple);
    }
  }

  asio::io_context io_;
  tcp::acceptor tcpAcc_;
  udp::socket udp_;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A child process, ended by its own id when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& logFile) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until something listens on the loopback port.
inline bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
struct CertFiles {
  std::filesystem::path cert, key;
};
inline CertFiles makeSelfSigned(const TempDir& dir, const std::string& cn = "localhost",
                                const std::string& keyAlg = "ec") {
  CertFiles f{dir.path() / (cn + ".crt"), dir.path() / (cn + ".key")};
  std::string newkey = keyAlg == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey " + keyAlg;
  std::string cmd = "openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=" + cn +
                    " -addext subjectAltName=DNS:" + cn + ",IP:127.0.0.1 -keyout " + f.key.string() + " -out " +
                    f.cert.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return f;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::test
