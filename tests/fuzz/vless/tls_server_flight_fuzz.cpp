// The built-in TLS client reading a server's first flight: record framing, alerts,
// change_cipher_spec, ServerHello and its extensions, then protected records. The input
// is the byte stream from the server; the handshake must end in an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/transport/tls/tls13_client.h"

using namespace velmora::engine;

namespace {

// Serves the fuzz input to reads, in pieces, and swallows writes.
class ReplayConn final : public Conn {
 public:
  ReplayConn(asio::any_io_executor ex, const std::uint8_t* d, std::size_t n) : ex_(ex), data_(d, d + n) {}
  executor_type get_executor() override { return ex_; }
  void close() override {}

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    std::size_t n = std::min({b.size(), data_.size() - pos_, std::size_t{700}});
    if (n > 0) std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    error_code ec = n == 0 && b.size() != 0 ? error_code(asio::error::eof) : error_code{};
    asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    asio::post(ex_, [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code{}, n); });
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

// A C++ function rather than the extern "C" entry itself: GCC gives the lambdas of an extern "C"
// function colliding symbol names.
static int fuzzOne(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  tls::Tls13Options o;
  o.tls.serverName = "fuzz.example";
  o.tls.skipCertVerify = true;
  o.offerX25519MLKEM768 = size > 0 && (data[0] & 1);
  // A fixed session id lets inputs echo it and reach the key exchange.
  o.hooks.sessionId = [](tls::ByteView, tls::ByteView, tls::ByteView) -> velmora::Result<tls::Bytes> {
    return tls::Bytes(32, 0);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await tls::tls13Handshake(std::make_unique<ReplayConn>(io.get_executor(), data, size), o);
        if (r) __builtin_trap();  // no input can complete a handshake without our keys
      },
      asio::detached);
  io.run();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOne(data, size); }
