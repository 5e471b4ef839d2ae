#include "engine/transport/vless/vless_adapter.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "common/log.h"
#include "engine/adapter/base/base.h"
#include "engine/common/text.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/metadata.h"
#include "engine/transport/tls/openssl_conn.h"
#include "engine/transport/vless/h2.h"
#include "engine/transport/vless/http_obfs.h"
#include "engine/transport/tls/reality.h"
#include "engine/transport/tls/tls13_client.h"
#include "engine/transport/vision/vision.h"

namespace velmora::engine::vless {
namespace {

// Reads an optional scalar key; a present key of the wrong kind is an error, not a default.
template <class T>
Result<> readKey(const YAML::Node& n, const char* key, T& out) {
  YAML::Node v = n[key];
  // A missing or null key leaves `out` untouched, so the default set in AdapterOptions survives.
  if (!v || v.IsNull()) return {};
  try {
    out = v.as<T>();
  } catch (const YAML::Exception&) {
    return failf("{}: invalid value", key);
  }
  return {};
}

Result<> readStrings(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  // A lone scalar counts as a list of one, so `alpn: h2` and `alpn: [h2]` read the same.
  if (v.IsScalar()) {
    out = {v.as<std::string>()};
    return {};
  }
  if (!v.IsSequence()) return failf("{}: want a list of strings", key);
  try {
    for (const auto& e : v) out.push_back(e.as<std::string>());
  } catch (const YAML::Exception&) {
    return failf("{}: want a list of strings", key);
  }
  return {};
}

// Appends to `out` and keeps the order of the entries, so two maps can be read into one list, as
// parseOptions does for the WebSocket headers.
Result<> readHeaderMap(const YAML::Node& v, const char* key, std::vector<std::pair<std::string, std::string>>& out) {
  if (!v || v.IsNull()) return {};
  if (!v.IsMap()) return failf("{}: want a map", key);
  try {
    for (const auto& kv : v) out.emplace_back(kv.first.as<std::string>(), kv.second.as<std::string>());
  } catch (const YAML::Exception&) {
    return failf("{}: want a map of strings", key);
  }
  return {};
}

bool present(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  return v && !v.IsNull() && !(v.IsMap() && v.size() == 0);
}

#define VL_TRY(expr)                                               \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

outbound::BaseOption baseOption(const AdapterOptions& o) {
  return {.Name = o.name,
          .Addr = joinHostPort(o.server, o.port),
          .Type = AdapterType::Vless,
          .UDP = o.udp,
          .XUDP = o.xudp,
          .TFO = o.tfo,
          .MPTCP = o.mptcp,
          .Interface = o.interfaceName,
          .RoutingMark = o.routingMark,
          .Prefer = resolver::parseDNSPrefer(o.ipVersion).value_or(resolver::DNSPrefer::DualStack),
          .DialerProxy = o.dialerProxy};
}

class VlessAdapter final : public outbound::Base {
 public:
  VlessAdapter(AdapterOptions o, ServerDialer dial, HostResolver resolve)
      : Base(baseOption(o)),
        o_(std::move(o)),
        dial_(std::move(dial)),
        resolve_(std::move(resolve)),
        id_(userId(o_.uuid)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& m) override {
    PacketAddr dst;
    dst.host = m.Host;
    if (m.Host.empty()) dst.ip = m.DstIP;
    dst.port = m.DstPort;
    auto stream = co_await dialStream();
    if (!stream) co_return connectError(stream.error());
    auto c = makeConn(std::move(stream->conn), Request{id_, o_.flow, Command::Tcp, dst});
    if (!c) co_return connectError(c.error());
    co_return chained(withFlow(std::move(*c), stream->record));
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override {
    if (!o_.udp) co_return connectError(Error("UDP is not enabled for this node"));
    auto stream = co_await dialStream();
    if (!stream) co_return connectError(stream.error());
    PacketAddr dst;
    Command cmd = Command::Mux;
    if (o_.packetAddr) {
      dst.host = std::string(kPacketAddrHost);
      dst.port = kPacketAddrPort;
      cmd = Command::Udp;
    }
    auto c = makeConn(std::move(stream->conn), Request{id_, o_.flow, cmd, dst});
    if (!c) co_return connectError(c.error());
    // Datagrams never carry inner TLS, so Vision only pads their first frames.
    ConnPtr s = withFlow(std::move(*c), nullptr);
    co_return chained(o_.packetAddr ? packetAddrOverStream(std::move(s), resolve_) : xudpOverStream(std::move(s)));
  }

 private:
  std::unexpected<Error> connectError(const Error& cause) const {
    return std::unexpected(Error(fmt::format("{} connect error: {}", Name(), cause.message())));
  }

  // Loading roots and keys once per outbound keeps them out of every handshake.
  Result<std::shared_ptr<tls::OpensslContext>> opensslContext(const tls::ClientOptions& t) const {
    // The lock is held while the context loads, so dials that arrive together wait and share one
    // result. A failure is not stored, and the next dial tries again. This function must not
    // become a coroutine that suspends with the lock held.
    std::lock_guard lock(ctxMu_);
    if (!ctx_) {
      auto c = tls::makeOpensslContext(t);
      if (!c) return std::unexpected(c.error());
      ctx_ = std::move(*c);
    }
    return ctx_;
  }

  struct Stream {
    ConnPtr conn;
    tls::RecordConn* record = nullptr;  // the built-in TLS layer, when there is one
  };

  // Adds Vision over the VLESS stream, or returns the stream unchanged when no flow is set. With a
  // record layer, Vision gets two callbacks that switch writing and reading to direct copy, each
  // on its own.
  ConnPtr withFlow(ConnPtr vlessConn, tls::RecordConn* record) const {
    if (o_.flow.empty()) return vlessConn;
    vision::DirectSwitch sw;
    // The callbacks hold a raw pointer and do not keep the record layer alive. It must live as
    // long as the Vision connection, which holds it indirectly through the chain of inner
    // connections.
    if (record) sw = {[record] { record->writeDirect(); }, [record] { record->readDirect(); }};
    vision::Uuid id;
    std::copy(id_.begin(), id_.end(), id.begin());
    return vision::makeConn(std::move(vlessConn), id, std::move(sw));
  }

  // Server name and ALPN are parameters because they depend on the network; the other fields come
  // straight from the options.
  tls::ClientOptions tlsOptions(std::vector<std::string> alpn, std::string serverName) const {
    tls::ClientOptions t;
    t.serverName = std::move(serverName);
    t.verifyName = o_.nameCertVerify;
    t.alpn = std::move(alpn);
    t.skipCertVerify = o_.skipCertVerify;
    t.fingerprint = o_.fingerprint;
    t.certificate = o_.certificate;
    t.privateKey = o_.privateKey;
    t.clientFingerprint = o_.clientFingerprint;
    return t;
  }

  // Picks one of three handshakes: REALITY if configured, else the built-in TLS 1.3 client, else
  // OpenSSL. The first two also report their record layer, which Vision needs for direct copy.
  asio::awaitable<Result<Stream>> wrapTls(ConnPtr c, tls::ClientOptions t) const {
    if (o_.echEnabled) co_return fail("ECH is not supported yet");
    if (o_.reality) {
      tls::RealityConfig rc;
      rc.publicKey = o_.reality->publicKey;
      rc.shortId = o_.reality->shortId;
      rc.x25519MLKEM768 = o_.reality->supportX25519MLKEM768;
      auto r = co_await tls::realityHandshake(std::move(c), std::move(t), rc);
      if (!r) co_return std::unexpected(r.error());
      // Taken before the move on the next line, which hands the connection over to the Stream.
      tls::RecordConn* rec = r->get();
      co_return Stream{ConnPtr(std::move(*r)), rec};
    }
    // A browser hello, and Vision's direct copy, need the built-in client; a client
    // certificate needs OpenSSL's.
    bool builtIn = (!t.clientFingerprint.empty() || !o_.flow.empty()) && t.certificate.empty();
    if (builtIn) {
      tls::Tls13Options o;
      o.tls = std::move(t);
      auto r = co_await tls::tls13Handshake(std::move(c), o);
      if (!r) co_return std::unexpected(r.error());
      tls::RecordConn* rec = r->get();
      co_return Stream{ConnPtr(std::move(*r)), rec};
    }
    // Reached with `t` intact, because the branches that move from it have returned. That lets it
    // serve both the context and the handshake below.
    auto ctx = opensslContext(t);
    if (!ctx) co_return std::unexpected(ctx.error());
    auto r = co_await tls::opensslHandshake(std::move(c), std::move(*ctx), t);
    if (!r) co_return std::unexpected(r.error());
    // No record layer is reported. With a flow and a client certificate both set, this path is
    // taken and withFlow gives Vision an empty switch.
    co_return Stream{std::move(*r), nullptr};
  }

  asio::awaitable<Result<Stream>> dialStream() const {
    if (o_.network == "grpc") co_return fail("the grpc transport is not supported yet");
    if (o_.network == "xhttp") co_return fail("the xhttp transport is not supported yet");
    if (o_.shadowTls) co_return fail("ShadowTLS is not supported yet");
    if (o_.restls) co_return fail("Restls is not supported yet");
    if (o_.jls) co_return fail("JLS is not supported yet");
    bool rawTcp = o_.network.empty() || o_.network == "tcp";
    bool http = o_.network == "http";
    if (!o_.flow.empty() && !rawTcp) co_return failf("{} works only over the tcp network", o_.flow);
    if (!o_.flow.empty() && !o_.tls) co_return failf("{} requires TLS", o_.flow);
    auto raw = co_await dial_(Addr());
    if (!raw) co_return std::unexpected(raw.error());
    ConnPtr c = std::move(*raw);
    std::string sni = o_.servername.empty() ? o_.server : o_.servername;
    if (rawTcp || http) {
      Stream s{std::move(c), nullptr};
      if (o_.tls) {
        auto t = co_await wrapTls(std::move(s.conn), tlsOptions(o_.alpn, sni));
        if (!t) co_return std::unexpected(t.error());
        s = std::move(*t);
      }
      if (http) {
        HttpObfsOptions h;
        h.method = o_.httpMethod;
        h.paths = o_.httpPaths;
        h.headers = o_.httpHeaders;
        h.host = o_.server;
        s.conn = makeHttpObfsConn(std::move(s.conn), std::move(h));
      }
      co_return s;
    }
    if (o_.network == "h2") {
      if (!o_.tls) co_return fail("the h2 network requires TLS");
      std::vector<std::string> alpn;
      alpn.emplace_back("h2");
      auto t = co_await wrapTls(std::move(c), tlsOptions(std::move(alpn), sni));
      if (!t) co_return std::unexpected(t.error());
      H2Options h;
      std::uint32_t pick = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&pick), sizeof pick);
      h.host = o_.h2Hosts.empty() ? o_.server : o_.h2Hosts[pick % o_.h2Hosts.size()];
      h.path = o_.h2Path.empty() ? "/" : o_.h2Path;
      auto s2 = co_await h2Connect(std::move(t->conn), std::move(h));
      if (!s2) co_return std::unexpected(s2.error());
      co_return Stream{std::move(*s2), nullptr};
    }
    if (o_.network == "ws") {
      WsOptions w;
      w.path = o_.wsPath.empty() ? "/" : o_.wsPath;
      w.headers = o_.wsHeaders;
      w.maxEarlyData = o_.wsMaxEarlyData;
      w.earlyDataHeader = o_.wsEarlyDataHeader;
      w.httpUpgrade = o_.wsHttpUpgrade;
      std::string hostHeader;
      for (const auto& [k, v] : o_.wsHeaders) {
        if (k.size() == 4 && (k == "Host" || k == "host" || k == "HOST")) hostHeader = v;
      }
      if (o_.tls) {
        std::string name = !o_.servername.empty() ? o_.servername : !hostHeader.empty() ? hostHeader : o_.server;
        std::vector<std::string> alpn;
        alpn.emplace_back("http/1.1");
        auto t = co_await wrapTls(std::move(c), tlsOptions(std::move(alpn), name));
        if (!t) co_return std::unexpected(t.error());
        c = std::move(t->conn);
        w.host = hostHeader.empty() ? name : hostHeader;
      } else if (!hostHeader.empty()) {
        w.host = hostHeader;
      } else {
        // Nothing names the site: look like a browser visiting some site.
        std::array<std::uint8_t, 6> r{};
        RAND_bytes(r.data(), static_cast<int>(r.size()));
        std::string label;
        for (auto b : r) label.push_back(static_cast<char>('a' + b % 26));
        w.host = "www." + label + ".com";
      }
      auto ws = co_await wsConnect(std::move(c), std::move(w));
      if (!ws) co_return std::unexpected(ws.error());
      co_return Stream{std::move(*ws), nullptr};
    }
    co_return failf("unsupported network {}", o_.network);
  }

