#include "engine/transport/vless/vless.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "engine/common/asio.h"
#include "engine/constant/metadata.h"
#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vless {
namespace {

using tls::IoResult;
using tls::kTuple;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<Uuid> parseUuid(std::string_view text) {
  // 8-4-4-4-12 with dashes, or 32 bare hex digits.
  Uuid id{};
  std::size_t n = 0;
  if (text.size() != 36 && text.size() != 32) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    if (n % 2 == 0)
      id[n / 2] = static_cast<std::uint8_t>(v << 4);
    else
      id[n / 2] |= static_cast<std::uint8_t>(v);
    ++n;
  }
  return n == 32 ? std::optional<Uuid>(id) : std::nullopt;
}

Uuid userId(std::string_view text) {
  if (auto id = parseUuid(text)) return *id;
  std::vector<std::uint8_t> data(16, 0);
  data.insert(data.end(), text.begin(), text.end());
  std::uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), md);
  Uuid id;
  std::memcpy(id.data(), md, 16);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuidText(const Uuid& id) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[id[i] >> 4]);
    s.push_back(digits[id[i] & 15]);
  }
  return s;
}

Result<> appendAddress(std::vector<std::uint8_t>& out, const PacketAddr& addr) {
  asio::ip::address ip = addr.ip;
  if (ip.is_unspecified() && !addr.host.empty()) {
    error_code ec;
    auto parsed = asio::ip::make_address(addr.host, ec);
    if (!ec) ip = parsed;
  }
  if (!ip.is_unspecified()) {
    if (ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped())) {
      auto b =
          ip.is_v4() ? ip.to_v4().to_bytes() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
      out.push_back(1);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = ip.to_v6().to_bytes();
      out.push_back(3);
      out.insert(out.end(), b.begin(), b.end());
    }
    return {};
  }
  if (addr.host.empty()) return fail("vless: destination has no address");
  if (addr.host.size() > 255) return failf("vless: host name too long ({} bytes)", addr.host.size());
  out.push_back(2);
  out.push_back(static_cast<std::uint8_t>(addr.host.size()));
  out.insert(out.end(), addr.host.begin(), addr.host.end());
  return {};
}

Result<> appendPortAddress(std::vector<std::uint8_t>& out, const PacketAddr& addr) {
  putU16(out, addr.port);
  return appendAddress(out, addr);
}

Result<std::size_t> parseAddress(std::span<const std::uint8_t> in, PacketAddr& out) {
  if (in.empty()) return 0;
  switch (in[0]) {
    case 1: {
      if (in.size() < 5) return 0;
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 4);
      out.ip = asio::ip::address_v4(b);
      out.host.clear();
      return 5;
    }
    case 3: {
      if (in.size() < 17) return 0;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 16);
      out.ip = asio::ip::address_v6(b);
      out.host.clear();
      return 17;
    }
    case 2: {
      if (in.size() < 2) return 0;
      std::size_t len = in[1];
      if (len == 0) return fail("vless: empty domain in address");
      if (in.size() < 2 + len) return 0;
      out.ip = asio::ip::address();
      out.host.assign(reinterpret_cast<const char*>(in.data() + 2), len);
      return 2 + len;
    }
    default: return failf("vless: unknown address type {}", in[0]);
  }
}

