/*
 * Speaks the server side of SOCKS4, SOCKS4a and SOCKS5 on a client's TCP connection, then passes
 * the connection to the tunnel. The Handle functions fill in the endpoints, run the matching
 * handshake through a buffered Reader, and either close the connection on failure or wrap it so
 * that bytes read past the handshake reach the tunnel first. A SOCKS5 UDP ASSOCIATE instead keeps
 * the TCP connection open until a read fails. The datagram functions at the end stand apart from
 * the connections: they strip and add the UDP header, using the same address and port encoding as
 * the handshake.
 */
#include "engine/listener/socks/socks.h"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::socks {
namespace {

using inbound::writeAll;

Error ioError(const error_code& ec) { return Error(ec.message()); }

// The handshake's bytes, read in as few reads as the client's writes allow. Whatever
// the client sent past the handshake stays here for the tunnel (`rest`).
class Reader {
 public:
  // `first` becomes the start of the unread bytes, so the handshakes parse from the version byte
  // whether it was read earlier or is still to come.
  Reader(Conn& conn, std::string_view first) : conn_(conn) {
    const std::size_t n = std::min(first.size(), buffer_.size());
    // An empty view may carry a null pointer, which memcpy must not get even for no bytes.
    if (n > 0) std::memcpy(buffer_.data(), first.data(), n);
    end_ = n;
  }

  // At least `n` unread bytes, or the read error (end of stream included).
  asio::awaitable<error_code> need(std::size_t n) {
    while (end_ - begin_ < n) {
      // Unread bytes move to the front only when the wanted ones would not fit behind `begin_`: at
      // 1000, asking for 30 ends at 1030 of 1024. Pointers from data() do not survive this. `n`
      // must not exceed the buffer; the largest request here is 257.
      if (begin_ + n > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto [ec, got] =
          co_await conn_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_), kTuple);
      end_ += got;
      // An error counts only while bytes are still short; what arrived before it is enough to go
      // on with.
      if (ec && end_ - begin_ < n) co_return ec;
    }
    co_return error_code{};
  }
  const std::uint8_t* data() const { return buffer_.data() + begin_; }
  void consume(std::size_t n) { begin_ += n; }
  std::uint8_t take() { return buffer_[begin_++]; }
  std::string takeString(std::size_t n) {
    std::string out(reinterpret_cast<const char*>(data()), n);
    begin_ += n;
    return out;
  }
  // Copies without consuming, so it belongs at the very end of a handshake, when everything unread
  // is the tunnel's.
  std::string rest() const { return std::string(reinterpret_cast<const char*>(data()), end_ - begin_); }

  // Bytes up to a zero byte (not kept); more than `limit` fails.
  asio::awaitable<Result<std::string>> untilNull(std::size_t limit) {
    std::size_t scanned = 0;
    for (;;) {
      const auto* start = data();
      // `scanned` counts from `begin_`, so it stays right when need() moves the bytes, while
      // `start` has to be fetched again each round. Only the newly read part is searched.
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(start + scanned, 0, end_ - begin_ - scanned));
      if (zero != nullptr) {
        const auto length = static_cast<std::size_t>(zero - start);
        // The check is needed here too, because one large read can bring in an overlong string
        // together with its zero byte.
        if (length > limit) co_return fail("readUntilNull: data too long");
        std::string out = takeString(length);
        consume(1);
        co_return out;
      }
      scanned = end_ - begin_;
      // With a limit of 256, 256 bytes without a zero still ask for one more, which may be the
      // terminator; 257 without one fail.
      if (scanned > limit) co_return fail("readUntilNull: data too long");
      if (auto ec = co_await need(scanned + 1)) co_return std::unexpected(ioError(ec));
    }
  }

 private:
  Conn& conn_;
  // The longest exchange: a 4a request with a 256-byte user id and a 256-byte name.
  std::array<std::uint8_t, 1024> buffer_;
  // Unread bytes are [begin_, end_). The consuming methods do not check the bounds, so need() must
  // have succeeded for that many bytes first.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// High byte first: 01 BB gives 256 + 187 = 443.
