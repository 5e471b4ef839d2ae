// Vision: the frame parser on every split of the input, and whole streams through the
// REALITY test node, with inner TLS 1.3 (padding, then direct copy both ways) and with
// inner plain bytes (padding only for the first packets).
#include <gtest/gtest.h>

#include "engine/transport/tls/openssl_conn.h"
#include "engine/transport/tls/reality.h"
#include "engine/transport/vision/vision.h"
#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless.h"

namespace velmora::test {
namespace {

using namespace engine;

const vision::Uuid kId = {0xfe, 0xb5, 0x44, 0x31, 0x30, 0x1b, 0x52, 0xbb,
                          0xa6, 0xdd, 0xe1, 0xe9, 0x3e, 0x81, 0xbb, 0x9e};

TEST(VisionFrames, ParsesEverySplitOfTheStream) {
  std::vector<std::uint8_t> stream;
  std::string a = "GET", b(3000, 'x');
  vision::appendFrame(stream, &kId, vision::kCommandContinue,
                      {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}, true);
  vision::appendFrame(stream, nullptr, vision::kCommandContinue, {}, false);
  vision::appendFrame(stream, nullptr, vision::kCommandDirect,
                      {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, false);
  std::string tail = "raw-after";
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (std::size_t step : {1ul, 2ul, 5ul, 16ul, 17ul, 21ul, 1000ul, stream.size()}) {
    vision::FrameReader r(kId);
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at < stream.size() && !r.finished()) {
      auto used = r.feed({stream.data() + at, std::min(step, stream.size() - at)}, out);
      ASSERT_TRUE(used) << used.error().message();
      at += *used;
    }
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(r.finalCommand(), vision::kCommandDirect);
    EXPECT_EQ(std::string(out.begin(), out.end()), a + b) << "step " << step;
    EXPECT_EQ(std::string(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end()), tail) << "step " << step;
  }
}

TEST(VisionFrames, RejectsAForeignIdAndUnknownCommands) {
  std::vector<std::uint8_t> s;
  vision::appendFrame(s, &kId, vision::kCommandContinue, {}, false);
  auto other = kId;
  // Flipping one bit of the last byte leaves 15 matching bytes, so a comparison that stopped short
  // would accept the frame.
  other[15] ^= 1;
  vision::FrameReader r(other);
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(r.feed(s, out));
  std::vector<std::uint8_t> bad(kId.begin(), kId.end());
  // Zero content and zero padding make this a complete header, so the failure must come from
  // command 3 and not from missing bytes.
  bad.insert(bad.end(), {3, 0, 0, 0, 0});
  vision::FrameReader r2(kId);
  auto res = r2.feed(bad, out);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "vision: unknown frame command 3");
}

TEST(VisionFrames, PaddingKeepsFramesWithinBounds) {
  // 899 and 900 sit on either side of the padding rule checked below, and 8171 bytes plus the
  // 21-byte header already make 8192.
  for (std::size_t c : {0ul, 10ul, 899ul, 900ul, 5000ul, 8171ul}) {
    std::vector<std::uint8_t> s;
    std::vector<std::uint8_t> content(c, 1);
    vision::appendFrame(s, &kId, 0, content, true);
    // The padding length is the big-endian pair after the id (0 to 15), the command (16) and the
    // content length (17 and 18). With 10 bytes of content it has to be at least 890.
    std::size_t p = static_cast<std::size_t>(s[19] << 8 | s[20]);
    EXPECT_LE(s.size(), vision::kMaxFrame) << c;
    if (c < 900) {
      EXPECT_GE(c + p, 900u) << "handshake-sized packets are padded to at least 900 bytes";
    }
  }
}

class VisionThroughNode : public ::testing::Test {
 protected:
  VisionThroughNode() : stats_(std::make_shared<NodeStats>()) {
    RealityServerConfig c;
    c.privateKey.fill(0x22);
    c.shortIds = {""};
    c.decoyPort = 1;  // never reached by these clients
    node_ = std::make_unique<RealityTestServer>(c, vlessNode(kId, stats_));
  }

  // REALITY, VLESS with the flow, Vision: the client stack the adapter builds.
  asio::awaitable<ConnPtr> visionStream(std::uint16_t targetPort) {
    tls::RealityConfig rc;
    auto pub = std::array<std::uint8_t, 32>{0x0f, 0xaa, 0x68, 0x4e, 0xd2, 0x88, 0x67, 0xb9, 0x7f, 0x4a, 0x6a,
                                            0x2d, 0xee, 0x5d, 0xf8, 0xce, 0x97, 0x4e, 0x76, 0xb7, 0x01, 0x8e,
                                            0x3f, 0x22, 0xa1, 0xc4, 0xcf, 0x26, 0x78, 0x57, 0x0f, 0x20};
    rc.publicKey = pub;
    rc.x25519MLKEM768 = true;
    tls::ClientOptions o;
    o.serverName = "www.example.com";
    auto t = co_await tls::realityHandshake(co_await dialTcp(node_->port()), o, rc);
    if (!t) throw std::runtime_error(t.error().message());
    tls::RecordConn* record = t->get();
    PacketAddr dst{asio::ip::make_address("127.0.0.1"), "", targetPort};
    auto v = vless::makeConn(std::move(*t), {kId, std::string(vless::kFlowVision), vless::Command::Tcp, dst});
    co_return vision::makeConn(std::move(*v), kId,
                               {[record] { record->writeDirect(); }, [record] { record->readDirect(); }});
  }