Result<std::vector<std::uint8_t>> encodeRequest(const Uuid& id, std::string_view flow, Command cmd,
                                                const PacketAddr& dst) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + dst.host.size());
  out.push_back(kVersion);
  out.insert(out.end(), id.begin(), id.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    // Addons { string Flow = 1; }: tag 0x0A, length, bytes.
    if (flow.size() > 127) return fail("vless: flow name too long");
    out.push_back(static_cast<std::uint8_t>(2 + flow.size()));
    out.push_back(0x0A);
    out.push_back(static_cast<std::uint8_t>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(static_cast<std::uint8_t>(cmd));
  if (cmd != Command::Mux) {
    if (auto r = appendPortAddress(out, dst); !r) return std::unexpected(r.error());
  }
  return out;
}

Result<std::optional<std::size_t>> parseResponseHeader(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::optional<std::size_t>{};
  if (in[0] != kVersion) return failf("vless: unexpected response version {} (the server rejected the request)", in[0]);
  return std::optional<std::size_t>(2 + static_cast<std::size_t>(in[1]));
}

Result<MuxFrame> parseMuxMetadata(std::span<const std::uint8_t> meta) {
  if (meta.size() < 4) return fail("xudp: frame metadata too short");
  MuxFrame f;
  f.session = getU16(meta.data());
  f.status = meta[2];
  f.option = meta[3];
  auto tail = meta.subspan(4);
  switch (f.status) {
    case kMuxNew:
    case kMuxKeep:
      if (tail.empty()) break;  // a TCP Keep carries nothing more
      f.network = tail[0];
      if (f.network == 2) {
        if (tail.size() < 3) return fail("xudp: frame address truncated");
        f.address.port = getU16(tail.data() + 1);
        auto used = parseAddress(tail.subspan(3), f.address);
        if (!used) return std::unexpected(used.error());
        if (*used == 0) return fail("xudp: frame address truncated");
        f.hasAddress = true;
      }
      break;
    case kMuxEnd:
    case kMuxKeepAlive: break;
    default: return failf("xudp: unknown frame status {}", f.status);
  }
  return f;
}

Result<std::size_t> parsePacketAddr(std::span<const std::uint8_t> in, PacketAddr& from) {
  if (in.empty()) return fail("packet-addr: empty datagram");
  std::size_t ipLen = in[0] == 1 ? 4 : in[0] == 2 ? 16 : 0;
  if (ipLen == 0) return failf("packet-addr: unknown address family {}", in[0]);
  if (in.size() < 1 + ipLen + 2) return fail("packet-addr: datagram shorter than its address");
  if (ipLen == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 4);
    from.ip = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 16);
    from.ip = asio::ip::address_v6(b);
  }
  from.host.clear();
  from.port = getU16(in.data() + 1 + ipLen);
  return 1 + ipLen + 2;
}

namespace {

// How long a read that comes before any write waits for the application's first bytes,
// so the request header and the first payload leave in one write.
constexpr auto kHeaderWait = std::chrono::milliseconds(100);

class VlessConn final : public tls::CoroConn {
 public:
  VlessConn(ConnPtr inner, std::vector<std::uint8_t> header)
      : inner_(std::move(inner)), header_(std::move(header)), headerSent_(inner_->get_executor()) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 protected:
  Conn* readPassThrough() override { return responseDone_ ? inner_.get() : nullptr; }
  Conn* writePassThrough() override { return headerDone_ ? inner_.get() : nullptr; }

  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    if (!headerDone_) {
      if (takeHeader()) {
        std::vector<std::uint8_t> first = std::move(header_);
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        first.insert(first.end(), p, p + b.size());
        auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(first), kTuple);
        finishHeader();
        if (ec) co_return IoResult{ec, 0};
        co_return IoResult{{}, b.size()};
      }
      co_await headerSent_.wait();
      if (headerError_) co_return IoResult{headerError_, 0};
    }
    auto [ec, n] = co_await inner_->async_write_some(b, kTuple);
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    if (!responseDone_) {
      if (!headerDone_) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(get_executor(), kHeaderWait);
        co_await serialised(headerSent_.wait() || timer.async_wait(kTuple));
        if (takeHeader()) {
          auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(header_), kTuple);
          headerError_ = ec;
          finishHeader();
          if (ec) co_return IoResult{ec, 0};
        }
      }
      std::uint8_t head[2];
      auto [ec, n] = co_await asio::async_read(*inner_, asio::buffer(head), kTuple);
      if (ec) co_return IoResult{ec, 0};
      auto total = parseResponseHeader(head);
      if (!total) {
        error_ = total.error();
        co_return IoResult{asio::error::invalid_argument, 0};
      }
      if (std::size_t addons = **total - 2; addons > 0) {
        std::vector<std::uint8_t> skip(addons);
        auto [ec2, n2] = co_await asio::async_read(*inner_, asio::buffer(skip), kTuple);
        if (ec2) co_return IoResult{ec2, 0};
      }
      responseDone_ = true;
    }
    auto [ec, n] = co_await inner_->async_read_some(b, kTuple);
    co_return IoResult{ec, n};
  }

 private:
  bool takeHeader() {
    std::lock_guard lock(mu_);
    if (headerTaken_) return false;
    headerTaken_ = true;
    return true;
  }
  void finishHeader() {
    headerDone_ = true;
    headerSent_.set();
  }

  ConnPtr inner_;
  std::vector<std::uint8_t> header_;
  std::mutex mu_;
  bool headerTaken_ = false;
  std::atomic<bool> headerDone_ = false;
  error_code headerError_;
  tls::AsyncEvent headerSent_;
  bool responseDone_ = false;
  Error error_;
};

