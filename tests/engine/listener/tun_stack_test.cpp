// The user-space stacks with the adapter replaced by memory: the test writes a client's
// IPv4 and IPv6 packets in and reads the stack's answers out, so it needs no adapter, no
// privilege and no driver (it runs under Wine too). TCP: handshake, data both ways, the
// client's FIN; UDP: a datagram in, the answer out. Every packet out must verify.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/listener/tun/packet.h"
#include "engine/listener/tun/stack.h"

namespace velmora::engine::tun {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Packets in through a queue the test fills, out into a list the test waits on.
class MemoryDevice final : public Device {
 public:
  // Callbacks handed to WaitReadable are posted to `executor`, whichever thread injects or closes.
  explicit MemoryDevice(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const std::string& Name() const override { return name_; }
  int Index() const override { return 1; }
  // Completes when there is something to read or the device is closed. Holds one waiter: a second
  // call while one is stored replaces it.
  void WaitReadable(std::size_t, std::function<void(error_code)> ready) override {
    std::lock_guard lock(mu_);
    if (closed_ || !inbox_.empty()) {
      // Posted rather than called, because mu_ is held here and a callback that went on to Read
      // would lock it a second time. `closed` is copied under the lock, so the handler doesn't
      // touch closed_ later without it. Once closed, a wait ends with operation_aborted even if
      // packets are still queued.
      asio::post(executor_, [ready = std::move(ready), closed = closed_] {
        ready(closed ? asio::error::operation_aborted : error_code{});
      });
      return;
    }
    waiter_ = std::move(ready);
  }
  // Hands out one packet per call, oldest first, and returns 0 at once when the inbox is empty, so
  // waiting is left to WaitReadable. The copy has no bounds check: `buffer` must be at least as
  // long as the injected packet.
  long Read(std::size_t, std::span<std::uint8_t> buffer, OffloadHeader* header) override {
    if (header) *header = {};
    std::lock_guard lock(mu_);
    if (inbox_.empty()) return 0;
    const auto packet = std::move(inbox_.front());
    inbox_.pop_front();
    std::copy(packet.begin(), packet.end(), buffer.begin());
    return static_cast<long>(packet.size());
  }
  // Keeps a copy, as the span belongs to the caller, and wakes take() to search again. The offload
  // header and the last argument are ignored.
  void Write(std::span<const std::uint8_t> packet, const OffloadHeader*, std::size_t) override {
    std::lock_guard lock(mu_);
    outbox_.emplace_back(packet.begin(), packet.end());
    written_.notify_all();
  }
  Result<> SetRoutes(std::vector<inbound::Prefix>, std::vector<inbound::Prefix>) override { return {}; }
  // The flag is set before wake(), which reads it to decide that the stored waiter gets
  // operation_aborted.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake();
  }

