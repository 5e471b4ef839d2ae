#include "engine/tunnel/relay.h"

#include <array>
#include <optional>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/asio.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmora::engine::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
// A direction starts with a small buffer, so an idle tunnel holds little, and doubles it
// each time a read fills it, so a bulk stream moves in large pieces (one write and one
// wake-up of the reader per piece).
constexpr std::size_t kFirstBufferSize = 16 * 1024;
constexpr std::size_t kMaxBufferSize = 256 * 1024;

// After a failed read: a reset (not an orderly end) takes both directions down at once.
// True when it did.
bool resetTakesBothDown(const error_code& rec, Conn& from, Conn& to) {
  if (rec == asio::error::eof) return false;
  from.close();
  to.close();
  return true;
}

// One direction; the far side is half-closed at the end so the other direction can
// still finish. `count` sees every byte written to `to`.
template <class Count>
asio::awaitable<void> copyDirection(Conn& from, Conn& to, Count count) {
  std::size_t size = kFirstBufferSize;
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), size), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), kTuple);
      count(written);
      if (wec) break;
      if (n == size && size < kMaxBufferSize) {
        size *= 2;
        buffer = std::make_unique_for_overwrite<char[]>(size);
      }
    }
    if (rec) {
      if (resetTakesBothDown(rec, from, to)) co_return;
      break;
    }
  }
  to.shutdownWrite();
}

// One direction from a connection that sends what it received straight to the plain
// socket `to` (of the connection `toConn`); the ends and failures as in copyDirection.
template <class Count>
asio::awaitable<void> sendReceivedDirection(Conn& from, Conn& toConn, asio::ip::tcp::socket& to, Count count) {
  for (;;) {
    auto [rec, ignored] = co_await from.async_wait_received(kTuple);
    if (rec) {
      if (resetTakesBothDown(rec, from, toConn)) co_return;
      break;
    }
    error_code wec;
    for (;;) {
      const std::size_t n = from.sendReceived(to, wec);
      count(n);
      if (wec != asio::error::would_block) break;
      auto [ec] = co_await to.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
      wec = ec;
      if (ec) break;
    }
    if (wec) break;
  }
  toConn.shutdownWrite();
}

// The socket of `conn` when the relay may send to it without blocking, else nullptr.
asio::ip::tcp::socket* nonBlockingSocket(Conn& conn) {
  auto* socket = conn.plainSocket();
  if (socket == nullptr || !socket->is_open()) return nullptr;
  error_code ec;
  socket->non_blocking(true, ec);
  return ec ? nullptr : socket;
}

#ifdef __linux__
using asio::ip::tcp;

// A kernel pipe for splice(2), as large as the system lets one be, so a busy stream
// moves up to a megabyte per call.
struct Pipe {
  int fds[2] = {-1, -1};
  static constexpr int kSize = 1 << 20;

  static Pipe open() {
    Pipe p;
    if (::pipe2(p.fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.fds[0] = p.fds[1] = -1;
      return p;
    }
    ::fcntl(p.fds[1], F_SETPIPE_SZ, kSize);  // best effort: the default size still works
    return p;
  }
  Pipe() = default;
  Pipe(Pipe&& other) noexcept : fds{other.fds[0], other.fds[1]} { other.fds[0] = other.fds[1] = -1; }
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(fds, other.fds);
    return *this;
  }
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  bool ok() const { return fds[0] >= 0; }
};

// Empty pipes kept per thread for the next busy stream: creating, sizing and closing a
// pipe costs four system calls.
class PipePool {
 public:
  static PipePool& local() {
    thread_local PipePool pool;
    return pool;
  }
  Pipe take() {
    if (free_.empty()) return Pipe::open();
    Pipe p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  // Only a drained pipe may come back.
  void give(Pipe pipe) {
    if (pipe.ok() && free_.size() < kKept) free_.push_back(std::move(pipe));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::vector<Pipe> free_;
};

// What the two directions of one relay share; both run on the connection's strand.
struct Pair {
  tcp::socket& client;
  tcp::socket& remote;
  bool oneDirectionEnded = false;

  void closeBoth() {
    error_code ignored;
    client.close(ignored);
    remote.close(ignored);
  }
  // The first direction to end half-closes its far side; after the second, both sockets
  // are closed at once anyway.
  void ended(tcp::socket& to) {
    if (!std::exchange(oneDirectionEnded, true)) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
};

// Writes all of `data` to `to`: straight away when the socket takes it, else through the
// reactor. `data` must stay valid until this returns.
asio::awaitable<bool> sendAll(tcp::socket& to, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(to.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return false;
    auto [ec, written] = co_await asio::async_write(to, asio::buffer(data, size), kTuple);
    co_return !ec;
  }
  co_return true;
}

// Socket → pipe → socket inside the kernel. Returns false on a failure (both sockets are
// closed then).
template <class Count>
asio::awaitable<bool> spliceLoop(tcp::socket& from, tcp::socket& to, Count& count) {
  Pipe pipe = PipePool::local().take();
  if (!pipe.ok()) co_return false;
  constexpr std::size_t kChunk = Pipe::kSize;
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.fds[1], nullptr, kChunk, flags);
    if (in == 0) break;  // end of stream
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return false;
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(in);
    while (pending > 0) {
      const ssize_t out = ::splice(pipe.fds[0], nullptr, to.native_handle(), nullptr, pending, flags);
      if (out > 0) {
        pending -= static_cast<std::size_t>(out);
        count(static_cast<std::size_t>(out));
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) co_return false;
        continue;
      }
      co_return false;  // the pipe still holds bytes: it goes with this scope
    }
  }
  PipePool::local().give(std::move(pipe));
  co_return true;
}

