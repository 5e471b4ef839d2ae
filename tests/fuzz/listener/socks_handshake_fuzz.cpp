// The SOCKS4/4a and SOCKS5 server handshakes on any byte stream. The first byte picks the
// version and whether users are configured, the next few how the stream is cut into reads.
// A handshake must end (success or error) without touching memory it does not own, never
// read past the input, and a success must
// carry a target name of at most 255 bytes and have sent its answer.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/listener/socks/socks.h"
#include "tests/fuzz/listener/memory_conn.h"

namespace {

using namespace velmora::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// A C++ function rather than the extern "C" entry itself: GCC gives the lambdas of an extern "C"
// function colliding symbol names.
static int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t pieceCount = std::min<std::size_t>(data[1] % 8, size - 2);
  std::span<const std::uint8_t> pieces(data + 2, pieceCount);
  std::span<const std::uint8_t> input(data + 2 + pieceCount, size - 2 - pieceCount);

  static const inbound::MemoryAuthenticator users({{"user", "pass"}, {"", ""}});
  const inbound::Authenticator* authenticator = (mode & 2) ? &users : nullptr;

  boost::asio::io_context io;
  velmora::fuzz::MemoryConn conn(io, input, pieces);
  std::optional<bool> succeeded;
  const asio::ip::tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 7890);
  if (mode & 1) {
    boost::asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await socks::ServerHandshake5(conn, local, authenticator);
          succeeded = r.has_value();
          if (r) check(r->target.host.size() <= 255 && conn.written().size() >= 10);
        },
        boost::asio::detached);
  } else {
    boost::asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await socks::ServerHandshake4(conn, authenticator);
          succeeded = r.has_value();
          if (r) check(r->target.host.size() <= 256 && r->user.size() <= 256);  // user id and 4a name: 256 at most
        },
        boost::asio::detached);
  }
  // Every read completes at once, so the run is bounded by the input length.
  io.run();
  check(succeeded.has_value());
  // A SOCKS5 handshake answers in whole messages, each starting with the version byte
  // (5, or 1 for the user/password sub-negotiation).
  if ((mode & 1) && !conn.written().empty()) check(conn.written()[0] == 5);
  // A SOCKS4 verdict is exactly eight bytes starting with 0.
  if (!(mode & 1) && !conn.written().empty()) check(conn.written().size() == 8 && conn.written()[0] == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOne(data, size); }
