/*
 * Drives the handshake state machine over a transport: it sends the hello, feeds in one record at
 * a time, writes whatever comes back, and then wraps the transport with the application keys. The
 * reader moves into the new connection too, so bytes it already holds are not lost.
 */
#include "engine/transport/tls/tls13_client.h"

#include <boost/asio/write.hpp>

#include "engine/transport/tls/coro_conn.h"
#include "engine/transport/tls/tls13_handshaker.h"
#include "engine/transport/tls/tls13_records.h"

namespace velmora::engine::tls {

asio::awaitable<Result<std::unique_ptr<RecordConn>>> tls13Handshake(ConnPtr inner, const Tls13Options& options) {
  Handshaker hs(options);
  auto hello = hs.start();
  if (!hello) co_return std::unexpected(hello.error());
  auto [wec, wn] = co_await asio::async_write(*inner, asio::buffer(*hello), kTuple);
  if (wec) co_return failf("tls: send ClientHello: {}", wec.message());
  RecordReader reader;
  Bytes lastFlight;
  while (!hs.done()) {
    auto [ec, rec] = co_await reader.next(*inner);
    if (ec == asio::error::eof) co_return fail("tls: server closed the connection during the handshake");
    if (ec) co_return failf("tls: handshake: {}", ec.message());
    // Read before the call, because the record is moved away in the same argument list.
    std::uint8_t type = rec[0];
    auto out = hs.onRecord(type, std::move(rec));
    if (!out) co_return std::unexpected(out.error());
    // The client's last flight is not written here but passed on to makeTls13Conn with the keys.
    if (hs.done()) {
      lastFlight = std::move(*out);
    } else if (!out->empty()) {
      auto [ec2, n2] = co_await asio::async_write(*inner, asio::buffer(*out), kTuple);
      if (ec2) co_return failf("tls: handshake: {}", ec2.message());
    }
  }
  TrafficKeys keys{hs.takeReadCipher(), hs.takeWriteCipher(), hs.suite(), hs.serverAppSecret(), hs.clientAppSecret()};
  co_return makeTls13Conn(std::move(inner), std::move(reader), std::move(keys), hs.alpn(), std::move(lastFlight));
}

}  // namespace velmora::engine::tls
