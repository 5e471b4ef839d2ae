// The Conn of one stream and the PacketConn of one UDP session, used from any thread.
#include "engine/common/asio.h"
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {
namespace {

class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  ~StreamConn() override { close(); }

  executor_type get_executor() override { return session_->executor(); }

  void close() override {
    if (closed_.exchange(true)) return;
    atHome([session = session_, stream = stream_] { session->closeStream(*stream); });
  }

  void shutdownWrite() override {
    atHome([session = session_, stream = stream_] { session->shutdownWrite(*stream); });
  }

  // Received chunks leave the stream's queue whole (a pointer swap, under the lock the
  // connection's thread takes to add to them) and go to the socket from where they lie.
  bool sendsReceived() const override { return true; }

  std::size_t sendReceived(asio::ip::tcp::socket& to, error_code& writeError) override {
    writeError = {};
    if (closed_) {
      writeError = asio::error::bad_descriptor;
      return 0;
    }
    std::size_t sent = 0;
    while (!outgoing_.empty() || takeReceived()) {
      std::array<asio::const_buffer, 16> pieces;
      std::size_t count = 0, offered = 0;
      for (std::size_t i = 0; i < outgoing_.size() && count < pieces.size(); ++i) {
        const std::size_t skip = i == 0 ? outgoingOffset_ : 0;
        pieces[count++] = asio::buffer(outgoing_[i].data() + skip, outgoing_[i].size() - skip);
        offered += outgoing_[i].size() - skip;
      }
      error_code ec;
      const std::size_t n = to.send(std::span<const asio::const_buffer>(pieces.data(), count), 0, ec);
      if (ec) {
        if (sent == 0) writeError = ec;
        break;
      }
      sent += n;
      consumeOutgoing(n);
      if (n < offered) break;  // the socket is full
    }
    return sent;
  }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    // A reader on the connection's own thread goes straight in.
    if (session_->here()) return session_->readSome(stream_, buffer, std::move(handler), true);
    // Elsewhere, data already queued is taken right here; the connection hears of the
    // credit later.
    std::size_t got = 0;
    bool flushNow = false;
    if (buffer.size() > 0) {
      std::lock_guard lock(stream_->rxMutex);
      if (stream_->offStrandReads && !stream_->readPending && stream_->rxBytes > 0) {
        got = takeQueued(*stream_, static_cast<std::uint8_t*>(buffer.data()), buffer.size());
        stream_->creditOwed += got;
        flushNow = stream_->creditOwed >= stream_->creditThreshold;
      }
    }
    if (got > 0) {
      session_->noteCredit(flushNow);
      return completeIo(std::move(handler), session_->executor(), {}, got);
    }
    session_->runAtHome([session = session_, stream = stream_, buffer, h = std::move(handler)]() mutable {
      session->readSome(stream, buffer, std::move(h), false);
    });
  }
  void waitReceived(IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    bool waiting = !outgoing_.empty();
    if (!waiting) {
      std::lock_guard lock(stream_->rxMutex);
      waiting = !stream_->readPending && stream_->rxBytes > 0;
    }
    if (waiting) return completeIo(std::move(handler), session_->executor(), {}, 0);
    atHome([session = session_, stream = stream_, here = session_->here(), h = std::move(handler)]() mutable {
      session->readSome(stream, {}, std::move(h), here, true);
    });
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    if (closed_) return completeIo(std::move(handler), session_->executor(), asio::error::bad_descriptor, 0);
    if (session_->here()) return session_->writeSome(stream_, buffer, std::move(handler));
    session_->runAtHome([session = session_, stream = stream_, buffer, h = std::move(handler)]() mutable {
      session->writeSome(stream, buffer, std::move(h));
    });
  }

 private:
  // Right away on the connection's thread, else posted there.
  template <class F>
  void atHome(F f) {
    if (session_->here()) return f();
    session_->runAtHome(std::move(f));
  }

  // Moves the chunks the stream has queued over to outgoing_; false when none wait. The
  // connection hears of the credit as from any read off its thread, or at home once it no
  // longer collects it for this stream (the stream has closed).
  bool takeReceived() {
    std::size_t got = 0;
    bool flushNow = false, collected = false;
    {
      std::lock_guard lock(stream_->rxMutex);
      if (stream_->readPending || stream_->rxBytes == 0) return false;
      outgoing_.swap(stream_->rx);
      outgoingOffset_ = std::exchange(stream_->rxFrontOffset, 0);
      got = std::exchange(stream_->rxBytes, 0);
      collected = stream_->offStrandReads;
      if (collected) {
        stream_->creditOwed += got;
        flushNow = stream_->creditOwed >= stream_->creditThreshold;
      }
    }
    if (collected) {
      session_->noteCredit(flushNow);
    } else {
      session_->runAtHome([session = session_, id = stream_->id, got] { session->creditConnection(id, got); });
    }
    return true;
  }

  // Drops the first `n` bytes of outgoing_; emptied chunks go back to the stream for reuse.
  void consumeOutgoing(std::size_t n) {
    std::size_t done = 0;  // whole chunks sent
    while (n > 0) {
      const std::size_t left = outgoing_[done].size() - outgoingOffset_;
      if (n < left) {
        outgoingOffset_ += n;
        break;
      }
      n -= left;
      outgoingOffset_ = 0;
      ++done;
    }
    if (done == 0) return;
    std::lock_guard lock(stream_->rxMutex);
    for (std::size_t i = 0; i < done; ++i) {
      auto& chunk = outgoing_.front();
      if (chunk.capacity() == kReceiveChunk && stream_->spare.size() < kSpareChunks) {
        chunk.clear();
        stream_->spare.push_back(std::move(chunk));
      }
      outgoing_.pop_front();
    }
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  std::atomic<bool> closed_{false};
  // Taken from the stream's queue, not yet sent on; only the relaying thread touches it.
  std::deque<Chunk> outgoing_;
  std::size_t outgoingOffset_ = 0;
};

class UdpConn final : public PacketConn {
 public:
  UdpConn(std::shared_ptr<Session> session, std::shared_ptr<UdpState> state)
      : session_(std::move(session)), state_(std::move(state)), ex_(session_->executor()) {}
  ~UdpConn() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(ex_, [session = session_, state = state_] { session->closeUdp(*state); });
  }

  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    co_return co_await runOn(ex_, readAtHome(state_, buffer));
  }

  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override {
    co_return co_await runOn(ex_, writeAtHome(session_, state_, payload, to));
  }

  // Hysteria 2 carries host names to the node, which resolves them itself.
  asio::awaitable<error_code> ResolveUDP(Metadata&) override { co_return error_code{}; }

 private:
  static asio::awaitable<error_code> writeAtHome(std::shared_ptr<Session> session, std::shared_ptr<UdpState> state,
                                                 std::span<const std::uint8_t> payload, PacketAddr to) {
    co_return session->sendUdp(*state, payload, to);
  }

  static asio::awaitable<ReadPacketResult> readAtHome(std::shared_ptr<UdpState> state, std::span<std::uint8_t> buffer) {
    for (;;) {
      if (!state->queue.empty()) {
        auto [data, from] = std::move(state->queue.front());
        state->queue.pop_front();
        const std::size_t n = std::min(buffer.size(), data.size());
        std::memcpy(buffer.data(), data.data(), n);
        co_return ReadPacketResult{{}, n, std::move(from)};
      }
      if (state->closed) co_return ReadPacketResult{state->error, 0, {}};
      error_code ec;
      co_await state->event->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return ReadPacketResult{asio::error::operation_aborted, 0, {}};
      if (!state->closed) state->event->expires_at(asio::steady_timer::time_point::max());
    }
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<UdpState> state_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

ConnPtr makeStreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream) {
  return ConnPtr(new StreamConn(std::move(session), std::move(stream)));
}

PacketConnPtr makeUdpConn(std::shared_ptr<Session> session, std::shared_ptr<UdpState> udp) {
  return PacketConnPtr(new UdpConn(std::move(session), std::move(udp)));
}

}  // namespace velmora::engine::hysteria2::detail
