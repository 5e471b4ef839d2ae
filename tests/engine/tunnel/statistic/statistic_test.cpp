#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tunnel/statistic/tracker.h"

namespace velmora::engine::statistic {
namespace {

using asio::ip::tcp;

// A plain TCP stream, enough to carry real bytes through a tracker.
class SocketConn : public Conn {
 public:
  explicit SocketConn(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  // Runs in the caller: the socket first, then the flag, then the hook, so a hook finds the
  // connection already closed. The socket's own close error is dropped. A second call would run
  // the hook again.
  void close() override {
    error_code ec;
    socket_.close(ec);
    closed = true;
    if (onClose) onClose();
  }
  // Lends out the socket without giving up ownership; the pointer is good only while this object
  // lives.
  asio::ip::tcp::socket* plainSocket() override { return &socket_; }

  std::atomic<bool> closed{false};
  std::function<void()> onClose;

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }

 private:
  tcp::socket socket_;
};

// A packet connection without a socket. Its sizes are fixed, so the expected totals can be written
// down exactly.
class FakePacketConn : public PacketConn {
 public:
  explicit FakePacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  void close() override {}
  // Reports at most 40 bytes and leaves the buffer unwritten, so only the length means anything.
  // With the 64-byte buffer used below the result is 40.
  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    co_return ReadPacketResult{{}, std::min<std::size_t>(buffer.size(), 40), {}};
  }
  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t>, const PacketAddr&) override {
    co_return error_code{};
  }
  asio::awaitable<error_code> ResolveUDP(Metadata&) override { co_return error_code{}; }

 private:
  asio::any_io_executor ex_;
};

// Two connected sockets on one context. The context is declared first because the acceptor and
// sockets are built from it and must be destroyed before it.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{io};
  tcp::socket client{io};

  // One thread is enough here: the kernel completes the connect against the listening socket, and
  // the blocking accept then picks up the waiting connection.
  Loopback() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

Metadata sampleMetadata() {
  Metadata m;
  m.Host = "example.test";
  m.DstPort = 443;
  return m;
}

