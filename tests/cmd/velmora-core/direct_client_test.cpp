// The relay's direct client against a local HTTPS server: time limits, the body cap and
// the idle-connection pool, with limits shortened so each case takes milliseconds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cmd/velmora-core/direct_client.h"
#include "tests/integration/daemon/echo_server.h"
#include "tests/integration/daemon/harness.h"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::expected<DirectResponse, DirectFailure>;

// Each test gets its own HTTPS server, I/O thread and client, while the certificate directory is
// shared by the suite. The test thread waits on futures and reads the server's connection count;
// the coroutines run on thread_.
class DirectClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new velmora::testing::TempDir();
    ASSERT_TRUE(velmora::testing::makeSelfSignedCert(certs_->path(), "localhost"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    server_ = std::make_unique<velmora::testing::EchoHttpsServer>(certs_->path() / "localhost.pem",
                                                                  certs_->path() / "localhost.key");
    // The guard must exist before the thread starts: with no work queued, run() would return at
    // once and get() would wait for ever.
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The client goes first, while the loop still runs. Releasing the guard then lets run() return
    // once its work is done, and join() waits for that. Nothing calls stop(), so leftover work
    // would hold up the join.
    client_.reset();
    work_.reset();
    thread_.join();
  }

  void makeClient(DirectClientLimits limits) {
    client_ = newDirectClient(ioc_.get_executor(), (certs_->path() / "localhost.pem").string(), limits);
  }
  Outcome get(const std::string& target) {
    DirectRequest r;
    r.method = "GET";
    r.host = "localhost";
    r.port = static_cast<std::uint16_t>(server_->port());
    r.target = target;
    r.headers = {{"Host", "localhost"}};
    // Blocks the test thread until the coroutine ends on thread_, so r outlives the whole
    // exchange. Calling this from the I/O thread would deadlock.
    auto f = asio::co_spawn(ioc_, client_->send(r), asio::use_future);
    return f.get();
  }

  static velmora::testing::TempDir* certs_;
  std::unique_ptr<velmora::testing::EchoHttpsServer> server_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<DirectClient> client_;
};
velmora::testing::TempDir* DirectClientTest::certs_ = nullptr;

TEST_F(DirectClientTest, ReusesIdleConnectionsUntilTheyExpireOrAreDropped) {
  DirectClientLimits limits;
  limits.idleConnection = 300ms;
  makeClient(limits);
  for (int i = 0; i < 3; ++i) {
    auto r = get("/echo");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  // Three requests, one accepted connection: the gaps between them stay below the 300 ms idle
  // limit.
  EXPECT_EQ(server_->connectionsAccepted(), 1);
  client_->closeIdleConnections();
  ASSERT_TRUE(get("/echo"));
  EXPECT_EQ(server_->connectionsAccepted(), 2);
  // Sleeps 100 ms past the idle limit, so the pooled connection has expired and the next request
  // opens the third.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(get("/echo"));
  EXPECT_EQ(server_->connectionsAccepted(), 3);
}

TEST_F(DirectClientTest, ResponseHeaderAndWholeRequestTimeouts) {
  DirectClientLimits limits;
  limits.responseHeader = 200ms;
  makeClient(limits);
  const auto started = std::chrono::steady_clock::now();
  auto r = get("/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, DirectFailure::Stage::NoResponse);
  EXPECT_EQ(r.error().message, "timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The header limit is moved far out of the way, so the 300 ms limit on the whole request is the
  // one that fires.
  limits.responseHeader = 15s;
  limits.wholeRequest = 300ms;
  makeClient(limits);
  auto whole = get("/slow");
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message.find("timeout"), std::string::npos) << whole.error().message;
  // The failed exchanges left nothing behind that a later request could trip over.
  auto after = get("/echo");
  EXPECT_TRUE(after) << after.error().message;
}

TEST_F(DirectClientTest, BodyIsCutAtTheCap) {
  DirectClientLimits limits;
  limits.maxBody = 1000;
  makeClient(limits);
  auto r = get("/big");
  ASSERT_TRUE(r);
  // Hitting the cap is not a failure: the caller gets a normal response with exactly 1000 bytes.
  EXPECT_EQ(r->body, std::string(1000, 'a'));
  // The rest of that answer was never read, so that connection is not reused.
  ASSERT_TRUE(get("/echo"));
  EXPECT_EQ(server_->connectionsAccepted(), 2);
}

}  // namespace
}  // namespace velmora::core
