// DNS over HTTPS framing (HTTP/1.1 POST) against a small HTTP front whose DNS answers
// come from dnsmasq: the request shape, the answer, an HTTP error status, and kept
// connections.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "engine/config/dns.h"
#include "engine/dns/transport.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts connections on its own thread; each POST body goes to dnsmasq over UDP and
// its answer comes back as the response body. `status` other than 200 answers that.
class HttpFront {
 public:
  HttpFront(std::uint16_t dnsPort, http::status status, bool keepAlive = false)
      : dnsPort_(dnsPort), status_(status), keepAlive_(keepAlive), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpFront() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string lastTarget, lastContentType, lastAccept;
  std::atomic<int> accepted{0};

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      ++accepted;
      boost::beast::flat_buffer buffer;
      // One request per connection, or as many as the client sends with keepAlive.
      do {
        if (!answerOne(socket, buffer)) break;
      } while (keepAlive_ && !stop_);
    }
  }

  bool answerOne(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    http::request<http::vector_body<std::uint8_t>> request;
    http::read(socket, buffer, request, ec);
    if (ec) return false;
    lastTarget = std::string(request.target());
    lastContentType = std::string(request[http::field::content_type]);
    lastAccept = std::string(request[http::field::accept]);
    http::response<http::vector_body<std::uint8_t>> response(status_, 11);
    if (status_ == http::status::ok) {
      asio::ip::udp::socket udp(io_, asio::ip::udp::v4());
      udp.send_to(asio::buffer(request.body()), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), dnsPort_));
      std::vector<std::uint8_t> answer(65535);
      const auto n = udp.receive(asio::buffer(answer));
      answer.resize(n);
      response.body() = std::move(answer);
      response.set(http::field::content_type, "application/dns-message");
    }
    response.keep_alive(keepAlive_);
    response.prepare_payload();
    http::write(socket, response, ec);
    return !ec;
  }

  std::uint16_t dnsPort_;
  http::status status_;
  bool keepAlive_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ClientPtr clientFor(std::uint16_t port) {
  config::NameServer ns;
  ns.Net = "https";
  ns.Addr = "http://127.0.0.1:" + std::to_string(port) + "/dns-query";
  auto client = MakeClient(ns, nullptr);
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

Result<Message> ask(Client& client, const char* name) {
  auto query = Message::Query(name, kTypeA);
  query.SetId(777);
  return test::await(withTimeout(client.Exchange(query), 5s, "exchange"));
}

Result<Message> ask(std::uint16_t port, const char* name) { return ask(*clientFor(port), name); }

TEST(DohTest, PostsTheWireMessageAndReadsTheAnswer) {
  test::Dnsmasq upstream({"--address=/doh.test/10.6.6.6"});
  ASSERT_TRUE(upstream.ready());
  HttpFront front(upstream.port(), http::status::ok);
  auto answer = ask(front.port(), "doh.test");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Id(), 777);
  EXPECT_EQ(answer->AnswerAddresses().at(0).to_string(), "10.6.6.6");
  EXPECT_EQ(front.lastTarget, "/dns-query");
  EXPECT_EQ(front.lastContentType, "application/dns-message");
  EXPECT_EQ(front.lastAccept, "application/dns-message");
}

TEST(DohTest, HttpErrorStatusIsAnError) {
  HttpFront front(0, http::status::bad_gateway);
  auto answer = ask(front.port(), "doh.test");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "DoH server answered HTTP 502");
}

TEST(DohTest, KeptAliveConnectionCarriesTheNextQueries) {
  test::Dnsmasq upstream({"--address=/doh.test/10.6.6.6"});
  ASSERT_TRUE(upstream.ready());
  // The server keeps the connection: one for all. It closes after each answer: one each,
  // and no query fails for meeting a closed kept connection.
  for (bool keepAlive : {true, false}) {
    HttpFront front(upstream.port(), http::status::ok, keepAlive);
    auto client = clientFor(front.port());
    for (int i = 0; i < 3; ++i) {
      auto answer = ask(*client, "doh.test");
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->AnswerAddresses().at(0).to_string(), "10.6.6.6");
    }
    EXPECT_EQ(front.accepted.load(), keepAlive ? 1 : 3);
  }
}

}  // namespace
}  // namespace velmora::engine::dns