  void inject(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(packet));
    wake();
  }
  // The first packet written (and not taken yet) that `wanted` accepts.
  std::optional<std::vector<std::uint8_t>> take(const std::function<bool(const PacketView&)>& wanted) {
    std::unique_lock lock(mu_);
    std::optional<std::vector<std::uint8_t>> found;
    // The search is the wait's own predicate: it runs once before sleeping, so a packet written
    // earlier is found, and again after each Write. It scans from the oldest packet and leaves the
    // ones it passes over in place for later calls. It removes at most one, since returning true
    // ends the wait. After 5 seconds without a match the result is nullopt.
    written_.wait_for(lock, 5s, [&] {
      for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
        auto view = parsePacket(*it);
        if (view && wanted(*view)) {
          found = std::move(*it);
          outbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  // Call with mu_ held. With no waiter stored nothing is lost: the packet stays in inbox_, or
  // closed_ stays set, and the next WaitReadable completes straight away.
  void wake() {
    if (!waiter_) return;
    asio::post(executor_, [ready = std::move(waiter_), closed = closed_] {
      ready(closed ? asio::error::operation_aborted : error_code{});
    });
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
    // Otherwise the test at the top could pass again and post a callback that was already used.
    waiter_ = nullptr;
  }

  asio::any_io_executor executor_;
  std::string name_ = "memory";
  // Guards both queues, waiter_ and closed_, which the test thread and the io thread share.
  std::mutex mu_;
  std::condition_variable written_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  std::function<void(error_code)> waiter_;
  bool closed_ = false;
};

// Takes ownership of what the stack hands over and queues it until the test thread asks. Anything
// never asked for lives as long as the recorder.
class Recorder final : public Handler {
 public:
  struct Connection {
    ConnPtr conn;
    asio::ip::tcp::endpoint source, destination;
  };
  struct Datagram {
    UdpPacketPtr packet;
    asio::ip::udp::endpoint source, destination;
  };
  void NewConnection(ConnPtr conn, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination) override {
    std::lock_guard lock(mu_);
    connections_.push_back({std::move(conn), source, destination});
    arrived_.notify_all();
  }
  void NewPacket(UdpPacketPtr packet, const asio::ip::udp::endpoint& source,
                 const asio::ip::udp::endpoint& destination) override {
    std::lock_guard lock(mu_);
    datagrams_.push_back({std::move(packet), source, destination});
    arrived_.notify_all();
  }
  // Waits up to 5 seconds for an item, then moves it out, so the caller owns it; nullopt on a
  // timeout. `from` must be one of this object's own queues, as mu_ protects no others.
  template <class T>
  std::optional<T> next(std::deque<T>& from) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, 5s, [&] { return !from.empty(); })) return std::nullopt;
    T item = std::move(from.front());
    from.pop_front();
    return item;
  }
  std::optional<Connection> connection() { return next(connections_); }
  std::optional<Datagram> datagram() { return next(datagrams_); }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Connection> connections_;
  std::deque<Datagram> datagrams_;
};

// Network byte order, high byte first: port 443 (0x01BB) is stored as 01 BB. Bits above the low 16
// are dropped.
void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  put16(p, at, v >> 16);
  put16(p, at + 2, v & 0xffff);
}
// The bytes are widened before shifting: a plain uint8_t would promote to int, where a byte of
// 0x80 or more shifted by 24 doesn't fit.
std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
         static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

// A client's TCP segment with correct checksums (a 20-byte header, no options).
std::vector<std::uint8_t> segment(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& to,
                                  std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                  std::string_view payload = {}) {
  // `from` decides the family for the whole packet; `to` must be of the same one, or its
  // conversion in putAddress throws.
  const bool v4 = from.address().is_v4();
  const std::size_t ipHeader = v4 ? 20 : 40;
  // Zero-filled, which the checksums rely on: each is computed while its own field still holds 0.
  // With "hello" the size is 20 + 20 + 5 = 45 bytes for IPv4 and 65 for IPv6.
  std::vector<std::uint8_t> p(ipHeader + 20 + payload.size(), 0);
  auto putAddress = [&](std::size_t at, const asio::ip::address& a) {
    if (v4) {
      const auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), p.begin() + static_cast<long>(at));
    } else {
      const auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), p.begin() + static_cast<long>(at));
    }
  };
  if (v4) {
    // Version 4 and a header length of 5 words of 4 bytes, that is 20 bytes.
    p[0] = 0x45;
    // The IPv4 length counts its own header, while the IPv6 one below leaves out the 40 bytes: for
    // "hello", 45 here and 25 there.
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = kProtoTCP;
    putAddress(12, from.address());
    putAddress(16, to.address());
    // Comes after the other header fields, addresses included, because the sum covers them all.
    // IPv6 has no header checksum.
    put16(p, 10, checksumFold(checksumAdd(std::span(p).first(20))));
  } else {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint32_t>(20 + payload.size()));
    p[6] = kProtoTCP;
    p[7] = 64;
    putAddress(8, from.address());
    putAddress(24, to.address());
  }
  put16(p, ipHeader, from.port());
  put16(p, ipHeader + 2, to.port());
  put32(p, ipHeader + 4, seq);
  put32(p, ipHeader + 8, ack);
  // The header length in 4-byte words sits in the upper half of the byte: 5 words are 20 bytes,
  // stored as 0x50.
  p[ipHeader + 12] = 5 << 4;
  p[ipHeader + 13] = flags;
  // The largest window possible without the scaling option, so the short answers are not held back
  // by it.
  put16(p, ipHeader + 14, 65535);
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ipHeader + 20));
  const auto tcp = std::span(p).subspan(ipHeader);
  // Must be the last write: the sum covers the ports, numbers, flags and payload, plus a pseudo
  // header with both addresses and the TCP length (25 for "hello").
  put16(p, ipHeader + 16,
        checksumFold(checksumAdd(tcp, pseudoHeaderSum(from.address(), to.address(), kProtoTCP, tcp.size()))));
  return p;
}

