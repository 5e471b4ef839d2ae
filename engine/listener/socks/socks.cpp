#include "engine/listener/socks/socks.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::socks {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> readExactly(Conn& conn, void* data, std::size_t size) {
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(data, size), kTuple);
  co_return ec;
}

asio::awaitable<error_code> writeAll(Conn& conn, const void* data, std::size_t size) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(data, size), kTuple);
  co_return ec;
}

Error ioError(const error_code& ec) { return Error(ec.message()); }

// Reads bytes up to a zero byte (not kept); longer than `limit` fails.
asio::awaitable<Result<std::string>> readUntilNull(Conn& conn, std::size_t limit) {
  std::string out;
  for (;;) {
    char c = 0;
    if (auto ec = co_await readExactly(conn, &c, 1)) co_return std::unexpected(ioError(ec));
    if (c == '\0') co_return out;
    if (out.size() >= limit) co_return fail("readUntilNull: data too long");
    out.push_back(c);
  }
}

std::uint16_t bigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Reads ATYP, the address and the port from the stream.
asio::awaitable<Result<inbound::Target>> readAddress(Conn& conn) {
  std::uint8_t type = 0;
  if (auto ec = co_await readExactly(conn, &type, 1)) co_return std::unexpected(ioError(ec));
  inbound::Target target;
  std::array<std::uint8_t, 18> buf{};
  switch (type) {
    case 1: {
      if (auto ec = co_await readExactly(conn, buf.data(), 6)) co_return std::unexpected(ioError(ec));
      target.ip = asio::ip::address_v4({buf[0], buf[1], buf[2], buf[3]});
      target.port = bigEndian16(buf.data() + 4);
      break;
    }
    case 3: {
      std::uint8_t length = 0;
      if (auto ec = co_await readExactly(conn, &length, 1)) co_return std::unexpected(ioError(ec));
      std::string name(length, '\0');
      if (length > 0) {
        if (auto ec = co_await readExactly(conn, name.data(), length)) co_return std::unexpected(ioError(ec));
      }
      if (auto ec = co_await readExactly(conn, buf.data(), 2)) co_return std::unexpected(ioError(ec));
      target.host = std::move(name);
      target.port = bigEndian16(buf.data());
      break;
    }
    case 4: {
      if (auto ec = co_await readExactly(conn, buf.data(), 18)) co_return std::unexpected(ioError(ec));
      asio::ip::address_v6::bytes_type bytes;
      std::copy(buf.begin(), buf.begin() + 16, bytes.begin());
      target.ip = asio::ip::address_v6(bytes);
      target.port = bigEndian16(buf.data() + 16);
      break;
    }
    default:
      co_return std::unexpected(socksError(8));
  }
  co_return target;
}

// Bytes are discarded until the client closes; the association lives that long.
asio::awaitable<void> holdUntilClosed(Conn& conn) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

}  // namespace

Error socksError(int code) { return Error("SOCKS error: " + std::to_string(code)); }

void appendAddress(std::vector<std::uint8_t>& out, const inbound::Target& target) {
  if (!target.host.empty()) {
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(target.host.size()));
    out.insert(out.end(), target.host.begin(), target.host.end());
  } else if (target.ip.is_v4()) {
    out.push_back(1);
    auto bytes = target.ip.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(4);
    auto bytes = target.ip.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  appendPort(out, target.port);
}

Result<std::vector<std::uint8_t>> encodeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  const auto ip = resolver::unmap(endpoint.address());
  if (ip.is_unspecified() && endpoint.port() == 0) return std::unexpected(socksError(8));
  std::vector<std::uint8_t> out;
  appendAddress(out, inbound::Target{{}, ip, endpoint.port()});
  return out;
}

asio::awaitable<Result<Socks5Request>> ServerHandshake5(Conn& conn, const asio::ip::tcp::endpoint& local,
                                                        const inbound::Authenticator* authenticator) {
  std::uint8_t head[2];
  if (auto ec = co_await readExactly(conn, head, 2)) co_return std::unexpected(ioError(ec));
  std::vector<std::uint8_t> methods(head[1]);
  if (!methods.empty()) {
    if (auto ec = co_await readExactly(conn, methods.data(), methods.size())) co_return std::unexpected(ioError(ec));
  }

  static const inbound::AcceptAllAuthenticator kAcceptAll;
  if (authenticator == nullptr && methods.size() == 1 && methods[0] == 2) authenticator = &kAcceptAll;

  Socks5Request request;
  if (authenticator != nullptr) {
    const std::uint8_t choose[2] = {5, 2};
    if (auto ec = co_await writeAll(conn, choose, 2)) co_return std::unexpected(ioError(ec));
    static const std::uint8_t kFailure[2] = {1, 1};
    std::uint8_t sub[2];
    if (auto ec = co_await readExactly(conn, sub, 2)) co_return std::unexpected(ioError(ec));
    if (sub[1] == 0) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    std::string user(sub[1], '\0');
    if (auto ec = co_await readExactly(conn, user.data(), user.size())) co_return std::unexpected(ioError(ec));
    std::uint8_t passLength = 0;
    if (auto ec = co_await readExactly(conn, &passLength, 1)) co_return std::unexpected(ioError(ec));
    if (passLength == 0) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    std::string pass(passLength, '\0');
    if (auto ec = co_await readExactly(conn, pass.data(), pass.size())) co_return std::unexpected(ioError(ec));
    if (!authenticator->Verify(user, pass)) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    static const std::uint8_t kSuccess[2] = {1, 0};
    if (auto ec = co_await writeAll(conn, kSuccess, 2)) co_return std::unexpected(ioError(ec));
    request.user = std::move(user);
  } else {
    const std::uint8_t noAuth[2] = {5, 0};
    if (auto ec = co_await writeAll(conn, noAuth, 2)) co_return std::unexpected(ioError(ec));
  }

  std::uint8_t cmd[3];
  if (auto ec = co_await readExactly(conn, cmd, 3)) co_return std::unexpected(ioError(ec));
  auto target = co_await readAddress(conn);
  if (!target) co_return std::unexpected(target.error());
  request.target = std::move(*target);

  if (cmd[1] != 1 && cmd[1] != 3) co_return std::unexpected(socksError(7));
  request.command = static_cast<Command>(cmd[1]);
  auto bound = encodeEndpoint(local);
  if (!bound) co_return std::unexpected(bound.error());
  std::vector<std::uint8_t> answer;
  answer.reserve(3 + bound->size());
  answer.push_back(5);
  answer.push_back(0);
  answer.push_back(0);
  answer.insert(answer.end(), bound->begin(), bound->end());
  if (auto ec = co_await writeAll(conn, answer.data(), answer.size())) co_return std::unexpected(ioError(ec));
  co_return request;
}

