// Helpers for writing a Conn as coroutines: the layered streams (TLS, VLESS, Vision,
// WebSocket) have multi-step reads and writes that read best in sequence.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/asio.h"
#include "engine/constant/conn.h"

namespace velmora::engine::tls {

using engine::kTuple;

struct IoResult {
  error_code ec;
  std::size_t n = 0;
};

// A Conn whose reads and writes are coroutines. Each operation runs as its own
// coroutine on the connection's executor; the usual stream rule holds: at most one read
// and one write outstanding at a time.
class CoroConn : public Conn {
 protected:
  virtual asio::awaitable<IoResult> doRead(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> doWrite(asio::const_buffer buffer) = 0;
  // Once a layer has nothing left to add in a direction (its header is out, its padding
  // is over), operations go straight to the stream below without a coroutine each.
  virtual Conn* readPassThrough() { return nullptr; }
  virtual Conn* writePassThrough() { return nullptr; }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) final {
    if (buffer.size() == 0) return complete(std::move(handler), {});
    if (Conn* below = readPassThrough()) return below->async_read_some(buffer, std::move(handler));
    spawn(doRead(buffer), std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) final {
    if (buffer.size() == 0) return complete(std::move(handler), {});
    if (Conn* below = writePassThrough()) return below->async_write_some(buffer, std::move(handler));
    spawn(doWrite(buffer), std::move(handler));
  }

  // Runs one operation; a cancellation requested through the caller's handler reaches
  // the operation's own waits.
  void spawn(asio::awaitable<IoResult> op, IoHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(
        get_executor(), std::move(op),
        asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
          if (e) r = {asio::error::fault, 0};
          std::move(h)(r.ec, r.n);
        }));
  }

 private:
  void complete(IoHandler handler, IoResult r) {
    asio::post(get_executor(), [h = std::move(handler), r]() mutable { std::move(h)(r.ec, r.n); });
  }
};

// A one-shot, thread-safe event: wait() completes once set() has been called, at once
// when it already was. Built on a concurrent channel, whose close wakes every waiter.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor ex) : ch_(ex, 0) {}
  void set() { ch_.close(); }
  asio::awaitable<void> wait() { (void)co_await ch_.async_receive(kTuple); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

}  // namespace velmora::engine::tls
