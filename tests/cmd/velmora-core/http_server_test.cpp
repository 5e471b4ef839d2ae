// The control API's HTTP server under clients that hold connections without finishing a
// request: real loopback sockets against a server with a small cap.
#include "cmd/velmora-core/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.h"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class Client {
 public:
  explicit Client(int port, bool connectNow = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    if (connectNow) connect();
  }
  // Needs no new descriptor.
  void connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Whether the server has closed the connection (without waiting).
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, MSG_PEEK) <= 0;
  }
  // The status of the answer to a whole request, 0 when the server closed instead.
  int request(const std::string& extraHeaders) {
    send("GET /x HTTP/1.1\r\nHost: a\r\n" + extraHeaders + "\r\n");
    std::string got;
    pollfd p{fd_, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 3000) > 0) {
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
  }

 private:
  int fd_;
  int port_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_unique<HttpServer>(
        ioc_, std::move(acceptor),
        [](const RequestHead&, RequestBody&) -> asio::awaitable<Response> { co_return plainText(200, "ok\n"); }, limits,
        [](const RequestHead& head) { return head.header("X-Velmora-Token") == "tok"; });
    server_->start({});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HttpServerTest() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Connections that send half a request head and stop there.
  std::vector<std::unique_ptr<Client>> trickle(int count) {
    std::vector<std::unique_ptr<Client>> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(std::make_unique<Client>(port_));
      out.back()->send("GET /x HTTP/1.1\r\nHost: a\r\n");
      // One at a time, so each is counted against the connections already open.
      for (int w = 0; w < 100 && server_->connectionCount() < static_cast<std::size_t>(i + 1); ++w) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }

  static int countClosed(std::vector<std::unique_ptr<Client>>& clients) {
    int n = 0;
    for (auto& c : clients) n += c->closed() ? 1 : 0;
    return n;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpServerTest, SlowHeadsAreCutSoonerOnceAQuarterOfTheCapIsUsed) {
  ServerLimits limits;
  limits.maxConnections = 16;
  limits.busyHeaderRead = 300ms;
  start(limits);
  auto slow = trickle(12);
  std::this_thread::sleep_for(900ms);
  // The first quarter keep the ordinary ten seconds; the rest had 300 ms.
  EXPECT_EQ(countClosed(slow), 8);
  EXPECT_EQ(Client(port_).request(""), 200);
}

TEST_F(HttpServerTest, ReservedSlotsServeOnlyTokenCarryingRequests) {
  ServerLimits limits;
  limits.maxConnections = 16;
  limits.reservedSlots = 4;
  limits.busyHeaderRead = 10s;  // the slow ones stay for this test
  limits.reserveHeaderRead = 150ms;
  start(limits);
  auto slow = trickle(12);
  ASSERT_EQ(countClosed(slow), 0);
  EXPECT_EQ(Client(port_).request(""), 503) << "an anonymous request took a reserved slot";
  EXPECT_EQ(Client(port_).request("X-Velmora-Token: tok\r\n"), 200);

  // Slow clients in the reserved slots too: they lose them quickly, and the UI gets in.
  auto more = trickle(4);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(countClosed(more), 4);
  EXPECT_EQ(countClosed(slow), 0);
  EXPECT_EQ(Client(port_).request("X-Velmora-Token: tok\r\n"), 200);
}

// Every slot held by clients that never ask anything: a new connection takes the slot of
// the oldest of them instead of being turned away.
TEST_F(HttpServerTest, FullServerMakesRoomByDroppingTheOldestSilentConnection) {
  ServerLimits limits;
  limits.maxConnections = 16;
  limits.reservedSlots = 4;
  limits.busyHeaderRead = 10s;
  limits.reserveHeaderRead = 10s;  // nobody is cut by time in this test
  start(limits);
  auto slow = trickle(16);
  ASSERT_EQ(server_->connectionCount(), 16u);
  ASSERT_EQ(countClosed(slow), 0);
  EXPECT_EQ(Client(port_).request("X-Velmora-Token: tok\r\n"), 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(slow[0]->closed());
  EXPECT_EQ(countClosed(slow), 1);
  // Full again: the next oldest makes room.
  slow.push_back(std::make_unique<Client>(port_));
  slow.back()->send("GET /x HTTP/1.1\r\nHost: a\r\n");
  for (int w = 0; w < 100 && server_->connectionCount() < 16; ++w) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Client(port_).request("X-Velmora-Token: tok\r\n"), 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(slow[1]->closed());
  EXPECT_EQ(countClosed(slow), 2);
}

class LineSink final : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  int count(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Out of descriptors, the accept fails for every waiting client: they are taken with the
// reserve descriptor and closed at once, the failure is logged once, and serving resumes
// as soon as descriptors are back.
TEST_F(HttpServerTest, AcceptWithoutDescriptorsShedsClientsAndLogsOnce) {
  auto sink = std::make_shared<LineSink>();
  log::setSink(sink);
  start({});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The clients' sockets first, then every descriptor left, then the connections (which
  // need none), so nothing here competes with the server for the last descriptor.
  constexpr int kClients = 30;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port_, false));
  std::vector<int> filler;
  for (int fd; filler.size() < 4096 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  for (auto& c : clients) c->connect();
  int closed = 0;
  for (int w = 0; w < 200 && closed < kClients; ++w) {
    std::this_thread::sleep_for(10ms);
    closed = countClosed(clients);
  }
  EXPECT_EQ(closed, kClients) << "clients were left waiting";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->count("control api accept failed"), 1);
  EXPECT_EQ(sink->count("accept still failing"), 0);

  clients.clear();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(Client(port_).request(""), 200);
  EXPECT_EQ(sink->count("control api accepting again"), 1);
  log::setSink(nullptr);
}

}  // namespace
}  // namespace velmora::core