asio::awaitable<Result<Socks4Request>> ServerHandshake4(Conn& conn, const inbound::Authenticator* authenticator) {
  std::uint8_t head[8];
  if (auto ec = co_await readExactly(conn, head, 8)) co_return std::unexpected(ioError(ec));
  if (head[0] != 4) co_return fail("version code mismatched");
  if (head[1] != 1) co_return fail("command not supported");
  const std::uint16_t port = bigEndian16(head + 2);
  const asio::ip::address_v4 ip({head[4], head[5], head[6], head[7]});

  auto user = co_await readUntilNull(conn, 256);
  if (!user) co_return std::unexpected(user.error());

  Socks4Request request;
  request.user = std::move(*user);
  request.target.port = port;
  // SOCKS4a: 0.0.0.x with x != 0 means "the host name follows".
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await readUntilNull(conn, 256);
    if (!host) co_return std::unexpected(host.error());
    request.target.host = std::move(*host);
  } else {
    request.target.ip = ip;
  }

  const bool granted = authenticator == nullptr || authenticator->Verify(request.user, "");
  const std::uint8_t answer[8] = {0, static_cast<std::uint8_t>(granted ? 90 : 93), head[2], head[3],
                                  head[4], head[5], head[6], head[7]};
  if (auto ec = co_await writeAll(conn, answer, 8)) co_return std::unexpected(ioError(ec));
  if (!granted) co_return fail("request rejected because the client program and identd report different user-ids");
  co_return request;
}

asio::awaitable<void> HandleSocks5(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions) {
  const auto local = conn->localEndpoint();
  const auto source = conn->remoteEndpoint();
  const auto authenticator = store.Get();
  auto request = co_await ServerHandshake5(*conn, local, authenticator.get());
  if (!request) {
    log::debug("SOCKS5 handshake failed", {{"source", source.address().to_string()}, {"error", request.error()}});
    conn->close();
    co_return;
  }
  if (request->command == Command::UdpAssociate) {
    co_await holdUntilClosed(*conn);
    conn->close();
    co_return;
  }
  auto metadata = inbound::tcpMetadata(Type::Socks5, request->target, source, local, additions, request->user);
  tunnel.HandleTCPConn(std::move(conn), std::move(metadata));
}

asio::awaitable<void> HandleSocks4(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions) {
  const auto local = conn->localEndpoint();
  const auto source = conn->remoteEndpoint();
  const auto authenticator = store.Get();
  auto request = co_await ServerHandshake4(*conn, authenticator.get());
  if (!request) {
    log::debug("SOCKS4 handshake failed", {{"source", source.address().to_string()}, {"error", request.error()}});
    conn->close();
    co_return;
  }
  auto metadata = inbound::tcpMetadata(Type::Socks4, request->target, source, local, additions, request->user);
  tunnel.HandleTCPConn(std::move(conn), std::move(metadata));
}

Result<UdpDatagram> DecodeUDPPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 5) return fail("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return fail("reserved fields should be zero");
  if (packet[2] != 0) return fail("discarding fragmented payload");
  UdpDatagram out;
  const std::uint8_t type = packet[3];
  std::size_t offset = 4;
  switch (type) {
    case 1:
      if (packet.size() < offset + 6) return fail("failed to read UDP header");
      out.target.ip = asio::ip::address_v4({packet[4], packet[5], packet[6], packet[7]});
      offset += 4;
      break;
    case 3: {
      const std::size_t length = packet[4];
      if (packet.size() < offset + 1 + length + 2) return fail("failed to read UDP header");
      out.target.host.assign(reinterpret_cast<const char*>(packet.data() + 5), length);
      offset += 1 + length;
      break;
    }
    case 4: {
      if (packet.size() < offset + 18) return fail("failed to read UDP header");
      asio::ip::address_v6::bytes_type bytes;
      std::copy(packet.begin() + 4, packet.begin() + 20, bytes.begin());
      out.target.ip = asio::ip::address_v6(bytes);
      offset += 16;
      break;
    }
    default:
      return fail("failed to read UDP header");
  }
  out.target.port = bigEndian16(packet.data() + offset);
  offset += 2;
  out.payload = packet.subspan(offset);
  return out;
}

std::vector<std::uint8_t> EncodeUDPPacket(const PacketAddr& from, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {0, 0, 0};
  inbound::Target target;
  if (!from.host.empty() && from.ip.is_unspecified()) {
    target.host = from.host;
  } else {
    target.ip = resolver::unmap(from.ip);
  }
  target.port = from.port;
  appendAddress(out, target);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace velmora::engine::socks
