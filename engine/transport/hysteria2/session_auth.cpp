// The HTTP/3 authentication that opens every connection.
#include "engine/transport/hysteria2/session.h"

namespace velmora::engine::hysteria2::detail {

int Session::onHandshake() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
  cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* user, void*) {
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    static_cast<Session*>(user)->onHeader(id, {reinterpret_cast<const char*>(n.base), n.len},
                                          {reinterpret_cast<const char*>(v.base), v.len});
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    static_cast<Session*>(user)->onAuthResponse(id);
    return 0;
  };
  cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t len, void* user, void*) {
    static_cast<Session*>(user)->giveCredit(id, len);
    return 0;
  };
  cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t len, void* user, void*) {
    static_cast<Session*>(user)->giveCredit(id, len);
    return 0;
  };
  std::array<std::int64_t, 3> streams;
  if (!quic::startH3Client(h3_, conn_, cb, this, streams)) return NGTCP2_ERR_CALLBACK_FAILURE;
  h3Streams_ = streams;
  if (ngtcp2_conn_open_bidi_stream(conn_, &authStream_, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;

  const std::string rx = std::to_string(options_->downBytesPerSecond);
  const std::string padding = randomPadding(64, 512);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP3_NV_FLAG_NONE};
  };
  authHeaders_ = {options_->password, rx, padding};
  const nghttp3_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "https"),
      nv(":authority", kAuthHost),
      nv(":path", kAuthPath),
      nv("hysteria-auth", authHeaders_[0]),
      nv("hysteria-cc-rx", authHeaders_[1]),
      nv("hysteria-padding", authHeaders_[2]),
  };
  if (nghttp3_conn_submit_request(h3_, authStream_, headers, std::size(headers), nullptr, nullptr) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void Session::onHeader(std::int64_t id, std::string_view name, std::string_view value) {
  if (id != authStream_) return;
  const std::string n = asciiLower(name);
  if (n == ":status") {
    std::from_chars(value.data(), value.data() + value.size(), authStatus_);
  } else if (n == "hysteria-udp") {
    auth_.udpEnabled = asciiLower(value) == "true";
  } else if (n == "hysteria-cc-rx") {
    if (asciiLower(value) == "auto") {
      auth_.rxAuto = true;
    } else {
      std::uint64_t v = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (e == std::errc() && p == value.data() + value.size()) auth_.serverRx = v;
    }
  }
}

void Session::onAuthResponse(std::int64_t id) {
  if (id != authStream_ || state_ != State::Connecting) return;
  if (authStatus_ != kAuthOkStatus) {
    // A refused password looks like any web response; the protocol says to leave.
    asio::post(ex_, [self = shared_from_this(), status = authStatus_] {
      self->die(Error(fmt::format("authentication failed, status code: {}", status)), true);
    });
    return;
  }
  const std::uint64_t up = options_->upBytesPerSecond;
  if (up > 0 && !auth_.rxAuto) auth_.sendRate = auth_.serverRx > 0 ? std::min(up, auth_.serverRx) : up;
  sendRate_ = auth_.sendRate;
  if (sendRate_ > 0) sampleDelivery();
  state_ = State::Ready;
  deadline_.cancel();
  stateEvent_.cancel();
  log::debug("hysteria2 connected",
             {{"server", options_->server}, {"udp", auth_.udpEnabled}, {"send-rate", auth_.sendRate}});
}

}  // namespace velmora::engine::hysteria2::detail