std::uint16_t bigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// ATYP, the address and the port.
asio::awaitable<Result<inbound::Target>> readAddress(Reader& in) {
  if (auto ec = co_await in.need(1)) co_return std::unexpected(ioError(ec));
  const std::uint8_t type = in.take();
  inbound::Target target;
  switch (type) {
    case 1: {
      // Four address bytes and two of port are awaited together, so the reads below need no
      // further checks.
      if (auto ec = co_await in.need(6)) co_return std::unexpected(ioError(ec));
      const auto* p = in.data();
      target.ip = asio::ip::address_v4({p[0], p[1], p[2], p[3]});
      target.port = bigEndian16(p + 4);
      in.consume(6);
      break;
    }
    case 3: {
      if (auto ec = co_await in.need(1)) co_return std::unexpected(ioError(ec));
      const std::uint8_t length = in.take();
      // A name of no bytes names nothing to connect to.
      if (length == 0) co_return fail("SOCKS5 request with an empty domain name");
      // One wait covers the name and the port after it; the longest is 255 + 2 = 257 bytes.
      if (auto ec = co_await in.need(length + 2u)) co_return std::unexpected(ioError(ec));
      target.host = in.takeString(length);
      target.port = bigEndian16(in.data());
      in.consume(2);
      break;
    }
    case 4: {
      if (auto ec = co_await in.need(18)) co_return std::unexpected(ioError(ec));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in.data(), 16);
      target.ip = asio::ip::address_v6(bytes);
      target.port = bigEndian16(in.data() + 16);
      in.consume(18);
      break;
    }
    default: co_return std::unexpected(socksError(8));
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
  // A name wins over an address. Its length goes into a single byte, so callers must pass at most
  // 255 bytes.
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
  // An endpoint with neither address nor port has nothing to report to the client, and fails as an
  // unsupported address.
  if (ip.is_unspecified() && endpoint.port() == 0) return std::unexpected(socksError(8));
  std::vector<std::uint8_t> out;
  appendAddress(out, inbound::Target{{}, ip, endpoint.port()});
  return out;
}

