// A server connection's start: its first packet, the handshake, the HTTP/3 authentication.
#include "tools/nodes/hysteria2/test_server_internal.h"

namespace velmora::test::hysteria2::detail {

// Prepares the ngtcp2 connection and its TLS session from the header of a client's first packet.
// The packet itself is not read here: the caller passes it to onPacket once the ids are in the
// table. On false the connection is never entered there.
bool ServerConn::init(const ngtcp2_pkt_hd& hd, Listener& l, const udp::endpoint& from) {
  ngtcp2_callbacks cb{};
  tq::setServerCallbacks<ServerConn>(cb);
  cb.encrypt = [](std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                  const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
                  const std::uint8_t* aad, std::size_t aadLength) {
    // Without a connection in tSealTarget, or when deferSeal declines, the library seals the
    // packet on the spot.
    if (auto* self = tSealTarget.conn;
        self && self->deferSeal(dest, aead, ctx, plaintext, length, nonce, nonceLength, aad, aadLength))
      return 0;
    return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, length, nonce, nonceLength, aad, aadLength);
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) { return static_cast<ServerConn*>(user)->onHandshake(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* d,
                           std::size_t n, void* user, void*) {
    return static_cast<ServerConn*>(user)->onStreamData(id, d, n, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t n, void* user,
                                   void*) { return static_cast<ServerConn*>(user)->onAcked(id, off, n); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    static_cast<ServerConn*>(user)->onStreamClose(id);
    return 0;
  };
  // The client has granted more room on a stream. HTTP/3 streams are resumed inside nghttp3,
  // proxied ones go back to this connection's own send queue.
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    if (self->h3_ && !self->proxies_.contains(id)) nghttp3_conn_unblock_stream(self->h3_, id);
    if (auto it = self->proxies_.find(id); it != self->proxies_.end()) {
      it->second->blocked = false;
      self->enqueue(*it->second);
    }
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* d, std::size_t n, void* user) {
    static_cast<ServerConn*>(user)->onDatagram({d, n});
    return 0;
  };

  auto start = tq::serverStart(hd, kScidLength);
  auto& [scid, settings, params] = start;
  settings.max_tx_udp_payload_size = kPacketSize - (shared_.salamander ? hy::Salamander::kSaltSize : 0);
  // By default ngtcp2 starts with packets of about 1200 bytes and probes for more; these two
  // settings let it use the full size from the start.
  settings.no_pmtud = 1;
  settings.no_tx_udp_payload_size_shaping = 1;
  // The largest windows equal the initial ones below, so automatic tuning cannot widen them. With
  // the default options a client may send 8 MiB on one stream and 20 MiB in all before it needs
  // new credit.
  settings.max_window = shared_.options.connectionWindow;
  settings.cc_algo = shared_.options.congestion == Congestion::Bbr2 ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
  settings.max_stream_window = shared_.options.streamWindow;
  params.initial_max_stream_data_bidi_local = shared_.options.streamWindow;
  params.initial_max_stream_data_bidi_remote = shared_.options.streamWindow;
  params.initial_max_stream_data_uni = shared_.options.streamWindow;
  params.initial_max_data = shared_.options.connectionWindow;
  params.max_datagram_frame_size = 65535;

  remote_.assign(from);
  ngtcp2_path path{l.local.addr(), remote_.addr(), nullptr};
  // The last argument is the user pointer that the callbacks cast back to ServerConn, so the
  // object must stay at its address.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
    return false;
  tq::initServerSession(tls_, conn_, &ref_, shared_.cert.cred, "h3", shared_.priority.c_str());
  // The library's own secret handling, except that the 1-RTT packet key is kept for
  // the sending threads.
  gnutls_handshake_set_secret_function(tls_, [](gnutls_session_t session, gnutls_record_encryption_level_t tlsLevel,
                                                const void* rxSecret, const void* txSecret, std::size_t length) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<ServerConn*>(ref->user_data);
    ngtcp2_conn* conn = ref->get_conn(ref);
    const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tlsLevel);
    if (rxSecret && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                                            static_cast<const std::uint8_t*>(rxSecret), length) != 0)
      return -1;
    // One call may bring the secret of a single direction; without a sending secret there is
    // nothing more to install.
    if (!txSecret) return 0;
    // Only the application level asks for copies of the key material; handshake packets are never
    // left to the sending threads.
    const bool app = level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
    std::array<std::uint8_t, 64> key{}, iv{}, hp{};
    if (ngtcp2_crypto_derive_and_install_tx_key(conn, app ? key.data() : nullptr, app ? iv.data() : nullptr,
                                                app ? hp.data() : nullptr, level,
                                                static_cast<const std::uint8_t*>(txSecret), length) != 0)
      return -1;
    if (app) self->keepSealKey(key, ngtcp2_conn_get_crypto_ctx(conn));
    return 0;
  });
  // Two ids lead here: the one chosen by the server, and the one the client made up for its first
  // packets, which it uses until it learns the server's.
  cids_.push_back(cidKey(scid.data, scid.datalen));
  cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  return true;
}