// Reads exactly `n` bytes into `out`.
asio::awaitable<error_code> readExact(Conn& c, std::uint8_t* out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(c, asio::buffer(out, n), kTuple);
  co_return ec;
}

class XudpPacketConn final : public PacketConn {
 public:
  explicit XudpPacketConn(ConnPtr stream) : stream_(std::move(stream)) { RAND_bytes(globalId_.data(), 8); }
  ~XudpPacketConn() override = default;

  asio::any_io_executor get_executor() override { return stream_->get_executor(); }
  void close() override { stream_->close(); }

  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    for (;;) {
      std::uint8_t lenBuf[2];
      if (auto ec = co_await readExact(*stream_, lenBuf, 2)) co_return ReadPacketResult{ec};
      std::size_t metaLen = getU16(lenBuf);
      if (metaLen < 4) co_return badFrame("xudp: frame metadata too short");
      meta_.resize(metaLen);
      if (auto ec = co_await readExact(*stream_, meta_.data(), metaLen)) co_return ReadPacketResult{ec};
      auto frame = parseMuxMetadata(meta_);
      if (!frame) co_return badFrame(frame.error().message());
      std::size_t dataLen = 0;
      if (frame->option & kMuxOptData) {
        if (auto ec = co_await readExact(*stream_, lenBuf, 2)) co_return ReadPacketResult{ec};
        dataLen = getU16(lenBuf);
        data_.resize(dataLen);
        if (auto ec = co_await readExact(*stream_, data_.data(), dataLen)) co_return ReadPacketResult{ec};
      }
      if (frame->status == kMuxKeepAlive) continue;
      if (frame->status == kMuxEnd) co_return ReadPacketResult{asio::error::eof};
      if (frame->status == kMuxNew) co_return badFrame("xudp: server opened a session");
      if (frame->session != 0) co_return badFrame("xudp: frame for another session");
      if (!(frame->option & kMuxOptData)) continue;
      ReadPacketResult r;
      r.size = std::min(dataLen, buffer.size());
      std::memcpy(buffer.data(), data_.data(), r.size);
      if (frame->hasAddress)
        r.from = frame->address;
      else
        r.from = lastTo_;
      co_return r;
    }
  }

  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override {
    if (payload.size() > 0xFFFF) co_return asio::error::message_size;
    std::vector<std::uint8_t> frame;
    frame.reserve(40 + payload.size());
    putU16(frame, 0);  // metadata length, filled in below
    putU16(frame, 0);  // session 0
    frame.push_back(started_ ? kMuxKeep : kMuxNew);
    frame.push_back(kMuxOptData);
    frame.push_back(2);  // UDP
    if (!appendPortAddress(frame, to)) co_return asio::error::invalid_argument;
    if (!started_) frame.insert(frame.end(), globalId_.begin(), globalId_.end());
    std::size_t metaLen = frame.size() - 2;
    frame[0] = static_cast<std::uint8_t>(metaLen >> 8);
    frame[1] = static_cast<std::uint8_t>(metaLen);
    putU16(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    started_ = true;
    lastTo_ = to;
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(frame), kTuple);
    co_return ec;
  }

  asio::awaitable<error_code> ResolveUDP(Metadata&) override { co_return error_code{}; }

 private:
  ReadPacketResult badFrame(const std::string&) { return ReadPacketResult{asio::error::invalid_argument}; }

  ConnPtr stream_;
  std::array<std::uint8_t, 8> globalId_{};
  bool started_ = false;
  PacketAddr lastTo_;
  std::vector<std::uint8_t> meta_, data_;
};