  std::shared_ptr<NodeStats> stats_;
  std::unique_ptr<RealityTestServer> node_;
  TempDir dir_;
  asio::io_context ioForGreeter_;
};

TEST_F(VisionThroughNode, InnerTls13SwitchesToDirectCopyBothWays) {
  auto cert = makeSelfSigned(dir_);
  std::uint16_t port = freePort();
  Child target({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.cert.string(),
                "-key", cert.key.string(), "-rev", "-tls1_3"},
               dir_.path() / "target.log");
  ASSERT_TRUE(waitForPort(port));
  // Long enough for several writes, and one short line: its single write also carries the
  // inner client's Finished, behind the compatibility change_cipher_spec record.
  std::string lines;
  for (int l = 0; l < 40; ++l) lines += std::string(1000 + l, static_cast<char>('a' + l % 26)) + "\n";
  for (const std::string& text : {lines, std::string("one line\n")}) {
    auto [reply, state] = runAsync<std::pair<std::string, vision::State>>(
        [&]() -> asio::awaitable<std::pair<std::string, vision::State>> {
          ConnPtr v = co_await visionStream(port);
          Conn* visionConn = v.get();
          tls::ClientOptions inner;
          inner.serverName = "localhost";
          inner.skipCertVerify = true;
          auto t = co_await tls::opensslHandshake(std::move(v), inner);
          if (!t) throw std::runtime_error(t.error().message());
          co_await asio::async_write(**t, asio::buffer(text), kTuple);
          std::string back(text.size(), '\0');
          auto [ec, n] = co_await asio::async_read(**t, asio::buffer(back), kTuple);
          if (ec) throw boost::system::system_error(ec, "read");
          co_return std::pair{back, vision::stateOf(*visionConn)};
        });
    std::string expect;
    for (std::size_t at = 0; at < text.size();) {
      auto nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      std::reverse(line.begin(), line.end());
      expect += line + "\n";
      at = nl + 1;
    }
    EXPECT_TRUE(reply == expect);
    EXPECT_TRUE(state.innerTls && state.innerTls13);
    EXPECT_TRUE(state.wroteDirect) << "the client kept wrapping inner TLS in outer TLS (" << text.size() << " bytes)";
    EXPECT_TRUE(state.readDirect) << "the node never switched its direction to direct copy";
  }
  EXPECT_EQ(stats_->visionStreams, 2);
}

TEST_F(VisionThroughNode, PlainInnerBytesArePaddedOnlyAtFirst) {
  EchoServers echo;
  auto state = runAsync<vision::State>([&]() -> asio::awaitable<vision::State> {
    ConnPtr v = co_await visionStream(echo.tcpPort());
    // Ten round trips with messages of 9, 709 and so on up to 6309 bytes outlast the padded phase
    // in both directions.
    for (int i = 0; i < 10; ++i) {
      std::string msg = "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 700, '.');
      co_await asio::async_write(*v, asio::buffer(msg), kTuple);
      std::string back(msg.size(), '\0');
      auto [ec, n] = co_await asio::async_read(*v, asio::buffer(back), kTuple);
      if (ec || back != msg) throw std::runtime_error("echo mismatch at " + std::to_string(i));
    }
    co_return vision::stateOf(*v);
  });
  EXPECT_FALSE(state.innerTls);
  EXPECT_FALSE(state.writePadding);
  EXPECT_FALSE(state.readPadding);
  EXPECT_FALSE(state.wroteDirect);
  EXPECT_FALSE(state.readDirect);
}

TEST_F(VisionThroughNode, ServerSpeaksFirst) {
  // A target that greets first: the client's reads must not wait for a write forever.
  tcp::acceptor acc(ioForGreeter_, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acc.local_endpoint().port();
  // The greeter uses only blocking calls, so nobody has to run ioForGreeter_.
  std::thread greeter([&] {
    tcp::socket s(ioForGreeter_);
    acc.accept(s);
    asio::write(s, asio::buffer(std::string("220 hello\r\n")));
    char buf[4];
    // Waits for the four bytes of "QUIT". If the client closed before sending them, this read
    // would throw out of the thread and end the process.
    asio::read(s, asio::buffer(buf));
  });
  auto got = runAsync<std::string>([&]() -> asio::awaitable<std::string> {
    ConnPtr v = co_await visionStream(port);
    // Exactly the length of the greeting, so the read completes without waiting for the target to
    // close.
    std::string back(11, '\0');
    auto [ec, n] = co_await asio::async_read(*v, asio::buffer(back), kTuple);
    if (ec) throw boost::system::system_error(ec, "read");
    co_await asio::async_write(*v, asio::buffer(std::string("QUIT")), kTuple);
    co_return back;
  });
  greeter.join();
  EXPECT_EQ(got, "220 hello\r\n");
}

}  // namespace
}  // namespace velmora::test