// Whether the IP header (IPv4) and the transport checksum of `packet` verify.
bool verifies(std::span<const std::uint8_t> packet, const PacketView& v) {
  // The range summed includes the stored checksum, which is the complement of the sum of the rest,
  // so an intact packet adds up to 0xffff. The `~` undoes the complement that checksumFold
  // applies.
  auto folded = [](std::span<const std::uint8_t> b, std::uint32_t start) {
    return static_cast<std::uint16_t>(~checksumFold(checksumAdd(b, start)));
  };
  // Assumes an IPv4 header without options, 20 bytes long.
  if (v.version == 4 && folded(packet.first(20), 0) != 0xffff) return false;
  const auto transport = packet.subspan(v.transportOffset, v.size - v.transportOffset);
  return folded(transport, pseudoHeaderSum(v.src, v.dst, v.protocol, transport.size())) == 0xffff;
}

std::string payloadOf(std::span<const std::uint8_t> packet, const PacketView& v) {
  return {packet.begin() + static_cast<long>(v.payloadOffset), packet.begin() + static_cast<long>(v.size)};
}

// Runs the stack chosen by the parameter over a MemoryDevice. io_ runs on its own thread, so a
// test body can block on futures, take() and the recorder without stalling the handlers that would
// satisfy it.
class TunUserSpaceStack : public ::testing::TestWithParam<config::TUNStack> {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    device_ = std::make_shared<MemoryDevice>(io_.get_executor());
    StackOptions options;
    options.kind = GetParam();
    options.mtu = 1500;
    // The addresses in kFamilies lie outside both of these prefixes, so the tests carry traffic
    // between hosts that are not the adapter itself.
    options.inet4 = {{make_address("172.19.0.1"), 30}};
    options.inet6 = {{make_address("fdfe:dcba:9876::1"), 126}};
    auto stack = Stack::Start(options, device_, recorder_, io_.get_executor());
    // A failure here skips the test body but not TearDown, which therefore checks stack_ for null.
    ASSERT_TRUE(stack) << stack.error().message();
    stack_ = *stack;
  }
  // Order matters: the stack and the device close while the io thread still runs, so the aborted
  // wait can be delivered. Dropping the work guard then lets run() return once nothing is
  // outstanding; a handler that never completes would make join() hang.
  void TearDown() override {
    if (stack_) stack_->Close();
    device_->Close();
    work_.reset();
    thread_.join();
  }

  // Declared first so that it is destroyed last, after the stack, device and recorded connections
  // that may refer to it.
  asio::io_context io_;
  // Keeps run() from returning while no handler is pending, as at the start, before the stack
  // exists.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<MemoryDevice> device_;
  Recorder recorder_;
  std::shared_ptr<Stack> stack_;
};

const std::pair<const char*, const char*> kFamilies[] = {{"10.1.0.2", "198.51.100.7"}, {"fd00:1::2", "2001:db8:7::1"}};