void ServerConn::onPacket(Listener& l, const udp::endpoint& from, std::span<const std::uint8_t> pkt) {
  if (closed_) return;
  quic::SockAddr remote(from);
  // Built from this packet's own listener and sender, so ngtcp2 notices when the client moves to
  // another port.
  ngtcp2_path path{l.local.addr(), remote.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), quic::now());
  // When the client has closed already, or a close is under way, the connection goes silently;
  // other errors are reported to the client.
  if (rv != 0) return close(rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING);
  // Looked at after the read, since this very packet may be the one that authenticates.
  if (authenticated_) {
    std::lock_guard lock(shared_.seenMutex);
    shared_.seen.insert(l.port);
  }
}

bool ServerConn::deferSeal(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                           const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce,
                           std::size_t nonceLength, const std::uint8_t* aad, std::size_t aadLength) {
  constexpr std::size_t kMinDeferred = 1024;
  Seal seal;
  const auto room = tSealTarget.room;
  // A packet qualifies only if it is encrypted in place inside the batch, where its bytes stay
  // until the sender has them, and if nonce and header fit the fixed arrays. A set top bit in the
  // first byte marks a long header, thus a packet not under the 1-RTT key. The last test makes
  // sure the tag has room behind the payload.
  if (!sealKey_ || dest != plaintext || length < kMinDeferred || aadLength == 0 || aadLength > seal.aad.size() ||
      nonceLength > seal.nonce.size() || (aad[0] & 0x80) != 0 || dest < room.data() ||
      dest + length + aead->max_overhead > room.data() + room.size())
    return false;
  if (!sealHandle_) {
    // The first cipher handle seen is taken as the one for the kept key; a different one later
    // means a key update.
    sealHandle_ = ctx->native_handle;
  } else if (sealHandle_ != ctx->native_handle) {
    // The keys were updated: from now on every packet is sealed here.
    sealKey_.reset();
    return false;
  }
  seal.payload = dest;
  seal.length = length;
  std::memcpy(seal.nonce.data(), nonce, nonceLength);
  seal.nonceLength = nonceLength;
  // A copy, because header protection masks the header in place afterwards, while the AEAD needs
  // it as it is now.
  std::memcpy(seal.aad.data(), aad, aadLength);
  seal.aadLength = aadLength;
  // Saved before the cipher text overwrites it below; the sending thread puts it back and then
  // seals the whole payload.
  std::memcpy(seal.prefix.data(), plaintext, Seal::kPrefix);
  std::array<std::uint8_t, Seal::kPrefix + 32> head;
  std::size_t out = head.size();
  // Seals the first 32 bytes as a message of their own, into a separate buffer because the tag
  // follows them: with a 16 byte tag that makes 48 bytes, which in place would destroy plain text.
  // That tag covers only the prefix and is thrown away.
  if (gnutls_aead_cipher_encrypt(static_cast<gnutls_aead_cipher_hd_t>(ctx->native_handle), nonce, nonceLength, aad,
                                 aadLength, aead->max_overhead, plaintext, Seal::kPrefix, head.data(), &out) != 0)
    return false;
  std::memcpy(dest, head.data(), Seal::kPrefix);
  pendingSeals_.push_back(seal);
  pendingHandle_ = ctx->native_handle;
  pendingTag_ = aead->max_overhead;
  return true;
}

void ServerConn::keepSealKey(const std::array<std::uint8_t, 64>& key, const ngtcp2_crypto_ctx* ctx) {
  // With no sending threads no key is kept, and deferSeal then declines every packet.
  if (!ctx || !shared_.sender->threaded()) return;
  // The GnuTLS backend of ngtcp2 stores the cipher's number in the pointer itself.
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(ctx->aead.native_handle));
  if (cipher != GNUTLS_CIPHER_AES_128_GCM && cipher != GNUTLS_CIPHER_AES_256_GCM &&
      cipher != GNUTLS_CIPHER_CHACHA20_POLY1305)
    return;
  const std::size_t length = ngtcp2_crypto_aead_keylen(&ctx->aead);
  if (length == 0 || length > key.size()) return;
  auto k = std::make_shared<SealKey>();
  k->cipher = cipher;
  // Only the cipher's own length is taken from the 64 byte buffer: 16 bytes for AES-128-GCM, 32
  // for the other two.
  k->key.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
  sealKey_ = std::move(k);
  // The next deferred packet records the handle that belongs to this key.
  sealHandle_ = nullptr;
}