  mutable std::mutex ctxMu_;
  mutable std::shared_ptr<tls::OpensslContext> ctx_;
  AdapterOptions o_;
  ServerDialer dial_;
  HostResolver resolve_;
  Uuid id_;
};

Result<std::vector<std::uint8_t>> base64UrlRawDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return fail("not URL-safe unpadded base64");
  }
  std::size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return fail("bad base64 length");
  s.append(pad, '=');
  std::vector<std::uint8_t> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return fail("bad base64");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> parseRealityPublicKey(std::string_view text) {
  auto raw = base64UrlRawDecode(text);
  if (!raw || raw->size() != 32) return fail("invalid REALITY public key");
  // The key object is made only to learn whether OpenSSL accepts the bytes, and is freed at once;
  // the caller gets the raw bytes.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw->data(), raw->size());
  if (!key) return fail("fail to create REALITY public key: the X25519 curve refused the key");
  EVP_PKEY_free(key);
  std::array<std::uint8_t, 32> out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// Takes up to 16 hex digits in either case and fills eight bytes from the left, leaving the rest
// zero: "ab12" gives ab 12 and six zero bytes. The length limit also keeps the writes inside the
// array.
Result<std::array<std::uint8_t, 8>> parseRealityShortId(std::string_view text) {
  if (text.size() > 16) return fail("invalid REALITY short id");
  std::array<std::uint8_t, 8> out{};
  // Must come before the loop, which reads digits in pairs and would run past the end of an
  // odd-length text.
  if (text.size() % 2 != 0) return fail("invalid REALITY short ID");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid REALITY short ID");
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// Keys read as the rest of the configuration reads them: every '_' counts as '-'.
// Header maps are data, not keys, and stay as written.
YAML::Node normalizedKeys(const YAML::Node& n) {
  // Values that are not maps come back as they are; nested option maps are rewritten recursively.
  // If two spellings of one key appear, the later one replaces the earlier.
  if (!n.IsMap()) return n;
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : n) {
    std::string key = kv.first.Scalar();
    std::replace(key.begin(), key.end(), '_', '-');
    // Tested after the replacement, so `ws_headers` is recognized too. Inside such a map an
    // underscore is part of the header name and must survive.
    bool data = key == "headers" || key == "ws-headers";
    // A copy: assigning the node itself would tie every entry to the whole document's
    // memory, which yaml-cpp then merges entry by entry (quadratic in the document).
    out[key] = kv.second.IsMap() && !data ? normalizedKeys(kv.second) : YAML::Clone(kv.second);
  }
  return out;
}

}  // namespace