class PacketAddrPacketConn final : public PacketConn {
 public:
  PacketAddrPacketConn(ConnPtr stream, HostResolver resolve)
      : stream_(std::move(stream)), resolve_(std::move(resolve)) {}

  asio::any_io_executor get_executor() override { return stream_->get_executor(); }
  void close() override { stream_->close(); }

  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    std::uint8_t lenBuf[2];
    if (auto ec = co_await readExact(*stream_, lenBuf, 2)) co_return ReadPacketResult{ec};
    std::size_t len = getU16(lenBuf);
    data_.resize(len);
    if (auto ec = co_await readExact(*stream_, data_.data(), len)) co_return ReadPacketResult{ec};
    ReadPacketResult r;
    auto off = parsePacketAddr(data_, r.from);
    if (!off) co_return ReadPacketResult{asio::error::invalid_argument};
    r.size = std::min(len - *off, buffer.size());
    std::memcpy(buffer.data(), data_.data() + *off, r.size);
    co_return r;
  }

  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override {
    asio::ip::address ip = to.ip;
    if (ip.is_unspecified()) {
      error_code ec;
      ip = asio::ip::make_address(to.host, ec);
      // The encoding has no room for names; the caller resolves them first.
      if (ec) co_return asio::error::address_family_not_supported;
    }
    std::vector<std::uint8_t> out;
    out.reserve(21 + payload.size());
    putU16(out, 0);
    if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
      auto b =
          ip.is_v4() ? ip.to_v4().to_bytes() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
      out.push_back(1);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = ip.to_v6().to_bytes();
      out.push_back(2);
      out.insert(out.end(), b.begin(), b.end());
    }
    putU16(out, to.port);
    if (out.size() - 2 + payload.size() > 0xFFFF) co_return asio::error::message_size;
    out.insert(out.end(), payload.begin(), payload.end());
    std::size_t len = out.size() - 2;
    out[0] = static_cast<std::uint8_t>(len >> 8);
    out[1] = static_cast<std::uint8_t>(len);
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), kTuple);
    co_return ec;
  }

  asio::awaitable<error_code> ResolveUDP(Metadata& m) override {
    if (m.Host.empty() || isValidIP(m.DstIP)) co_return error_code{};
    if (!resolve_) co_return asio::error::host_not_found;
    auto ip = co_await resolve_(m.Host);
    if (!ip) co_return asio::error::host_not_found;
    m.DstIP = *ip;
    co_return error_code{};
  }

 private:
  ConnPtr stream_;
  HostResolver resolve_;
  std::vector<std::uint8_t> data_;
};

}  // namespace

Result<ConnPtr> makeConn(ConnPtr inner, const Request& request) {
  auto header = encodeRequest(request.id, request.flow, request.command, request.destination);
  if (!header) return std::unexpected(header.error());
  return ConnPtr(std::make_unique<VlessConn>(std::move(inner), std::move(*header)));
}

PacketConnPtr xudpOverStream(ConnPtr s) { return std::make_unique<XudpPacketConn>(std::move(s)); }
PacketConnPtr packetAddrOverStream(ConnPtr s, HostResolver resolve) {
  return std::make_unique<PacketAddrPacketConn>(std::move(s), std::move(resolve));
}

Result<PacketConnPtr> makeXudpPacketConn(ConnPtr inner, const Uuid& id, std::string_view flow) {
  auto stream = makeConn(std::move(inner), Request{id, std::string(flow), Command::Mux, {}});
  if (!stream) return std::unexpected(stream.error());
  return PacketConnPtr(std::make_unique<XudpPacketConn>(std::move(*stream)));
}

Result<PacketConnPtr> makePacketAddrPacketConn(ConnPtr inner, const Uuid& id, std::string_view flow) {
  PacketAddr dst;
  dst.host = std::string(kPacketAddrHost);
  dst.port = kPacketAddrPort;
  auto stream = makeConn(std::move(inner), Request{id, std::string(flow), Command::Udp, dst});
  if (!stream) return std::unexpected(stream.error());
  return PacketConnPtr(std::make_unique<PacketAddrPacketConn>(std::move(*stream), HostResolver{}));
}

}  // namespace velmora::engine::vless
