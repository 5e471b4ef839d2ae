// The engine's stream and packet connections. Every outbound returns a Conn: a plain TCP
// socket, a TLS or REALITY stream, a VLESS or Hysteria 2 stream. Conn models Asio's
// AsyncReadStream/AsyncWriteStream, so asio::async_read/async_write, ssl::stream<Conn&>
// and Beast's HTTP algorithms run over any of them; implementations supply the two
// type-erased operations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::engine {

namespace asio = boost::asio;
using boost::system::error_code;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// The names of the adapters a connection passed through, innermost first, and the
// providers those adapters came from.
class Chained {
 public:
  const std::vector<std::string>& Chains() const { return chains_; }
  void AppendToChains(std::string name) { chains_.push_back(std::move(name)); }
  const std::vector<std::string>& ProviderChains() const { return providerChains_; }
  void AppendToProviderChains(std::string name) { providerChains_.push_back(std::move(name)); }

 private:
  std::vector<std::string> chains_;
  std::vector<std::string> providerChains_;
};

class Conn : public Chained {
 public:
  using executor_type = asio::any_io_executor;
  // Layering as Asio's stream wrappers expect it (ssl::stream<Conn&> and the like).
  using lowest_layer_type = Conn;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  virtual ~Conn() = default;
  virtual executor_type get_executor() = 0;

  // Cancels pending operations and releases the transport. Idempotent.
  virtual void close() = 0;
  // Half-close: no more writes; the peer sees end of stream. Default: nothing.
  virtual void shutdownWrite() {}
  // The underlying plain TCP socket when the stream carries the payload unchanged over
  // it (DIRECT), so the relay may use zero-copy paths. nullptr otherwise.
  virtual asio::ip::tcp::socket* plainSocket() { return nullptr; }
  // True when the outbound's handshake travels with the first bytes written (a protocol
  // header sent together with the payload): the tunnel then writes the bytes the client has
  // already sent at once, so that a failing handshake shows while the dial can be retried.
  virtual bool NeedHandshake() const { return false; }

  // Connections that keep what they received in memory of their own (a stream carried in a
  // QUIC connection) may send it straight on to a plain TCP socket, sparing the relay a
  // copy into its buffer and out again. Where sendsReceived() is true:
  // - async_wait_received completes once received bytes wait (at once when some do), or
  //   with the end of the stream (asio::error::eof) or its failure;
  // - sendReceived sends waiting bytes to `to` without blocking and returns how many went;
  //   `writeError` tells why none went when the socket took none (would_block: it is full).
  virtual bool sendsReceived() const { return false; }
  virtual std::size_t sendReceived(asio::ip::tcp::socket& to, error_code& writeError) {
    (void)to;
    writeError = asio::error::operation_not_supported;
    return 0;
  }
  template <class Token>
  auto async_wait_received(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) { waitReceived(IoHandler(std::move(handler))); }, token);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, IoHandler(std::move(handler))); }, token,
        firstBuffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { writeSome(b, IoHandler(std::move(handler))); }, token,
        firstConstBuffer(buffers));
  }

 protected:
  // Complete with at least one byte, or an error (asio::error::eof at end of stream).
  // A zero-size buffer completes at once with 0. Per-operation cancellation, when the
  // handler carries a cancellation slot, should be honoured.
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;
  virtual void waitReceived(IoHandler handler) {
    asio::post(get_executor(), [h = std::move(handler)]() mutable {
      const auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_not_supported, 0); });
    });
  }

 private:
  template <class Seq>
  static asio::mutable_buffer firstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
  template <class Seq>
  static asio::const_buffer firstConstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// A datagram's far end: an address, or a host name still to be resolved, and a port.
struct PacketAddr {
  asio::ip::address ip;  // unspecified (default) while only `host` is known
  std::string host;
  std::uint16_t port = 0;
};

struct ReadPacketResult {
  error_code ec;
  std::size_t size = 0;
  PacketAddr from;
};

struct Metadata;

class PacketConn : public Chained {
 public:
  virtual ~PacketConn() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual void close() = 0;

  // One datagram into `buffer` (truncated when larger), with its sender.
  virtual asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) = 0;
  // Fills DstIP of `metadata` for a named destination when the outbound needs an
  // address; outbounds that carry names leave it as it is.
  virtual asio::awaitable<error_code> ResolveUDP(Metadata& metadata) = 0;
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace velmora::engine
