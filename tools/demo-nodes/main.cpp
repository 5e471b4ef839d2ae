// velmora-demo-nodes --dir DIR [--local-only]
// Starts the demo's proxy nodes on 127.0.0.1, each forwarding to the destination its
// client names (with --local-only, to this machine only, as tests want): two VLESS+REALITY+Vision nodes, two Hysteria 2
// nodes (one with Salamander) and, when Debian's v2ray is installed, a VLESS+TLS node on it. Prints one JSON line:
//   {"nodes":[{"name","region","kind","entry"}...],"stats":"DIR/node-stats.json"}
// where "entry" is the node's subscription entry (a YAML flow map). Keeps DIR/node-stats.json
// ({name: {"streams", "targets": {"host:port": n}}}) up to date with the streams each node
// carried, so a client's traffic can be seen on the servers' side. Ends on SIGTERM, SIGINT or SIGHUP, and when its
// parent process ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "engine/transport/vless/vless.h"
#include "tools/nodes/hysteria2/test_server.h"
#include "tools/nodes/vision/vless_node.h"

namespace {

namespace fs = std::filesystem;
namespace tt = velmora::test;
using nlohmann::json;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return hex(b.data(), b.size());
}

std::string randomUuid() {
  std::uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string base64Url(const std::uint8_t* p, std::size_t n) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = static_cast<unsigned>(p[i] << 16 | p[i + 1] << 8 | p[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (n - i == 1) {
    unsigned v = static_cast<unsigned>(p[i] << 16);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = static_cast<unsigned>(p[i] << 16 | p[i + 1] << 8);
    for (int s = 18; s >= 6; s -= 6) out += table[(v >> s) & 63];
  }
  return out;
}

// A fresh X25519 key pair: the node keeps the private half, the subscription carries the
// public half.
struct RealityKeys {
  std::array<std::uint8_t, 32> privateKey{};
  std::string publicKey;  // base64url without padding
};

std::optional<RealityKeys> makeRealityKeys() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  RealityKeys k;
  std::uint8_t pub[32];
  std::size_t privLen = 32, pubLen = 32;
  ok = EVP_PKEY_get_raw_private_key(key, k.privateKey.data(), &privLen) == 1 &&
       EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1;
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  k.publicKey = base64Url(pub, pubLen);
  return k;
}

std::string certificateSha256(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  return hex(md, len);
}

bool haveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Debian's v2ray as a VLESS+TLS node, a child that ends with this process.
class V2rayNode {
 public:
  V2rayNode(const fs::path& dir, const std::string& uuid, bool localOnly) : port_(tt::freePort()) {
    const fs::path cert = dir / "v2ray-node.crt", key = dir / "v2ray-node.key";
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make the node's certificate");
    fingerprint_ = certificateSha256(cert);
    access_ = dir / "v2ray-access.log";
    json config = {
        {"log", {{"loglevel", "warning"}, {"access", access_.string()}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", uuid}}}}, {"decryption", "none"}}},
           {"streamSettings",
            {{"network", "tcp"},
             {"security", "tls"},
             {"tlsSettings",
              {{"certificates", {{{"certificateFile", cert.string()}, {"keyFile", key.string()}}}}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"tag", "out"}}, {{"protocol", "blackhole"}, {"tag", "block"}}}}};
    if (localOnly) {
      // Names are not resolved for the rules: only this machine's own names and addresses pass.
      config["routing"] = {{"domainStrategy", "AsIs"},
                           {"rules",
                            {{{"type", "field"}, {"domain", {"full:localhost"}}, {"outboundTag", "out"}},
                             {{"type", "field"}, {"ip", {"127.0.0.0/8", "::1/128"}}, {"outboundTag", "out"}},
                             {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}}}}};
    }
    const fs::path configFile = dir / "v2ray-node.json";
    std::ofstream(configFile) << config.dump(2);
    const fs::path log = dir / "v2ray-node.log";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      FILE* out = std::fopen(log.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execlp("v2ray", "v2ray", "-config", configFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!tt::waitForPort(port_)) throw std::runtime_error("v2ray did not start (see " + log.string() + ")");
  }
  ~V2rayNode() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // Streams v2ray accepted, by destination, from its access log.
  std::map<std::string, int> targets() const {
    std::ifstream in(access_);
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" accepted tcp:");
      if (at == std::string::npos) continue;
      const auto from = at + 14;
      ++counts[line.substr(from, line.find(' ', from) - from)];
    }
    return counts;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::string fingerprint_;
  fs::path access_;
};

struct RealityNode {
  std::string shortId = randomHex(8);
  std::shared_ptr<tt::NodeStats> stats = std::make_shared<tt::NodeStats>();
  std::unique_ptr<tt::RealityTestServer> server;
};

void writeAtomically(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  std::ofstream(temp, std::ios::trunc) << text;
  std::error_code ec;
  fs::rename(temp, path, ec);
}

int run(const fs::path& dir, bool localOnly) {
  const std::string uuid = randomUuid();
  const auto id = velmora::engine::vless::userId(uuid);
  velmora::engine::vision::Uuid user;
  std::copy(id.begin(), id.end(), user.begin());
  const auto keys = makeRealityKeys();
  if (!keys) throw std::runtime_error("no X25519 key pair");

  // The camouflage site of the REALITY nodes: hellos without a valid token are dropped
  // here rather than relayed, as nothing else listens on the demo machine.
  std::vector<RealityNode> reality(2);
  for (auto& node : reality) {
    tt::RealityServerConfig c;
    c.privateKey = keys->privateKey;
    c.shortIds = {node.shortId};
    node.server = std::make_unique<tt::RealityTestServer>(c, tt::vlessNode(user, node.stats, !localOnly));
  }
  auto hysteria = [localOnly](std::optional<std::string> salamander) {
    tt::hysteria2::ServerOptions o;
    o.password = randomHex(12);
    o.salamanderPassword = std::move(salamander);
    o.anyTarget = !localOnly;
    return std::make_pair(o, std::make_unique<tt::hysteria2::TestServer>(o));
  };
  auto [hyOptions, hy] = hysteria(std::nullopt);
  auto [hyObfsOptions, hyObfs] = hysteria(randomHex(8));
  std::unique_ptr<V2rayNode> v2ray;
  if (haveProgram("v2ray")) {
    try {
      v2ray = std::make_unique<V2rayNode>(dir, uuid, localOnly);
    } catch (const std::exception& e) {
      std::cerr << "velmora-demo-nodes: no VLESS+TLS node: " << e.what() << "\n";
    }
  }

  const std::string realityEntry =
      ", type: vless, server: 127.0.0.1, uuid: " + uuid +
      ", network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, "
      "servername: www.example.com, client-fingerprint: chrome, reality-opts: {public-key: " +
      keys->publicKey + ", short-id: ";
  auto hyEntry = [](const tt::hysteria2::ServerOptions& o, const tt::hysteria2::TestServer& s) {
    std::string e = ", type: hysteria2, server: 127.0.0.1, port: " + std::to_string(s.ports()[0]) +
                    ", password: " + o.password + ", sni: localhost, fingerprint: " + s.certificateSha256() +
                    ", udp: true, up: 50 Mbps, down: 200 Mbps";
    if (o.salamanderPassword) e += ", obfs: salamander, obfs-password: " + *o.salamanderPassword;
    return e + "}";
  };
  json nodes = json::array();
  auto add = [&](const std::string& name, const std::string& region, const std::string& kind, const std::string& rest) {
    nodes.push_back({{"name", name}, {"region", region}, {"kind", kind}, {"entry", "{name: \"" + name + "\"" + rest}});
  };
  add("香港 01", "HK", "vless-reality",
      realityEntry + reality[0].shortId +
          ", support-x25519mlkem768: true}, port: " + std::to_string(reality[0].server->port()) + "}");
  add("日本 Hy2", "JP", "hysteria2", hyEntry(hyOptions, *hy));
  add("台湾 01", "TW", "vless-reality",
      realityEntry + reality[1].shortId +
          ", support-x25519mlkem768: true}, port: " + std::to_string(reality[1].server->port()) + "}");
  add("新加坡 Hy2", "SG", "hysteria2", hyEntry(hyObfsOptions, *hyObfs));
  if (v2ray)
    add("美国 01", "US", "vless-tls",
        ", type: vless, server: 127.0.0.1, port: " + std::to_string(v2ray->port()) + ", uuid: " + uuid +
            ", network: tcp, tls: true, udp: true, servername: localhost, fingerprint: " + v2ray->fingerprint() + "}");

  const fs::path statsFile = dir / "node-stats.json";
  auto record = [](const std::map<std::string, int>& targets) {
    int streams = 0;
    for (const auto& [target, n] : targets) streams += n;
    return json{{"streams", streams}, {"targets", targets}};
  };
  auto stats = [&] {
    json s = {{"香港 01", record(reality[0].stats->targets.counts())},
              {"台湾 01", record(reality[1].stats->targets.counts())},
              {"日本 Hy2", record(hy->stats().targets.counts())},
              {"新加坡 Hy2", record(hyObfs->stats().targets.counts())}};
    if (v2ray) s["美国 01"] = record(v2ray->targets());
    return s.dump();
  };
  writeAtomically(statsFile, stats());
  std::cout << json{{"nodes", nodes}, {"stats", statsFile.string()}}.dump() << std::endl;

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  std::string last;
  for (;;) {
    const timespec wait{0, 300'000'000};
    if (sigtimedwait(&wanted, nullptr, &wait) > 0) break;
    if (auto now = stats(); now != last) {
      writeAtomically(statsFile, now);
      last = now;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The nodes belong to whoever started them: they end with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  fs::path dir;
  bool localOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--local-only")
      localOnly = true;
    else {
      dir.clear();
      break;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: velmora-demo-nodes --dir DIR [--local-only]\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "velmora-demo-nodes: cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  // The signals that end the program are taken in the main thread only; every server
  // thread starts with them blocked.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(dir, localOnly);
  } catch (const std::exception& e) {
    std::cerr << "velmora-demo-nodes: " << e.what() << "\n";
    return 1;
  }
}