Result<AdapterOptions> parseOptions(const YAML::Node& entry) {
  if (!entry.IsMap()) return fail("vless: entry is not a map");
  const YAML::Node e = normalizedKeys(entry);
  AdapterOptions o;
  int port = 0;
  VL_TRY(readKey(e, "name", o.name));
  VL_TRY(readKey(e, "server", o.server));
  VL_TRY(readKey(e, "port", port));
  if (port < 0 || port > 65535) return failf("port: {} is out of range", port);
  o.port = static_cast<std::uint16_t>(port);
  VL_TRY(readKey(e, "uuid", o.uuid));
  VL_TRY(readKey(e, "flow", o.flow));
  VL_TRY(readKey(e, "tls", o.tls));
  VL_TRY(readStrings(e, "alpn", o.alpn));
  VL_TRY(readKey(e, "udp", o.udp));
  VL_TRY(readKey(e, "packet-addr", o.packetAddr));
  VL_TRY(readKey(e, "xudp", o.xudp));
  VL_TRY(readKey(e, "packet-encoding", o.packetEncoding));
  VL_TRY(readKey(e, "encryption", o.encryption));
  VL_TRY(readKey(e, "network", o.network));
  VL_TRY(readKey(e, "servername", o.servername));
  VL_TRY(readKey(e, "client-fingerprint", o.clientFingerprint));
  VL_TRY(readKey(e, "skip-cert-verify", o.skipCertVerify));
  VL_TRY(readKey(e, "name-cert-verify", o.nameCertVerify));
  VL_TRY(readKey(e, "fingerprint", o.fingerprint));
  VL_TRY(readKey(e, "certificate", o.certificate));
  VL_TRY(readKey(e, "private-key", o.privateKey));
  VL_TRY(readKey(e, "tfo", o.tfo));
  VL_TRY(readKey(e, "mptcp", o.mptcp));
  VL_TRY(readKey(e, "interface-name", o.interfaceName));
  VL_TRY(readKey(e, "routing-mark", o.routingMark));
  VL_TRY(readKey(e, "ip-version", o.ipVersion));
  VL_TRY(readKey(e, "dialer-proxy", o.dialerProxy));

  if (YAML::Node ws = e["ws-opts"]; ws && ws.IsMap()) {
    VL_TRY(readKey(ws, "path", o.wsPath));
    VL_TRY(readHeaderMap(ws["headers"], "ws-opts.headers", o.wsHeaders));
    int early = 0;
    VL_TRY(readKey(ws, "max-early-data", early));
    if (early < 0) return fail("ws-opts.max-early-data: must not be negative");
    o.wsMaxEarlyData = static_cast<std::size_t>(early);
    VL_TRY(readKey(ws, "early-data-header-name", o.wsEarlyDataHeader));
    VL_TRY(readKey(ws, "v2ray-http-upgrade", o.wsHttpUpgrade));
  }
  VL_TRY(readHeaderMap(e["ws-headers"], "ws-headers", o.wsHeaders));
  if (YAML::Node h = e["http-opts"]; h && h.IsMap()) {
    VL_TRY(readKey(h, "method", o.httpMethod));
    VL_TRY(readStrings(h, "path", o.httpPaths));
    if (YAML::Node hs = h["headers"]; hs && hs.IsMap()) {
      for (const auto& kv : hs) {
        std::vector<std::string> values;
        YAML::Node holder;
        holder["v"] = kv.second;
        VL_TRY(readStrings(holder, "v", values));
        o.httpHeaders.emplace_back(kv.first.as<std::string>(), std::move(values));
      }
    }
  }
  if (YAML::Node h = e["h2-opts"]; h && h.IsMap()) {
    VL_TRY(readStrings(h, "host", o.h2Hosts));
    VL_TRY(readKey(h, "path", o.h2Path));
  }
  if (YAML::Node g = e["grpc-opts"]; g && g.IsMap()) VL_TRY(readKey(g, "grpc-service-name", o.grpcServiceName));

  // 1. flow: short values mean none; long ones must start with the Vision flow.
  if (o.flow.size() < 16) {
    o.flow.clear();
  } else {
    std::string head = o.flow.substr(0, 16);
    if (head != kFlowVision) return failf("unsupported xtls flow type: {}", o.flow);
    o.flow = head;
  }
  // 2. UDP encapsulation; XUDP unless packet-addr is asked for.
  if (o.packetEncoding == "packet" || o.packetEncoding == "packetaddr") {
    o.packetAddr = true;
    o.xudp = false;
  } else if (!o.packetAddr) {
    o.xudp = true;
  }
  if (o.xudp) o.packetAddr = false;
  // 3-5: user id, address and base need no checks beyond decoding.
  // 6. payload encryption.
  if (!o.encryption.empty() && o.encryption != "none") o.unsupported = fmt::format("vless encryption {}", o.encryption);
  // 7. ECH, ShadowTLS, Restls, JLS.
  if (YAML::Node ech = e["ech-opts"]; ech && ech.IsMap()) VL_TRY(readKey(ech, "enable", o.echEnabled));
  o.shadowTls = present(e, "shadow-tls-opts");
  o.restls = present(e, "restls-opts");
  if (present(e, "jls-opts")) {
    YAML::Node j = e["jls-opts"];
    std::string user, pass;
    VL_TRY(readKey(j, "username", user));
    VL_TRY(readKey(j, "password", pass));
    if (user.empty()) return fail("jls: username is required");
    if (pass.empty()) return fail("jls: password is required");
    o.jls = true;
  }
  // 8. REALITY, when a public key is given.
  if (YAML::Node r = e["reality-opts"]; r && r.IsMap()) {
    std::string pk, sid;
    bool pq = false;
    VL_TRY(readKey(r, "public-key", pk));
    VL_TRY(readKey(r, "short-id", sid));
    VL_TRY(readKey(r, "support-x25519mlkem768", pq));
    if (!pk.empty()) {
      RealityOptions ro;
      auto key = parseRealityPublicKey(pk);
      if (!key) return std::unexpected(key.error());
      ro.publicKey = *key;
      auto id = parseRealityShortId(sid);
      if (!id) return std::unexpected(id.error());
      ro.shortId = *id;
      ro.supportX25519MLKEM768 = pq;
      o.reality = ro;
    }
  }
  // 9. At most one camouflage layer, and it rides on TLS.
  std::vector<std::string> layers;
  if (o.shadowTls) layers.push_back("ShadowTLS");
  if (o.restls) layers.push_back("Restls");
  if (o.jls) layers.push_back("JLS");
  if (o.reality) layers.push_back("REALITY");
  if (layers.size() > 1) return failf("security modes are mutually exclusive: {}", fmt::join(layers, ", "));
  if (layers.size() == 1 && !o.tls) return failf("{} requires TLS", layers[0]);
  // 10. Transports.
  if (o.network == "h2" && o.h2Hosts.empty()) o.h2Hosts.push_back(std::string(kH2PlaceholderHost));
  if (!o.network.empty() && o.network != "tcp" && o.network != "ws" && o.network != "http" && o.network != "h2" &&
      o.network != "grpc" && o.network != "xhttp" && o.unsupported.empty()) {
    o.unsupported = fmt::format("the {} transport", o.network);
  }
  return o;
}

Result<ProxyAdapterPtr> buildAdapter(AdapterOptions options, ServerDialer dial, HostResolver resolve) {
  if (!options.unsupported.empty()) return failf("{} is not supported by this build", options.unsupported);
  return ProxyAdapterPtr(std::make_shared<VlessAdapter>(std::move(options), std::move(dial), std::move(resolve)));
}

Result<ProxyAdapterPtr> buildAdapter(const YAML::Node& entry, ServerDialer dial, HostResolver resolve) {
  auto o = parseOptions(entry);
  if (!o) return std::unexpected(o.error());
  return buildAdapter(std::move(*o), std::move(dial), std::move(resolve));
}

}  // namespace velmora::engine::vless