asio::awaitable<Result<Socks5Request>> ServerHandshake5(Conn& conn, const asio::ip::tcp::endpoint& local,
                                                        const inbound::Authenticator* authenticator,
                                                        std::string_view first) {
  Reader in(conn, first);
  if (auto ec = co_await in.need(2)) co_return std::unexpected(ioError(ec));
  in.consume(1);  // the version byte chose this handler already
  const std::size_t methodCount = in.take();
  if (auto ec = co_await in.need(methodCount)) co_return std::unexpected(ioError(ec));
  // Read before the methods are consumed; the count check comes first, so an empty list is never
  // indexed.
  const bool onlyUserPass = methodCount == 1 && in.data()[0] == 2;
  in.consume(methodCount);

  static const inbound::AcceptAllAuthenticator kAcceptAll;
  // Without configured users the answer would be method 0, which a client offering only method 2
  // did not list. It goes through the username exchange against kAcceptAll instead.
  if (authenticator == nullptr && onlyUserPass) authenticator = &kAcceptAll;

  Socks5Request request;
  if (authenticator != nullptr) {
    const std::uint8_t choose[2] = {5, 2};
    if (auto ec = co_await writeAll(conn, choose, 2)) co_return std::unexpected(ioError(ec));
    static const std::uint8_t kFailure[2] = {1, 1};
    // The sub-negotiation's version and the name length. Empty names and empty passwords are
    // refused without asking the authenticator.
    if (auto ec = co_await in.need(2)) co_return std::unexpected(ioError(ec));
    in.consume(1);
    const std::size_t userLength = in.take();
    if (userLength == 0) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    // The extra byte is the password length, which follows the name directly.
    if (auto ec = co_await in.need(userLength + 1)) co_return std::unexpected(ioError(ec));
    std::string user = in.takeString(userLength);
    const std::size_t passLength = in.take();
    if (passLength == 0) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    if (auto ec = co_await in.need(passLength)) co_return std::unexpected(ioError(ec));
    const std::string pass = in.takeString(passLength);
    if (!authenticator->Verify(user, pass)) {
      co_await writeAll(conn, kFailure, 2);
      co_return fail("auth failed");
    }
    static const std::uint8_t kSuccess[2] = {1, 0};
    if (auto ec = co_await writeAll(conn, kSuccess, 2)) co_return std::unexpected(ioError(ec));
    // Moved only now, since Verify needed the name; without authentication it stays empty.
    request.user = std::move(user);
  } else {
    const std::uint8_t noAuth[2] = {5, 0};
    if (auto ec = co_await writeAll(conn, noAuth, 2)) co_return std::unexpected(ioError(ec));
  }

  if (auto ec = co_await in.need(3)) co_return std::unexpected(ioError(ec));
  const std::uint8_t command = in.data()[1];
  in.consume(3);
  // The address is read before the command is judged, so a request wrong in both reports code 8,
  // not 7.
  auto target = co_await readAddress(in);
  if (!target) co_return std::unexpected(target.error());
  request.target = std::move(*target);

  if (command != 1 && command != 3) co_return std::unexpected(socksError(7));
  request.command = static_cast<Command>(command);
  auto bound = encodeEndpoint(local);
  if (!bound) co_return std::unexpected(bound.error());
  // Room for the longest answer: 3 bytes, then type 1 + IPv6 16 + port 2 = 19. encodeEndpoint
  // never sets a name, so the longer name form cannot occur; an IPv4 answer takes 10 bytes in all.
  std::array<std::uint8_t, 3 + 19> answer{5, 0, 0};
  std::memcpy(answer.data() + 3, bound->data(), bound->size());
  if (auto ec = co_await writeAll(conn, answer.data(), 3 + bound->size())) co_return std::unexpected(ioError(ec));
  // The Reader takes whatever a read delivers, so it may already hold the client's first payload
  // bytes. They would be lost with it.
  request.early = in.rest();
  co_return request;
}

asio::awaitable<Result<Socks4Request>> ServerHandshake4(Conn& conn, const inbound::Authenticator* authenticator,
                                                        std::string_view first) {
  Reader in(conn, first);
  if (auto ec = co_await in.need(8)) co_return std::unexpected(ioError(ec));
  // Copied out because the port and address are echoed in the answer, after later reads may have
  // moved the buffer.
  std::uint8_t head[8];
  std::memcpy(head, in.data(), 8);
  in.consume(8);
  if (head[0] != 4) co_return fail("version code mismatched");
  if (head[1] != 1) co_return fail("command not supported");
  const std::uint16_t port = bigEndian16(head + 2);
  const asio::ip::address_v4 ip({head[4], head[5], head[6], head[7]});

  auto user = co_await in.untilNull(256);
  if (!user) co_return std::unexpected(user.error());

  Socks4Request request;
  request.user = std::move(*user);
  request.target.port = port;
  // SOCKS4a: 0.0.0.x with x != 0 means "the host name follows".
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await in.untilNull(256);
    if (!host) co_return std::unexpected(host.error());
    request.target.host = std::move(*host);
  } else {
    request.target.ip = ip;
  }

  // SOCKS4 carries no password, so the user id is verified with an empty one.
  const bool granted = authenticator == nullptr || authenticator->Verify(request.user, "");
  const std::uint8_t answer[8] = {
      0, static_cast<std::uint8_t>(granted ? 90 : 93), head[2], head[3], head[4], head[5], head[6], head[7]};
  if (auto ec = co_await writeAll(conn, answer, 8)) co_return std::unexpected(ioError(ec));
  // Returned after the answer is written, so the client sees code 93 before the caller closes the
  // connection.
  if (!granted) co_return fail("request rejected because the client program and identd report different user-ids");
  request.early = in.rest();
  co_return request;
}

