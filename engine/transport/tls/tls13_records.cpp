/*
 * Cuts the transport's bytes into TLS records and wraps the transport in a stream that seals what
 * is written and opens what is read. A read pulls records until one yields payload, dealing with
 * alerts and handshake messages on the way; a write seals up to four records into one buffer and
 * sends them together. The directions can overlap, so they meet in atomic flags and in the
 * handshake's unsent flight, which a mutex lets one of them take. Either direction can later leave
 * the records for the bare transport.
 */
#include "engine/transport/tls/tls13_records.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include "engine/transport/tls/coro_conn.h"
#include "engine/transport/tls/tls13_wire.h"

namespace velmora::engine::tls {

asio::awaitable<std::pair<error_code, Bytes>> RecordReader::next(Conn& c) {
  for (;;) {
    if (buf_.size() - pos_ >= 5) {
      // The length is in header bytes 3 and 4, high byte first: 01 00 gives 256, so 5 + 256 = 261
      // bytes must be buffered before the record is cut out.
      std::size_t len = static_cast<std::size_t>(buf_[pos_ + 3]) << 8 | buf_[pos_ + 4];
      if (len > kMaxRecord) co_return std::pair{error_code(asio::error::message_size), Bytes{}};
      if (buf_.size() - pos_ >= 5 + len) {
        Bytes rec(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 5 + len));
        pos_ += 5 + len;
        co_return std::pair{error_code{}, std::move(rec)};
      }
    }
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + 32768);
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf_.data() + old, 32768), kTuple);
    // Shrinks back to what arrived, or the unfilled tail would be parsed as records. It precedes
    // the error check so the buffer is right on failure too.
    buf_.resize(old + n);
    if (ec) co_return std::pair{ec, Bytes{}};
  }
}