TEST(Statistic, TrackedReadsAndWritesReachConnectionAndManager) {
  Loopback net;
  Manager manager(0);
  auto conn = std::make_unique<SocketConn>(std::move(net.client));
  conn->AppendToChains("HK-01");
  conn->AppendToChains("Proxy");
  auto tracker = TcpTracker::New(std::move(conn), manager, sampleMetadata(), nullptr, 100, 0, true);

  constexpr std::size_t kSize = 3'000'000;
  std::vector<char> payload(kSize, 'x');
  std::thread writer([&] { asio::write(net.server, asio::buffer(payload)); });

  auto fut = asio::co_spawn(
      net.io,
      [&]() -> asio::awaitable<void> {
        std::vector<char> in(kSize);
        co_await asio::async_read(*tracker, asio::buffer(in), asio::use_awaitable);
        co_await asio::async_write(*tracker, asio::buffer(in.data(), 5000), asio::use_awaitable);
      },
      asio::use_future);
  net.io.run();
  fut.get();
  writer.join();

  EXPECT_EQ(tracker->Info().DownloadTotal.load(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(tracker->Info().UploadTotal.load(), 5100);  // dial-time bytes included
  EXPECT_EQ(manager.Total(), (std::pair<std::int64_t, std::int64_t>{5100, kSize}));
  EXPECT_EQ(manager.Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  manager.Tick();
  EXPECT_EQ(manager.Now(), (std::pair<std::int64_t, std::int64_t>{5100, kSize}));
  manager.Tick();  // an idle second reads as zero again
  EXPECT_EQ(manager.Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  EXPECT_EQ(tracker->Chains(), (std::vector<std::string>{"HK-01", "Proxy"}));
  EXPECT_TRUE(std::regex_match(tracker->ID(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The remote destination is the outbound socket's peer.
  EXPECT_EQ(tracker->Info().Metadata.RemoteDst, "127.0.0.1:" + std::to_string(net.acceptor.local_endpoint().port()));

  auto snapshot = nlohmann::json::parse(manager.Snapshot());
  ASSERT_EQ(snapshot["connections"].size(), 1u);
  const auto& c = snapshot["connections"][0];
  EXPECT_EQ(c["id"], tracker->ID());
  EXPECT_EQ(c["download"], kSize);
  EXPECT_EQ(c["upload"], 5100);
  EXPECT_EQ(c["chains"], nlohmann::json({"HK-01", "Proxy"}));
  EXPECT_EQ(c["metadata"]["host"], "example.test");
  EXPECT_EQ(snapshot["downloadTotal"], kSize);
  tracker->Close();
}

// The final false keeps a tracker's bytes out of the manager's totals while the tracker is still
// listed. Its own figures go on: download 20 + 40 = 60, upload 30 + 10 = 40.
TEST(Statistic, EngineOwnTrafficIsListedButNotCounted) {
  asio::io_context io;
  Manager manager(0);
  auto tracker = UdpTracker::New(std::make_unique<FakePacketConn>(io.get_executor()), manager, sampleMetadata(),
                                 nullptr, 30, 20, false);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::uint8_t buf[64];
        co_await tracker->readPacket(buf);
        std::uint8_t out[10] = {};
        const PacketAddr to;
        co_await tracker->writePacket(out, to);
      },
      asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(manager.Count(), 1u);
  EXPECT_EQ(manager.Total(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(tracker->Info().DownloadTotal.load(), 60);
  EXPECT_EQ(tracker->Info().UploadTotal.load(), 40);
  tracker->Close();
  EXPECT_EQ(manager.Count(), 0u);
}

// A reset clears the manager's totals and rates but not the tracker's 700 bytes. Counting then
// resumes from zero, so 5 more bytes give {0, 5}.
TEST(Statistic, ResetKeepsConnectionFigures) {
  asio::io_context io;
  Manager manager(0);
  auto tracker = UdpTracker::New(std::make_unique<FakePacketConn>(io.get_executor()), manager, sampleMetadata(),
                                 nullptr, 700, 300, true);
  manager.Tick();
  EXPECT_EQ(manager.Now(), (std::pair<std::int64_t, std::int64_t>{700, 300}));
  manager.ResetStatistic();
  EXPECT_EQ(manager.Total(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(manager.Now(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(tracker->Info().UploadTotal.load(), 700);
  tracker->countDownload(5);
  EXPECT_EQ(manager.Total(), (std::pair<std::int64_t, std::int64_t>{0, 5}));
  tracker->Close();
}

TEST(Statistic, CloseLeavesManagerBeforeClosingConnection) {
  Loopback net;
  Manager manager(0);
  auto conn = std::make_unique<SocketConn>(std::move(net.client));
  // Ownership moves into the tracker below; this pointer is used after Close(), so it relies on
  // the tracker still holding the connection then.
  auto* raw = conn.get();
  auto tracker = TcpTracker::New(std::move(conn), manager, sampleMetadata(), nullptr, 0, 0, true);
  const std::string id = tracker->ID();
  // Starts as true so that a hook that never runs fails the check below.
  bool listedAtClose = true;
  raw->onClose = [&] { listedAtClose = manager.Get(id) != nullptr; };
  ASSERT_NE(manager.Get(id), nullptr);

  tracker->Close();
  net.io.run();
  EXPECT_TRUE(raw->closed);
  EXPECT_FALSE(listedAtClose);
  tracker->Close();  // twice: nothing left to remove, nothing closed again
  EXPECT_EQ(manager.Count(), 0u);
}

// Runs the real ticker and so depends on wall-clock time. Unlike the others, this manager gets the
// process id, and its Memory() must come out above zero.
TEST(Statistic, TickerTurnsCountsIntoRates) {
  Manager manager(static_cast<int>(getpid()));
  manager.StartTicker();
  // Waits for the per-second download figure to become `want`, for at most a few ticks.
  auto downloadRateBecomes = [&](std::int64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling every 10 ms is far finer than the one-second tick, so a figure that stays for just
    // one tick is still seen.
    while (manager.Now().second != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return manager.Now().second == want;
  };
  manager.PushDownloaded(3'000'000);
  EXPECT_TRUE(downloadRateBecomes(3'000'000));
  // Each tick starts a new second: a quiet one reads 0, the next one shows its own bytes.
  EXPECT_TRUE(downloadRateBecomes(0));
  manager.PushDownloaded(7);
  EXPECT_TRUE(downloadRateBecomes(7));
  EXPECT_EQ(manager.Total().second, 3'000'007);

  // Stopped, it ticks no more: bytes stay in the running second.
  manager.StopTicker();
  const auto rate = manager.Now();
  manager.PushUploaded(11);
  // Longer than one tick: a ticker still running would publish the 11 bytes and change the rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(manager.Now(), rate);
  manager.Tick();
  EXPECT_EQ(manager.Now().first, 11);

  manager.StartTicker();  // a restarted ticker ticks again
  manager.PushDownloaded(5);
  EXPECT_TRUE(downloadRateBecomes(5));
  EXPECT_GT(manager.Memory(), 0u);
}  // the manager stops its ticker when it goes

}  // namespace
}  // namespace velmora::engine::statistic
