#include "engine/tunnel/relay.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::engine::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBufferSize = 64 * 1024;

// One direction; the far side is half-closed at the end so the other direction can
// still finish. `count` sees every byte written to `to`.
template <class Count>
asio::awaitable<void> copyDirection(Conn& from, Conn& to, Count count) {
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      count(written);
      if (wec) break;
    }
    if (rec) {
      // A reset (not an orderly end) takes both directions down at once.
      if (rec != asio::error::eof) {
        from.close();
        to.close();
        co_return;
      }
      break;
    }
  }
  to.shutdownWrite();
}

#ifdef __linux__
// A kernel pipe for splice(2); closed with the direction.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  bool ok() const { return fds[0] >= 0; }
};

// Socket → pipe → socket inside the kernel. Readiness comes from Asio's reactor; the
// splice calls themselves never block.
template <class Count>
asio::awaitable<void> spliceDirection(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Count count) {
  Pipe pipe;
  if (!pipe.ok()) co_return;
  constexpr std::size_t kChunk = 1 << 20;
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.fds[1], nullptr, kChunk, flags);
    if (in == 0) break;  // end of stream
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        error_code ignored;
        from.close(ignored);
        to.close(ignored);
        co_return;
      }
      auto [ec] = co_await from.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      if (ec) break;
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(in);
    bool failed = false;
    while (pending > 0) {
      const ssize_t out = ::splice(pipe.fds[0], nullptr, to.native_handle(), nullptr, pending, flags);
      if (out > 0) {
        pending -= static_cast<std::size_t>(out);
        count(static_cast<std::size_t>(out));
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
        if (ec) {
          failed = true;
          break;
        }
        continue;
      }
      failed = true;
      break;
    }
    if (failed) break;
  }
  error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}
#endif

}  // namespace

asio::awaitable<void> RelayBuffered(Conn& client, Conn& remote) {
  co_await (copyDirection(client, remote, [](std::size_t) {}) && copyDirection(remote, client, [](std::size_t) {}));
}

asio::awaitable<void> Relay(Conn& client, statistic::TcpTracker& remote) {
  auto upload = [&remote](std::size_t n) { remote.countUpload(static_cast<std::int64_t>(n)); };
  auto download = [&remote](std::size_t n) { remote.countDownload(static_cast<std::int64_t>(n)); };
#ifdef __linux__
  auto* clientSocket = client.plainSocket();
  auto* remoteSocket = remote.Upstream().plainSocket();
  if (clientSocket != nullptr && remoteSocket != nullptr) {
    error_code ec1, ec2;
    clientSocket->non_blocking(true, ec1);
    remoteSocket->non_blocking(true, ec2);
    if (!ec1 && !ec2) {
      co_await (spliceDirection(*clientSocket, *remoteSocket, upload) &&
                spliceDirection(*remoteSocket, *clientSocket, download));
      co_return;
    }
  }
#endif
  // The tracker counts what passes through it; the client side needs no counting.
  co_await (copyDirection(client, remote.Upstream(), upload) && copyDirection(remote.Upstream(), client, download));
}

}  // namespace velmora::engine::tunnel
