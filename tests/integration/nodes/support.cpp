/*
 * Runs a velmora-core process in temporary directories and supplies the web target and UDP client
 * that the node tests use with it. The Daemon constructor launches the binary and reads port and
 * token from its banner; start() then posts the configuration and learns the mixed port, so it has
 * to come before any proxied traffic. WebTarget accepts on one thread and serves each connection
 * on another, recording path and source address under the mutex that the counting methods also
 * take. start() and socksUdpEcho both return an empty string for success and a reason otherwise.
 */
#include "tests/integration/nodes/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "tests/support/curl.h"

namespace velmora::testing::nodes {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
const std::string kBinary = VELMORA_CORE_BIN;
}  // namespace

Daemon::Daemon() {
  // Home, registry and configuration directories all lie under home_, so daemons running side by
  // side do not share state.
  process_ = std::make_unique<Process>(
      kBinary, std::vector<std::string>{"--home", (home_.path() / "home").string()},
      std::vector<std::pair<std::string, std::string>>{{"VELMORA_REGISTRY_DIR", (home_.path() / "registry").string()},
                                                       {"XDG_CONFIG_HOME", (home_.path() / "xdg").string()}});
  auto line = process_->readLine(10s);
  // A constructor has no result to return, so a missing or unreadable banner just leaves port_ at
  // 0, which start() reports together with the daemon's error output.
  if (!line) return;
  const auto banner = json::parse(*line, nullptr, false);
  if (banner.is_discarded()) return;
  port_ = banner.value("port", 0);
  token_ = banner.value("token", "");
}

std::string Daemon::start(const std::string& yaml, const std::string& selectedNode) {
  if (port_ == 0) return "the daemon printed no banner: " + process_->readAllErr(1s);
  // A port of our own rather than the default one: daemons of tests running side by side
  // would otherwise all probe the same default and race for it.
  const json body = {
      {"configYaml", yaml}, {"mode", "rule"}, {"selectedNode", selectedNode}, {"mixedPort", freeLoopbackPort()}};
  auto answer = httpRequest(port_, "POST", "/start", {{"X-Velmora-Token", token_}}, body.dump());
  if (!answer) return "no answer to /start";
  // The body is kept because tests search it for the reason, such as a dialer proxy that was not
  // found.
  if (answer->status != 200) return std::to_string(answer->status) + " " + answer->body;
  mixed_ = json::parse(answer->body).value("mixedPort", 0);
  return mixed_ > 0 ? "" : "no mixed port in " + answer->body;
}

json Daemon::get(const std::string& path) {
  auto answer = httpRequest(port_, "GET", path, {{"X-Velmora-Token", token_}});
  // No answer gives null; a body that is not JSON gives a discarded value instead of an exception.
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

json Daemon::post(const std::string& path, const json& body) {
  auto answer = httpRequest(port_, "POST", path, {{"X-Velmora-Token", token_}}, body.dump());
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

std::string Daemon::stderrText() { return process_->readAllErr(500ms); }

std::string curl(const std::string& args, int seconds) { return runCurl(args, seconds, false); }

namespace {

// Waits for the fd to become readable, giving up early when its owner is going away.
bool readable(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms lets a raised stop flag end even a 30-second wait almost at
    // once.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

namespace {
// One-second pauses between 14 pieces add up to 13 seconds, which the port hopping test counts on
// to span two hops; the body is 14 * 65536 = 917504 bytes.
constexpr int kTricklePieces = 14;
constexpr std::size_t kTricklePiece = 64 * 1024;
}  // namespace

std::string trickleBody() {
  std::string body(kTricklePieces * kTricklePiece, '\0');
  // The i / 1000 term shifts the 26-letter cycle every 1000 bytes, so lost or swapped data is more
  // likely to show. At i = 1000 the sum is 7001, which gives 'h'; without the term it would be
  // 'g'.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return body;
}

WebTarget::WebTarget() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back once the socket is
  // bound.
  auto addr = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) return;
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!readable(listenFd_, stop_, 1s)) continue;
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      const int fd = ::accept(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (fd < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::lock_guard lock(mu_);
      // serve() takes over the descriptor and closes it. The address is copied, since ip is gone
      // after this round of the loop.
      workers_.emplace_back([this, fd, from = std::string(ip)] { serve(fd, from); });
    }
  });
}

WebTarget::~WebTarget() {
  // The order matters: the flag ends the waits, then the accepting thread is joined so that
  // nothing can be added to workers_ while it is walked, and the listening socket closes last.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

int WebTarget::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.first == path; }));
}

int WebTarget::requestsFrom(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.second == ip; }));
}

