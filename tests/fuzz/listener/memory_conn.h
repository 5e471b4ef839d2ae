// A Conn over bytes in memory for the fuzz targets: reads hand out the input in pieces
// whose sizes the input also chooses, then end of stream; writes are collected.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/constant/conn.h"

namespace velmora::fuzz {

// Plays a connection from two byte spans on one io_context: a read takes its size from the piece
// list and its bytes from the input, and a write appends to a buffer the target inspects later.
// Both spans are borrowed, so their bytes must outlive the object. A result is fixed when the call
// is made but delivered through a post, so no handler runs inside the call that started it.
class MemoryConn final : public engine::Conn {
 public:
  MemoryConn(boost::asio::io_context& io, std::span<const std::uint8_t> input, std::span<const std::uint8_t> pieces)
      : io_(io), input_(input), pieces_(pieces) {}

  executor_type get_executor() override { return io_.get_executor(); }
  void close() override { closed_ = true; }
  void shutdownWrite() override { writeShut_ = true; }

  const std::vector<std::uint8_t>& written() const { return written_; }
  std::size_t consumed() const { return offset_; }
  bool closed() const { return closed_; }

 protected:
  void readSome(engine::asio::mutable_buffer buffer, engine::IoHandler handler) override {
    std::size_t n = 0;
    engine::error_code ec;
    // The order of the tests matters: a closed connection fails even an empty read, and an empty
    // read succeeds with 0 bytes even at the end of the input.
    if (closed_) {
      ec = boost::asio::error::operation_aborted;
    } else if (buffer.size() == 0) {
      n = 0;
    } else if (offset_ == input_.size()) {
      ec = boost::asio::error::eof;
    } else {
      std::size_t piece = buffer.size();
      // A piece byte of 15 gives 1 + 15 % 16 = 16 and 16 gives 1, so a piece is never empty.
      if (next_ < pieces_.size()) piece = 1 + pieces_[next_++] % 16;
      n = std::min({piece, buffer.size(), input_.size() - offset_});
      std::copy_n(input_.data() + offset_, n, static_cast<std::uint8_t*>(buffer.data()));
      offset_ += n;
    }
    boost::asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void writeSome(engine::asio::const_buffer buffer, engine::IoHandler handler) override {
    engine::error_code ec;
    std::size_t n = 0;
    if (closed_ || writeShut_) {
      ec = boost::asio::error::broken_pipe;
    } else {
      const auto* p = static_cast<const std::uint8_t*>(buffer.data());
      written_.insert(written_.end(), p, p + buffer.size());
      n = buffer.size();
    }
    boost::asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

 private:
  boost::asio::io_context& io_;
  std::span<const std::uint8_t> input_;
  std::span<const std::uint8_t> pieces_;
  std::size_t offset_ = 0;
  std::size_t next_ = 0;
  std::vector<std::uint8_t> written_;
  bool closed_ = false;
  bool writeShut_ = false;
};

}  // namespace velmora::fuzz
