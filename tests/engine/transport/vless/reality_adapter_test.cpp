// The service's kind of node end to end: a vless entry with REALITY, the hybrid key
// share and the Vision flow, dialled through the adapter to the REALITY test node.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "engine/constant/metadata.h"
#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless_adapter.h"

namespace velmora::test {
namespace {

using namespace engine;

// Dials a complete vless entry through the adapter and checks that streams and datagrams come back
// unchanged and that failures carry the node's name. The fixture starts an openssl decoy server
// and a REALITY node in front of it, and entry() writes the matching client configuration. This
// dialer is handed to the adapter in place of a real one: it takes the port from the address and
// connects to 127.0.0.1. From there the adapter adds the REALITY and VLESS layers, the node
// unwraps them and relays to the local echo servers. The node's counters tell which path a stream
// took.
asio::awaitable<Result<ConnPtr>> dialLoopback(std::string address) {
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return failf("dial {}: {}", address, ec.message());
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

class RealityNode : public ::testing::Test {
 protected:
  // The initializers rely on the declaration order of the members: the certificate is written into
  // dir_, so dir_ has to come first.
  RealityNode() : cert_(makeSelfSigned(dir_, "www.example.com")), decoyPort_(freePort()) {
    decoy_ = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(decoyPort_), "-cert",
                                 cert_.cert.string(), "-key", cert_.key.string(), "-www"},
        dir_.path() / "decoy.log");
    // The node is created after this, so the decoy already answers when the first client arrives.
    waitForPort(decoyPort_);
    RealityServerConfig c;
    // kReality carries the public key and short id that belong to these values; change them
    // together or authentication fails.
    c.privateKey.fill(0x22);
    c.shortIds = {"aa1234"};
    c.decoyPort = decoyPort_;
    auto id = vless::userId("example");
    vision::Uuid user;
    std::copy(id.begin(), id.end(), user.begin());
    node_ = std::make_unique<RealityTestServer>(c, vlessNode(user, stats_));
  }

  // `extra` is placed inside a one-line YAML map, so it has to be `key: value` pairs separated by
  // commas, without line breaks.
  std::string entry(const std::string& extra) {
    return "{name: hk-1, type: vless, server: 127.0.0.1, port: " + std::to_string(node_->port()) +
           ", uuid: example, tls: true, servername: www.example.com, client-fingerprint: chrome, " + extra + "}";
  }
  static constexpr const char* kReality =
      "reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: aa1234, "
      "support-x25519mlkem768: true}";

  // Returns "ok" or a text for the step that failed, so a single comparison in the test covers
  // building, dialling and the echo.
  std::string dialAndEcho(const std::string& yaml, std::uint16_t target, std::size_t size) {
    auto adapter = vless::buildAdapter(YAML::Load(yaml), dialLoopback);
    if (!adapter) return "build: " + adapter.error().message();
    return runAsync<std::string>([&]() -> asio::awaitable<std::string> {
      Metadata m;
      m.DstIP = asio::ip::make_address("127.0.0.1");
      m.DstPort = target;
      auto c = co_await (*adapter)->DialContext(m);
      if (!c) co_return c.error().message();
      std::string msg(size, 'v');
      // 31 is odd, so the low byte runs through all 256 values before it repeats, and lost or
      // shifted data shows up, which a constant fill would hide.
      for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<char>(i * 31);
      using namespace asio::experimental::awaitable_operators;
      std::string back(size, '\0');
      auto w = [&]() -> asio::awaitable<void> { co_await asio::async_write(**c, asio::buffer(msg), kTuple); };
      auto r = [&]() -> asio::awaitable<void> { co_await asio::async_read(**c, asio::buffer(back), kTuple); };
      // Both run together because the echo comes back while the message is still being written.
      // With a megabyte, writing it all first could fill the buffers in both directions and stall.
      co_await (w() && r());
      // The adapter adds its own name to the connection's chain.
      if ((*c)->Chains().empty() || (*c)->Chains().back() != "hk-1") co_return "chain not recorded";
      co_return back == msg ? "ok" : "garbled";
    });
  }

  // Members are destroyed in reverse order, so the directory with the certificate and the decoy's
  // log goes after the processes and servers that use it.
  TempDir dir_;
  CertFiles cert_;
  std::uint16_t decoyPort_;
  std::unique_ptr<Child> decoy_;
  std::shared_ptr<NodeStats> stats_ = std::make_shared<NodeStats>();
  std::unique_ptr<RealityTestServer> node_;
  EchoServers echo_;
};

// The counters are checked before the second dial, so they describe the Vision stream alone.
TEST_F(RealityNode, RealityVisionNodeCarriesAStream) {
  EXPECT_EQ(dialAndEcho(entry(std::string("flow: xtls-rprx-vision, ") + kReality), echo_.tcpPort(), 1 << 20), "ok");
  EXPECT_EQ(stats_->visionStreams, 1);
  EXPECT_EQ(node_->authenticated(), 1);
  // Without the flow the same node relays plain VLESS.
  EXPECT_EQ(dialAndEcho(entry(kReality), echo_.tcpPort(), 100000), "ok");
}

// Each datagram is answered before the next is sent. The sizes grow from 7 to 1507 bytes in steps
// of 300, so the lengths differ and a reply with the wrong boundaries cannot match.
TEST_F(RealityNode, UdpTravelsOverXudpWithVision) {
  auto adapter = vless::buildAdapter(YAML::Load(entry(std::string("udp: true, flow: xtls-rprx-vision, ") + kReality)),
                                     dialLoopback);
  ASSERT_TRUE(adapter);
  auto port = echo_.udpPort();
  auto replies = runAsync<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.DstIP = asio::ip::make_address("127.0.0.1");
    m.DstPort = port;
    auto pc = co_await (*adapter)->ListenPacketContext(m);
    if (!pc) throw std::runtime_error(pc.error().message());
    std::vector<std::string> out;
    PacketAddr to{m.DstIP, "", port};
    for (int i = 0; i < 6; ++i) {
      std::string msg = "dgram-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 300, '#');
      auto ec = co_await (*pc)->writePacket({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, to);
      if (ec) throw boost::system::system_error(ec, "writePacket");
      std::vector<std::uint8_t> buf(4096);
      auto r = co_await (*pc)->readPacket(buf);
      if (r.ec) throw boost::system::system_error(r.ec, "readPacket");
      // The reply must carry the address it came from, not merely the payload.
      if (r.from.port != port) throw std::runtime_error("reply without its sender");
      out.emplace_back(reinterpret_cast<char*>(buf.data()), r.size);
    }
    co_return out;
  });
  ASSERT_EQ(replies.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(replies[i], "dgram-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 300, '#'));
  EXPECT_EQ(stats_->xudpStreams, 1);
  EXPECT_EQ(stats_->datagrams, 6);
}

// A short id the node does not know gets the certificate of another server, which the client
// reports as failed authentication. The other two entries ask for combinations the adapter
// refuses. The texts are compared in full, including the node name in front.
TEST_F(RealityNode, FailuresNameTheNode) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: bb, support-x25519mlkem768: "
       "true}",
       "hk-1 connect error: reality: the server answered with another certificate (authentication failed or the "
       "connection was redirected)"},
      {std::string("flow: xtls-rprx-vision, network: ws, ") + kReality,
       "hk-1 connect error: xtls-rprx-vision works only over the tcp network"},
      {"ech-opts: {enable: true}", "hk-1 connect error: ECH is not supported yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialAndEcho(entry(c.extra), echo_.tcpPort(), 10), c.error) << c.extra;
}

}  // namespace
}  // namespace velmora::test
