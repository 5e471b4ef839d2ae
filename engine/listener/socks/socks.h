// SOCKS4/4a and SOCKS5 on the server side: the handshakes, the hand-over to the tunnel,
// and the SOCKS5 UDP datagram header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/inbound.h"

namespace velmora::engine::socks {

enum class Command : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

// "SOCKS error: <code>"; 7: command not supported, 8: address type not supported.
Error socksError(int code);

struct Socks5Request {
  Command command = Command::Connect;
  inbound::Target target;
  std::string user;
  std::string early;  // bytes the client sent after its request without waiting for the answer
};

// Runs the SOCKS5 server handshake on `conn` up to and including the success answer.
// `authenticator` may be null (no users configured). `first`: bytes already read from
// the client, starting with the version byte.
asio::awaitable<Result<Socks5Request>> ServerHandshake5(Conn& conn, const asio::ip::tcp::endpoint& local,
                                                        const inbound::Authenticator* authenticator,
                                                        std::string_view first = {});

struct Socks4Request {
  inbound::Target target;
  std::string user;
  std::string early;
};

// The SOCKS4/4a handshake including the verdict answer; an error after a rejection.
asio::awaitable<Result<Socks4Request>> ServerHandshake4(Conn& conn, const inbound::Authenticator* authenticator,
                                                        std::string_view first = {});

// Whole connections: handshake, then the tunnel (or, for UDP ASSOCIATE, hold the TCP
// connection open until the client closes it). Failures close the connection.
asio::awaitable<void> HandleSocks5(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions,
                                   inbound::ClientStart start = {});
asio::awaitable<void> HandleSocks4(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel,
                                   const inbound::AuthStore& store, inbound::Additions additions,
                                   inbound::ClientStart start = {});

// SOCKS address form: type, address or length-prefixed name, big-endian port.
void appendAddress(std::vector<std::uint8_t>& out, const inbound::Target& target);
Result<std::vector<std::uint8_t>> encodeEndpoint(const asio::ip::tcp::endpoint& endpoint);

struct UdpDatagram {
  inbound::Target target;
  std::span<const std::uint8_t> payload;
};

// The header of a SOCKS5 UDP datagram: RSV(2) FRAG(1) address port, then the payload.
Result<UdpDatagram> DecodeUDPPacket(std::span<const std::uint8_t> packet);
// 00 00 00, `from` in SOCKS form, then the payload.
std::vector<std::uint8_t> EncodeUDPPacket(const PacketAddr& from, std::span<const std::uint8_t> payload);

}  // namespace velmora::engine::socks