namespace {

// The accept loop's view of the client, or the socket's own when a caller has none.
inbound::ClientStart startOf(dialer::TcpConn& conn, inbound::ClientStart start) {
  // Port 0 marks an endpoint the caller did not fill in; source and local are decided separately.
  if (start.source.port() == 0) start.source = conn.remoteEndpoint();
  if (start.local.port() == 0) start.local = conn.localEndpoint();
  return start;
}

}  // namespace

asio::awaitable<void> HandleSocks5(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions,
                                   inbound::ClientStart start) {
  start = startOf(*conn, std::move(start));
  // Held in a local because the handshake gets only a raw pointer, which must stay valid across
  // its suspensions.
  const auto authenticator = store.Get();
  auto request = co_await ServerHandshake5(*conn, start.local, authenticator.get(), start.first);
  if (!request) {
    if (log::enabled(log::Level::Debug)) {
      log::debug("SOCKS5 handshake failed",
                 {{"source", start.source.address().to_string()}, {"error", request.error()}});
    }
    conn->close();
    co_return;
  }
  // This frame lives as long as the connection: nothing of the handshake stays in it.
  start.handshakeDone();
  // Any other command here is Connect, since the handshake refuses Bind.
  if (request->command == Command::UdpAssociate) {
    co_await holdUntilClosed(*conn);
    conn->close();
    co_return;
  }
  // `conn` is empty from here on: the wrapper owns it and replays the early bytes before reading
  // the socket.
  auto client = inbound::withPrefix(std::move(conn), request->early);
  co_await inbound::serveTunnel(tunnel, std::move(client), Type::Socks5, request->target, start.source, start.local,
                                additions, std::move(request->user));
}

asio::awaitable<void> HandleSocks4(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions,
                                   inbound::ClientStart start) {
  start = startOf(*conn, std::move(start));
  const auto authenticator = store.Get();
  // SOCKS4 takes no local endpoint, because its answer repeats the requested address instead of
  // the bound one.
  auto request = co_await ServerHandshake4(*conn, authenticator.get(), start.first);
  if (!request) {
    if (log::enabled(log::Level::Debug)) {
      log::debug("SOCKS4 handshake failed",
                 {{"source", start.source.address().to_string()}, {"error", request.error()}});
    }
    conn->close();
    co_return;
  }
  start.handshakeDone();
  auto client = inbound::withPrefix(std::move(conn), request->early);
  co_await inbound::serveTunnel(tunnel, std::move(client), Type::Socks4, request->target, start.source, start.local,
                                additions, std::move(request->user));
}

Result<UdpDatagram> DecodeUDPPacket(std::span<const std::uint8_t> packet) {
  // Five bytes make the type and the first address byte, which is the length of a name, readable
  // below.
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
      // For an 11-byte name the header is 4 + 1 + 11 + 2 = 18 bytes, so shorter packets fail.
      // Exactly 18 is accepted, with an empty payload.
      if (length == 0 || packet.size() < offset + 1 + length + 2) return fail("failed to read UDP header");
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
    default: return fail("failed to read UDP header");
  }
  // Each case leaves `offset` at the port and has checked that both its bytes are there.
  out.target.port = bigEndian16(packet.data() + offset);
  offset += 2;
  // A view into `packet`, not a copy: the caller must keep the packet alive as long as the result.
  out.payload = packet.subspan(offset);
  return out;
}

std::vector<std::uint8_t> EncodeUDPPacket(const PacketAddr& from, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {0, 0, 0};
  inbound::Target target;
  // The name is used only when no real address is known; otherwise the address goes out even if a
  // name is present.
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