void ServerConn::close(bool sendClose) {
  if (closed_) return;
  if (sendClose && tq::canSendClose(conn_)) {
    std::array<std::uint8_t, kPacketSize> buf;
    ngtcp2_path_storage ps;
    // A length of zero means no close packet could be written, and nothing is sent.
    if (const auto n = tq::writeConnectionClose(conn_, ps, {buf.data(), buf.size() - 8}))
      send(ps.path, {buf.data(), n});
    sendBatch();
  }
  silentClose();
}

void ServerConn::silentClose() {
  if (closed_) return;
  // Set before the rest, so that a second call, or a packet arriving later, returns at once.
  closed_ = true;
  timer_.cancel();
  error_code ec;
  for (auto& [id, p] : proxies_)
    if (p->target) closeTarget(p->target);
  for (auto& [id, u] : udp_) u->socket->close(ec);
  // This may release the table's references to the connection, so callers hold a shared pointer of
  // their own while they call.
  forgetConnectionIds();
}

// Starts HTTP/3 once the handshake is complete. Header fields gather in headers_ by stream until
// end_headers hands the stream to onRequest.
int ServerConn::onHandshake() {
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* user, void*) {
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    // Copied into strings, since nghttp3's buffers are only lent for the callback.
    static_cast<ServerConn*>(user)->headers_[id].emplace_back(std::string(reinterpret_cast<char*>(n.base), n.len),
                                                              std::string(reinterpret_cast<char*>(v.base), v.len));
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    return static_cast<ServerConn*>(user)->onRequest(id);
  };
  cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
  // Request bodies are thrown away, but their bytes are credited to both the stream and the
  // connection window; otherwise the client would run out of room.
  cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t n, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
    ngtcp2_conn_extend_max_offset(self->conn_, n);
    return 0;
  };
  // The same credit for bytes that nghttp3 had to hold back and has now processed.
  cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
    auto* self = static_cast<ServerConn*>(user);
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
    ngtcp2_conn_extend_max_offset(self->conn_, n);
    return 0;
  };
  return tq::startH3Server(h3_, conn_, cb, this);
}

int ServerConn::onRequest(std::int64_t id) {
  std::string path, auth, rx;
  // If a field is repeated, the last value counts.
  for (auto& [n, v] : headers_[id]) {
    if (n == ":path") path = v;
    if (n == "hysteria-auth") auth = v;
    if (n == "hysteria-cc-rx") rx = v;
  }
  headers_.erase(id);
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), 0};
  };
  if (path == "/auth" && auth == shared_.options.password) {
    authenticated_ = true;
    shared_.stats.authOk++;
    std::uint64_t clientRx = 0;
    // Text that is not a number leaves clientRx at 0, so such a client does not affect the
    // maximum.
    std::from_chars(rx.data(), rx.data() + rx.size(), clientRx);
    std::uint64_t prev = shared_.stats.maxSeenClientRx.load();
    // Raises the maximum without a lock. With 500 stored and 800 offered, 800 is written; had the
    // value become 900 meanwhile, the exchange would fail, load 900 into prev and end the loop.
    while (clientRx > prev && !shared_.stats.maxSeenClientRx.compare_exchange_weak(prev, clientRx)) {
    }
    // Status 233 is how Hysteria 2 signals success. Both branches fill eight strings, as the array
    // below takes four name and value pairs by index.
    respStrings_ = {":status",          "233",
                    "hysteria-udp",     shared_.options.udpEnabled ? "true" : "false",
                    "hysteria-cc-rx",   shared_.options.rxReply,
                    "hysteria-padding", hy::randomPadding(16, 64)};
  } else {
    shared_.stats.authRefused++;
    // A wrong path and a wrong password get the same plain 404, as from an ordinary web server.
    respStrings_ = {":status", "404", "content-type", "text/plain", "x-nothing", "here", "server", "test"};
  }
  std::array<nghttp3_nv, 4> nva{nv(respStrings_[0], respStrings_[1]), nv(respStrings_[2], respStrings_[3]),
                                nv(respStrings_[4], respStrings_[5]), nv(respStrings_[6], respStrings_[7])};
  // Without a data reader the response has no body and ends the stream after its headers.
  nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), nullptr);
  return 0;
}

}  // namespace velmora::test::hysteria2::detail