void WebTarget::serve(int fd, std::string peer) {
  std::string in;
  // Keep-alive: one request after another until the client goes (or 30 s of silence).
  while (readable(fd, stop_, 30s)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    // One read may bring several requests or part of one; whatever follows the last blank line
    // stays in the buffer for the next read. Request bodies are not handled.
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
      // /x.
      std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      // A proxy may forward the absolute form.
      if (path.starts_with("http://")) path = path.substr(path.find('/', 7));
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a client that has its reply can already count on
        // finding the request here.
        requests_.emplace_back(path, peer);
      }
      std::string answer;
      if (path == "/trickle") {
        const std::string body = trickleBody();
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        // Checking stop_ for each piece spares the destructor the rest of the download.
        for (int piece = 0; ok && piece < kTricklePieces && !stop_; ++piece) {
          if (piece > 0) std::this_thread::sleep_for(1s);
          const char* at = body.data() + static_cast<std::size_t>(piece) * kTricklePiece;
          for (std::size_t sent = 0; ok && sent < kTricklePiece;) {
            // send() may take only part of a piece, so the loop goes on from where it stopped.
            const ssize_t n = ::send(fd, at + sent, kTricklePiece - sent, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) sent += static_cast<std::size_t>(n);
          }
        }
        if (!ok) break;
        continue;
      }
      if (path == "/generate_204") {
        answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      } else {
        const std::string body = "target saw " + path + "\n";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
      }
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

// Opens a SOCKS5 UDP association by hand and sends the payloads one at a time, each after the
// previous one has come back. The TCP control connection must stay open throughout, because the
// association ends with it; done() closes both sockets on every return after that.
std::string socksUdpEcho(int mixedPort, int echoPort, const std::vector<std::string>& payloads) {
  const int control = ::socket(AF_INET, SOCK_STREAM, 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto done = [&](std::string error) {
    ::close(control);
    ::close(udp);
    return error;
  };
  timeval tv{5, 0};
  ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto proxy = loopback(mixedPort);
  if (::connect(control, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0)
    return done("connect to the mixed port");
  auto readN = [&](std::size_t n) {
    std::string b(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(control, b.data() + got, n - got, 0);
      // A closed connection, an error and the five-second timeout all give an empty string, which
      // fails each caller's check.
      if (r <= 0) return std::string();
      got += static_cast<std::size_t>(r);
    }
    return b;
  };
  // The explicit length is needed because the text holds a zero byte, at which a plain conversion
  // would stop.
  const std::string greeting("\x05\x01\x00", 3);
  ::send(control, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  if (readN(2) != std::string("\x05\x00", 2)) return done("SOCKS5 greeting refused");
  // UDP ASSOCIATE with the client's address left open.
  const std::string associate("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  ::send(control, associate.data(), associate.size(), MSG_NOSIGNAL);
  // The first four bytes tell the address type; only for IPv4 are the remaining address and port
  // exactly six bytes.
  const std::string reply = readN(4);
  if (reply.size() != 4 || reply[1] != 0) return done("UDP ASSOCIATE refused");
  if (reply[3] != 1) return done("relay address is not IPv4");
  const std::string bound = readN(6);
  if (bound.size() != 6) return done("short UDP ASSOCIATE reply");
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  // Address and port arrive in network byte order, just as sockaddr_in stores them, so neither is
  // converted.
  std::memcpy(&relay.sin_addr, bound.data(), 4);
  std::memcpy(&relay.sin_port, bound.data() + 4, 2);
  // An all-zero address means the relay is on the proxy's own host, here loopback.
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  // Completes the 10-byte header with the port, high byte first: 5353 becomes 0x14 0xe9.
  header.push_back(static_cast<char>(echoPort >> 8));
  header.push_back(static_cast<char>(echoPort & 0xff));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string datagram = header + payloads[i];
    bool back = false;
    // UDP may lose a datagram, so it is sent up to four times, with a wait of two seconds for each
    // reply.
    for (int attempt = 0; attempt < 4 && !back; ++attempt) {
      ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      pollfd p{udp, POLLIN, 0};
      while (!back && ::poll(&p, 1, 2000) > 0) {
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
        if (n < 10) return done("short datagram from the relay");
        buf.resize(static_cast<std::size_t>(n));
        if (buf.substr(0, 10) != header) return done("a reply that does not name the echo as its sender");
        // A payload from an earlier round is skipped, since a resent datagram can be echoed twice;
        // one that was never sent ends the test with an error.
        const std::string payload = buf.substr(10);
        if (payload == payloads[i]) {
          back = true;
        } else if (std::find(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(i), payload) ==
                   payloads.begin() + static_cast<std::ptrdiff_t>(i)) {
          return done("a reply of " + std::to_string(payload.size()) + " bytes that was never sent");
        }
      }
    }
    if (!back) return done("no reply to a datagram of " + std::to_string(payloads[i].size()) + " bytes");
  }
  return done("");
}

}  // namespace velmora::testing::nodes