Bytes RecordReader::takeRest() {
  Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

namespace {

class Tls13Conn final : public RecordConn {
 public:
  // Relies on the declaration order of the members: inner_ comes first because flightSent_ takes
  // its executor, and flight_ precedes flightDone_, which starts true when there is no flight to
  // send.
  Tls13Conn(ConnPtr inner, RecordReader reader, TrafficKeys keys, Bytes lastFlight)
      : inner_(std::move(inner)),
        reader_(std::move(reader)),
        rc_(std::move(keys.read)),
        wc_(std::move(keys.write)),
        suite_(keys.suite),
        sAp_(std::move(keys.serverSecret)),
        cAp_(std::move(keys.clientSecret)),
        flight_(std::move(lastFlight)),
        flightSent_(inner_->get_executor()),
        flightDone_(flight_.empty()) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  Conn& raw() override { return *inner_; }
  void writeDirect() override { writeDirect_ = true; }
  // Bytes the reader fetched but did not open move to rawPending_. Reads then deliver plain_,
  // rawPending_ and the transport in that order, which keeps the stream in sequence.
  void readDirect() override {
    readDirect_ = true;
    rawPending_ = reader_.takeRest();
  }
  std::size_t buffered() const override { return plain_.size() - plainPos_; }
  void setAlpn(std::string a) { alpn_ = std::move(a); }

 protected:
  // Once a direction bypasses the records (Vision's direct copy) and nothing read ahead
  // is left, operations go straight to the transport.
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    if (readDirect_ && plainPos_ >= plain_.size() && rawPending_.empty() && b.size() > 0) {
      return inner_->async_read_some(b, std::move(h));
    }
    // Bytes already decrypted need no coroutine.
    if (flightDone_ && plainPos_ < plain_.size() && b.size() > 0) {
      std::size_t n = std::min(b.size(), plain_.size() - plainPos_);
      std::memcpy(b.data(), plain_.data() + plainPos_, n);
      plainPos_ += n;
      // Posted, not called, because Asio does not let a handler run inside the function that
      // starts the operation.
      return asio::post(get_executor(), [h = std::move(h), n]() mutable { std::move(h)(error_code{}, n); });
    }
    spawn(doRead(b), std::move(h));
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    if (writeDirect_ && b.size() > 0) return inner_->async_write_some(b, std::move(h));
    // Once the last flight is out and no key update is due, a write is records and one
    // transport write.
    if (flightDone_ && !flightError_ && !updateRequested_ && b.size() > 0) {
      // A member buffer, since async_write needs the bytes to live until it completes; a second
      // write must not start before then.
      wbuf_.clear();
      const std::size_t total = sealRecords(b);
      auto slot = asio::get_associated_cancellation_slot(h);
      return asio::async_write(
          *inner_, asio::buffer(wbuf_),
          asio::bind_cancellation_slot(slot, [h = std::move(h), total](error_code ec, std::size_t) mutable {
            // Reports payload bytes, not the longer sealed size, and zero on failure even if some
            // records went out.
            std::move(h)(ec, ec ? 0 : total);
          }));
    }
    spawn(doWrite(b), std::move(h));
  }

  // The cancellation slot is fetched before h is moved into the lambda. An exception that leaves
  // the coroutine reaches the handler as asio::error::fault with zero bytes.
  void spawn(asio::awaitable<std::pair<error_code, std::size_t>> op, IoHandler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::co_spawn(get_executor(), std::move(op),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(h)](std::exception_ptr e, std::pair<error_code, std::size_t> r) mutable {
                         if (e) r = {asio::error::fault, 0};
                         std::move(h)(r.first, r.second);
                       }));
  }

 private:
  asio::awaitable<std::pair<error_code, std::size_t>> doRead(asio::mutable_buffer b) {
    if (b.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
    if (!flightDone_) {
      // Nothing to write came first: the server waits for our Finished before it answers.
      Bytes flight;
      if (takeFlight(flight)) {
        auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(flight), kTuple);
        finishFlight(ec);
        if (ec) co_return std::pair{ec, std::size_t{0}};
      }
    }
    auto* out = static_cast<std::uint8_t*>(b.data());
    for (;;) {
      if (plainPos_ < plain_.size()) {
        std::size_t n = std::min(b.size(), plain_.size() - plainPos_);
        std::memcpy(out, plain_.data() + plainPos_, n);
        plainPos_ += n;
        co_return std::pair{error_code{}, n};
      }
      if (readDirect_) {
        if (!rawPending_.empty()) {
          std::size_t n = std::min(b.size(), rawPending_.size());
          std::memcpy(out, rawPending_.data(), n);
          rawPending_.erase(rawPending_.begin(), rawPending_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return std::pair{error_code{}, n};
        }
        auto [ec, n] = co_await inner_->async_read_some(b, kTuple);
        co_return std::pair{ec, n};
      }
      if (eof_) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
      auto [ec, rec] = co_await reader_.next(*inner_);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      if (rec[0] == kChangeCipherSpec) continue;
      if (rec[0] != kApplicationData) co_return std::pair{error_code(asio::error::invalid_argument), std::size_t{0}};
      auto type = rc_.open(rec);
      if (!type) co_return std::pair{error_code(asio::error::access_denied), std::size_t{0}};
      if (*type == kApplicationData) {
        // plain_ was fully delivered before this point, so it can be replaced. An empty record
        // leaves it empty and the loop fetches the next one.
        plain_ = std::move(rec);
        plainPos_ = 0;
        continue;
      }
      if (*type == kAlert) {
        // Description byte 0 is close_notify, the orderly end; other alerts are reported as a
        // reset.
        if (rec.size() >= 2 && rec[1] == 0) {
          eof_ = true;
          continue;
        }
        co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
      }
      if (*type == kHandshake) {
        if (auto ec2 = onPostHandshake(rec)) co_return std::pair{ec2, std::size_t{0}};
        continue;
      }
      co_return std::pair{error_code(asio::error::invalid_argument), std::size_t{0}};
    }
  }

  // Session tickets are dropped (no resumption); a key update turns the read key and,
  // when asked, ours too with the next write.
  error_code onPostHandshake(const Bytes& data) {
    // hs_ outlives the call because a message may be split over records, and one record may hold
    // several messages.
    hs_.insert(hs_.end(), data.begin(), data.end());
    while (hs_.size() >= 4) {
      std::size_t len = static_cast<std::size_t>(hs_[1]) << 16 | hs_[2] << 8 | hs_[3];
      if (len > kMaxHandshakeMessage) return asio::error::message_size;
      if (hs_.size() < 4 + len) break;
      std::uint8_t type = hs_[0];
      // Copied before the erase below removes it. The bytes 24 0 0 1 1 give type 24, length 1 and
      // request 1.
      std::uint8_t request = len >= 1 ? hs_[4] : 0;
      hs_.erase(hs_.begin(), hs_.begin() + static_cast<std::ptrdiff_t>(4 + len));
      if (type == 24) {
        if (len != 1) return asio::error::invalid_argument;
        const EVP_MD* md = suiteHash(suite_);
        sAp_ = expandLabel(md, sAp_, "traffic upd", {}, static_cast<std::size_t>(EVP_MD_get_size(md)));
        auto rc = RecordCipher::fromSecret(suite_, sAp_);
        if (!rc) return asio::error::fault;
        rc_ = std::move(*rc);
        // Left to the write side, which uses wc_; replacing that cipher from a read could collide
        // with a write in progress.
        if (request == 1) updateRequested_ = true;
      } else if (type != 4) {
        return asio::error::invalid_argument;
      }
    }
    return {};
  }

  asio::awaitable<std::pair<error_code, std::size_t>> doWrite(asio::const_buffer b) {
    if (b.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
    if (writeDirect_) {
      auto [ec, n] = co_await inner_->async_write_some(b, kTuple);
      co_return std::pair{ec, n};
    }
    wbuf_.clear();
    bool carriesFlight = false;
    if (!flightDone_) {
      // takeFlight assigns to wbuf_ and does not append, so it must run before anything is sealed;
      // the flight then leads the same transport write.
      carriesFlight = takeFlight(wbuf_);
      if (!carriesFlight) {
        // A read took the flight and may still be sending it; payload must not overtake it.
        co_await flightSent_.wait();
        if (flightError_) co_return std::pair{flightError_, std::size_t{0}};
      }
    }
    // exchange clears the request as it reads it, so a request that arrives later is kept for
    // another write.
    if (updateRequested_.exchange(false)) {
      Bytes ku = {24, 0, 0, 1, 0};
      // The notice is sealed with the old key and the payload below with the new one; swapping the
      // cipher first would leave the peer unable to open the notice. Its last byte, 0, asks for no
      // update in return.
      wc_.seal(kHandshake, ku, wbuf_);
      const EVP_MD* md = suiteHash(suite_);
      cAp_ = expandLabel(md, cAp_, "traffic upd", {}, static_cast<std::size_t>(EVP_MD_get_size(md)));
      auto wc = RecordCipher::fromSecret(suite_, cAp_);
      if (!wc) co_return std::pair{error_code(asio::error::fault), std::size_t{0}};
      wc_ = std::move(*wc);
    }
    const std::size_t total = sealRecords(b);
    auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(wbuf_), kTuple);
    if (carriesFlight) finishFlight(ec);
    if (ec) co_return std::pair{ec, std::size_t{0}};
    co_return std::pair{error_code{}, total};
  }

  // Several full records per write keep system calls few on bulk transfers. Appends to
  // wbuf_; returns how much of `b` they carry.
  std::size_t sealRecords(asio::const_buffer b) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    // A larger buffer gives a short write of 65536 bytes and the caller sends the rest. 40000
    // bytes become records of 16384, 16384 and 7232.
    std::size_t total = std::min<std::size_t>(b.size(), 4 * 16384);
    for (std::size_t off = 0; off < total; off += 16384) {
      wc_.seal(kApplicationData, ByteView(p + off, std::min<std::size_t>(16384, total - off)), wbuf_);
    }
    return total;
  }

  // The handshake's last flight goes out once, with whichever operation comes first.
  bool takeFlight(Bytes& out) {
    std::lock_guard l(flightMu_);
    if (flightTaken_) return false;
    flightTaken_ = true;
    out = std::move(flight_);
    return true;
  }
  void finishFlight(error_code ec) {
    // The error is stored before flightDone_ and the event, so whoever sees either of those also
    // sees the result.
    flightError_ = ec;
    flightDone_ = true;
    flightSent_.set();
  }

  ConnPtr inner_;
  RecordReader reader_;
  // Reads use rc_ and writes use wc_, so neither has a lock; this holds while a direction runs one
  // operation at a time.
  RecordCipher rc_, wc_;
  std::uint16_t suite_;
  Bytes sAp_, cAp_;
  Bytes plain_, hs_, wbuf_, rawPending_;
  std::size_t plainPos_ = 0;
  bool eof_ = false;
  std::atomic<bool> updateRequested_ = false;
  std::atomic<bool> readDirect_ = false, writeDirect_ = false;
  Bytes flight_;
  std::mutex flightMu_;
  bool flightTaken_ = false;
  error_code flightError_;  // set before flightSent_
  AsyncEvent flightSent_;
  std::atomic<bool> flightDone_;
};

}  // namespace

std::unique_ptr<RecordConn> makeTls13Conn(ConnPtr inner, RecordReader reader, TrafficKeys keys, std::string alpn,
                                          Bytes lastFlight) {
  auto conn = std::make_unique<Tls13Conn>(std::move(inner), std::move(reader), std::move(keys), std::move(lastFlight));
  conn->setAlpn(std::move(alpn));
  return conn;
}

}  // namespace velmora::engine::tls