// One direction between two plain sockets. Small exchanges (requests, short answers)
// are read into a small buffer in this frame and sent at once; a stream that keeps the
// buffer full moves on to splice.
template <class Count>
asio::awaitable<void> socketDirection(tcp::socket& from, tcp::socket& to, Count count, Pair& pair) {
  constexpr std::size_t kSmall = 1024;
  constexpr std::size_t kBusy = 8 * 1024;
  std::array<char, kSmall> small;
  std::size_t moved = 0;
  // After each piece sent on, the next read is tried at once: an end of stream that came
  // with the last piece (a server's answer and its close) goes on to the far side right
  // behind it, while that side is still awake, instead of after a trip through the
  // reactor.
  bool readyNow = false;
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (readyNow) {
      const ssize_t got = ::recv(from.native_handle(), small.data(), small.size(), MSG_DONTWAIT);
      if (got > 0) {
        n = static_cast<std::size_t>(got);
      } else if (got == 0) {
        ec = asio::error::eof;
      } else if (errno != EAGAIN && errno != EINTR) {
        ec = error_code(errno, asio::error::get_system_category());
      }
    }
    if (n == 0 && !ec) {
      auto [rec, rn] = co_await from.async_receive(asio::buffer(small), kTuple);
      ec = rec;
      n = rn;
    }
    readyNow = false;
    if (n > 0) {
      if (!co_await sendAll(to, small.data(), n)) break;
      count(n);
      moved += n;
      if (n == kSmall && moved >= kBusy) {
        if (co_await spliceLoop(from, to, count)) {
          pair.ended(to);
          co_return;
        }
        break;
      }
      readyNow = !ec;
    }
    if (ec) {
      if (ec != asio::error::eof) break;
      pair.ended(to);
      co_return;
    }
  }
  // A reset, a failed write or a close from outside takes both directions down.
  pair.closeBoth();
}

// Makes sure the descriptor itself is non-blocking (splice and send go past Asio).
bool nativeNonBlocking(tcp::socket& socket) {
  if (socket.native_non_blocking()) return true;
  error_code ec;
  socket.native_non_blocking(true, ec);
  return !ec;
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
  if (clientSocket != nullptr && remoteSocket != nullptr && clientSocket->is_open() && remoteSocket->is_open() &&
      nativeNonBlocking(*clientSocket) && nativeNonBlocking(*remoteSocket)) {
    // The download direction on a task of its own, the upload one on this task; both on
    // the connection's executor, so their shared state needs no lock.
    Pair pair{*clientSocket, *remoteSocket};
    const auto executor = co_await asio::this_coro::executor;
    // Joined without a timer: a timer would reach the reactor's timer queue (and the
    // system's timer) on every connection.
    struct Join {
      bool done = false;
      std::optional<asio::any_completion_handler<void()>> waiter;
    } join;
    asio::co_spawn(executor, socketDirection(*remoteSocket, *clientSocket, download, pair),
                   [&join, executor](const std::exception_ptr&) {
                     join.done = true;
                     if (join.waiter) {
                       auto waiter = std::move(*join.waiter);
                       join.waiter.reset();
                       asio::post(executor, std::move(waiter));
                     }
                   });
    co_await socketDirection(*clientSocket, *remoteSocket, upload, pair);
    if (!join.done) {
      auto wait = [&join](auto handler) { join.waiter.emplace(std::move(handler)); };
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(wait, asio::use_awaitable);
    }
    co_return;
  }
#endif
  // The tracker counts what passes through it; the client side needs no counting.
  Conn& upstream = remote.Upstream();
  if (upstream.sendsReceived()) {
    if (auto* socket = nonBlockingSocket(client)) {
      co_await (copyDirection(client, upstream, upload) && sendReceivedDirection(upstream, client, *socket, download));
      co_return;
    }
  }
  co_await (copyDirection(client, upstream, upload) && copyDirection(upstream, client, download));
}

}  // namespace velmora::engine::tunnel
