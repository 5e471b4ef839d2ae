// The record layer of the built-in TLS 1.3 client: whole records read from the transport,
// and the protected stream the handshake hands over to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/constant/conn.h"
#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/tls13_client.h"

namespace velmora::engine::tls {

// Reads whole records from a transport, keeping what it read ahead.
class RecordReader {
 public:
  // A whole record (header included), or an error; eof at a clean end.
  asio::awaitable<std::pair<error_code, Bytes>> next(Conn& c);
  // Bytes read from the transport that no record has consumed.
  Bytes takeRest();

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

// What the finished handshake hands to the record layer.
struct TrafficKeys {
  RecordCipher read, write;
  std::uint16_t suite = 0;
  Bytes serverSecret, clientSecret;  // for key updates
};

// `lastFlight` is the handshake's final flight, not sent yet: it goes out with the first
// write (one segment with the first payload) or before the first read.
std::unique_ptr<RecordConn> makeTls13Conn(ConnPtr inner, RecordReader reader, TrafficKeys keys, std::string alpn,
                                          Bytes lastFlight);

}  // namespace velmora::engine::tls