TEST_P(TunUserSpaceStack, TcpConnectionsCarryBothWaysAndSeeTheEnd) {
  // Raised before each use, so every family gets a client port of its own, from 40001.
  std::uint16_t port = 40000;
  for (auto [clientText, serverText] : kFamilies) {
    SCOPED_TRACE(clientText);
    const asio::ip::tcp::endpoint client(make_address(clientText), ++port);
    const asio::ip::tcp::endpoint server(make_address(serverText), 443);
    // Builds a filter for take(). `flags` is captured by value because the filter outlives this
    // call's parameter. All the given bits must be set but others may be too: 0x10 (ACK) also
    // accepts 0x18 (PSH and ACK).
    auto fromServer = [&](std::uint8_t flags) {
      return [&, flags](const PacketView& v) {
        return v.protocol == kProtoTCP && v.src == server.address() && v.srcPort == server.port() &&
               v.dst == client.address() && v.dstPort == client.port() && (v.tcpFlags & flags) == flags;
      };
    };
    const std::uint32_t isn = 1000;
    // 0x02 is SYN; the reply awaited next, 0x12, is SYN with ACK.
    device_->inject(segment(client, server, isn, 0, 0x02));
    auto synAck = device_->take(fromServer(0x12));
    ASSERT_TRUE(synAck) << "no SYN-ACK";
    auto view = *parsePacket(*synAck);
    EXPECT_TRUE(verifies(*synAck, view));
    // A SYN uses up one sequence number, so 1000 is acknowledged as 1001. The server's SYN does
    // the same, hence the + 1 below.
    EXPECT_EQ(get32(*synAck, view.transportOffset + 8), isn + 1);
    const std::uint32_t serverSeq = get32(*synAck, view.transportOffset + 4) + 1;

    // This segment's ACK also completes the handshake, as no bare ACK is sent before it; the
    // connection is therefore awaited only afterwards. "hello" takes numbers 1001 to 1005, which
    // leaves isn + 6 = 1006 for the FIN.
    device_->inject(segment(client, server, isn + 1, serverSeq, 0x18, "hello"));
    auto accepted = recorder_.connection();
    ASSERT_TRUE(accepted) << "no connection";
    EXPECT_EQ(accepted->source, client);
    EXPECT_EQ(accepted->destination, server);
    Conn& conn = *accepted->conn;
    std::string got(5, '\0');
    auto read = asio::async_read(conn, asio::buffer(got), asio::use_future);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), 5u);
    EXPECT_EQ(got, "hello");

    auto written = asio::async_write(conn, asio::buffer(std::string_view("world")), asio::use_future);
    ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(written.get(), 5u);
    // The payload condition skips bare acknowledgements, such as one for "hello", which match the
    // same addresses and flags.
    auto data = device_->take([&](const PacketView& v) { return fromServer(0x10)(v) && v.payloadOffset < v.size; });
    ASSERT_TRUE(data) << "the answer never left the stack";
    view = *parsePacket(*data);
    EXPECT_TRUE(verifies(*data, view));
    EXPECT_EQ(payloadOf(*data, view), "world");
    // The first data byte follows directly after the server's SYN.
    EXPECT_EQ(get32(*data, view.transportOffset + 4), serverSeq);

    // The client's FIN (acknowledging the answer) ends the stream for the reader.
    device_->inject(segment(client, server, isn + 6, serverSeq + 5, 0x11));
    char more = 0;
    auto end = conn.async_read_some(asio::buffer(&more, 1), asio::use_future);
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
    try {
      // use_future turns an error code into a system_error thrown by get(), so the end of the
      // stream arrives as an exception. Any code other than eof fails the test.
      end.get();
      ADD_FAILURE() << "a read after the FIN returned data";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::eof);
    }
    conn.close();
  }
}

TEST_P(TunUserSpaceStack, UdpDatagramsArriveAndAnswersGoBack) {
  std::uint16_t port = 5000;
  for (auto [clientText, serverText] : kFamilies) {
    SCOPED_TRACE(clientText);
    const asio::ip::udp::endpoint client(make_address(clientText), ++port);
    const asio::ip::udp::endpoint server(make_address(serverText), 53);
    std::vector<std::uint8_t> packet;
    ASSERT_TRUE(
        buildUdpPacket(packet, client.address(), client.port(), server.address(), server.port(), bytes("ping")));
    device_->inject(packet);
    auto datagram = recorder_.datagram();
    ASSERT_TRUE(datagram) << "no datagram";
    EXPECT_EQ(datagram->source, client);
    EXPECT_EQ(datagram->destination, server);
    const auto data = datagram->packet->Data();
    EXPECT_EQ(std::string(data.begin(), data.end()), "ping");

    // The answer carries the server's address as its source, since the client expects it from
    // where it sent the request.
    PacketAddr from;
    from.ip = server.address();
    from.port = server.port();
    const auto pong = bytes("pong");  // lives until the coroutine has sent it
    // The coroutine runs on the io thread while the test waits on the future; a result that tests
    // true counts as a failure.
    auto answered = asio::co_spawn(io_, datagram->packet->WriteBack(pong, from), asio::use_future);
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    auto answer = device_->take([&](const PacketView& v) {
      return v.protocol == kProtoUDP && v.src == server.address() && v.srcPort == server.port() &&
             v.dst == client.address() && v.dstPort == client.port();
    });
    ASSERT_TRUE(answer) << "no answer";
    const auto view = *parsePacket(*answer);
    EXPECT_TRUE(verifies(*answer, view));
    EXPECT_EQ(payloadOf(*answer, view), "pong");
  }
}

// Runs each test once per stack. The names come from config::toString and must be unique and valid
// in a gtest name, so letters and digits without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Stacks, TunUserSpaceStack,
                         ::testing::Values(config::TUNStack::LwIP, config::TUNStack::UserSpace),
                         [](const auto& info) { return std::string(config::toString(info.param)); });

}  // namespace
}  // namespace velmora::engine::tun
