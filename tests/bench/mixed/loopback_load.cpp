#include "tests/bench/mixed/loopback_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace velmora::bench {
namespace {

// One string per thread, so parallel clients don't overwrite each other's reason. openVia and
// httpGet clear it on entry, so read it before the next call.
thread_local std::string failure;

// Records why the step `what` failed: the system error of a failed call, or the end of
// the stream (or time-out) a read ran into.
bool failed(const char* what, ssize_t n = -1) {
  // Zero must be tested first: a recv that returns 0 leaves errno alone, so errno would name some
  // older error.
  if (n == 0) {
    failure = std::string(what) + ": end of stream";
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The sockets are blocking, so EAGAIN here means that the SO_RCVTIMEO or SO_SNDTIMEO limit
    // from connectLoopback ran out.
    failure = std::string(what) + ": timed out (10 s)";
  } else {
    failure = std::string(what) + ": " + std::strerror(errno);
  }
  return false;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show up as
// an error here instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return failed("send", n);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Never asks for more than is still missing, so bytes that follow stay in the socket for the next
// read.
bool recvExact(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return failed("recv", n);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the blank line; whatever came after it stays in `rest`.
bool readHead(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  std::string data;
  for (;;) {
    // Searches all the data gathered so far, not just the last piece, because the blank line can
    // be split between two reads.
    const auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      rest = data.substr(end + 4);
      return true;
    }
    if (data.size() > 65536) {
      failure = "head: over 64 KiB";
      return false;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return failed(data.empty() ? "head: recv before any byte" : "head: recv inside the head", n);
    data.append(buf, static_cast<std::size_t>(n));
  }
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failed("socket");
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Recorded before the close, which could change errno.
    failed("connect");
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A stalled proxy ends the measurement with a failure instead of hanging the run.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool socks5(int fd, int targetPort) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char choice[2];
  if (!sendAll(fd, hello, sizeof hello) || !recvExact(fd, choice, 2)) {
    failure = "socks5 method: " + failure;
    return false;
  }
  if (choice[0] != 5 || choice[1] != 0) {
    failure = "socks5 method: refused";
    return false;
  }
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(targetPort >> 8),
                                   static_cast<unsigned char>(targetPort & 0xff)};
  unsigned char reply[4];
  if (!sendAll(fd, request, sizeof request) || !recvExact(fd, reply, 4)) {
    failure = "socks5 reply: " + failure;
    return false;
  }
  if (reply[1] != 0) {
    failure = "socks5 reply: status " + std::to_string(reply[1]);
    return false;
  }
  std::size_t left = 0;
  if (reply[3] == 1) {
    left = 4 + 2;
  } else if (reply[3] == 4) {
    left = 16 + 2;
  } else if (reply[3] == 3) {
    unsigned char len;
    if (!recvExact(fd, &len, 1)) return false;
    left = len + 2u;
  } else {
    return false;
  }
  unsigned char bound[258];
  return recvExact(fd, bound, left);
}

bool httpConnect(int fd, int targetPort) {
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::string head, rest;
  if (!sendAll(fd, request.data(), request.size()) || !readHead(fd, head, rest)) {
    failure = "connect answer: " + failure;
    return false;
  }
  if (head.find(" 200") == std::string::npos) {
    failure = "connect answer: bad status " + head.substr(0, head.find('\r'));
    return false;
  }
  // A proxy that sent bytes of the tunnel with its answer would break the count.
  if (!rest.empty()) {
    failure = "connect answer: bytes after the head";
    return false;
  }
  return true;
}

}  // namespace

const char* viaName(Via via) {
  switch (via) {
    case Via::Direct: return "direct";
    case Via::Socks5: return "socks5";
    case Via::HttpConnect: return "http-connect";
  }
  return "?";
}

const std::string& lastFailure() { return failure; }

// On success the caller owns the socket; on a failed handshake it is closed here.
int openVia(Via via, int proxyPort, int targetPort) {
  failure.clear();
  const int fd = connectLoopback(via == Via::Direct ? targetPort : proxyPort);
  if (fd < 0) return -1;
  bool ok = true;
  if (via == Via::Socks5) ok = socks5(fd, targetPort);
  if (via == Via::HttpConnect) ok = httpConnect(fd, targetPort);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::int64_t httpGet(int fd, const std::string& path, bool close) {
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  std::string head, rest;
  failure.clear();
  if (!sendAll(fd, request.data(), request.size()) || !readHead(fd, head, rest)) {
    failure = "get: " + failure;
    return -1;
  }
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
    failure = "get: bad status " + head.substr(0, head.find('\r'));
    return -1;
  }
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("content-length:");
  if (at == std::string::npos) {
    failure = "get: no content-length";
    return -1;
  }
  const std::int64_t length = std::stoll(lower.substr(at + 15));
  std::int64_t got = static_cast<std::int64_t>(rest.size());
  static thread_local std::vector<char> buf(1 << 18);
  while (got < length) {
    const ssize_t n =
        ::recv(fd, buf.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length - got), 0);
    if (n <= 0) {
      failed("get body", n);
      failure += " after " + std::to_string(got) + " of " + std::to_string(length) + " bytes";
      return -1;
    }
    got += n;
  }
  return got == length ? got : -1;
}

TreeFigures treeFigures(int root) {
  // Parent of every process, then the tree below `root`.
  std::multimap<int, int> children;
  struct Own {
    long rssKiB;
    double cpu;
    double user;
  };
  std::map<int, Own> own;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long pageKiB = ::sysconf(_SC_PAGESIZE) / 1024;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The name in parentheses may itself hold spaces or parentheses, so fields are counted from
    // the last one: "7 (a) b) S 1" yields "S 1".
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 22) continue;
    const int pid = std::stoi(name);
    // After the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21) in pages.
    children.emplace(std::stoi(f[1]), pid);
    // Times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    own[pid] = {std::stol(f[21]) * pageKiB, (std::stod(f[11]) + std::stod(f[12])) / tick, std::stod(f[11]) / tick};
  }
  TreeFigures total;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int pid = stack.back();
    stack.pop_back();
    // A process that was gone during the scan adds nothing, so an unknown root gives all zeros.
    if (auto it = own.find(pid); it != own.end()) {
      total.rssKiB += it->second.rssKiB;
      total.cpuSeconds += it->second.cpu;
      total.userSeconds += it->second.user;
    }
    auto [b, e] = children.equal_range(pid);
    for (auto it = b; it != e; ++it) stack.push_back(it->second);
  }
  return total;
}

// Each probe is a real connection, closed at once. Refused attempts leave their reason in
// `failure` until openVia or httpGet clears it.
bool waitAccepting(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

namespace {
// Pids to signal, 0 for a free slot. Atomics, because the signal handler reads them while other
// code may be changing them.
std::atomic<int> children[16];

// Restores the default action and raises the signal again, so this process still ends by that
// signal after its children were told.
void endChildren(int sig) {
  for (auto& pid : children) {
    if (const int p = pid.load(); p > 0) ::kill(p, SIGTERM);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void endChildrenOnSignal(int pid) {
  for (auto& slot : children) {
    // Must be reset for each slot: a failed exchange writes the slot's current pid into it.
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) break;
  }
  ::signal(SIGTERM, endChildren);
  ::signal(SIGINT, endChildren);
}

// Frees the slot, so that a later signal can't hit an unrelated process that was given the same
// pid.
void forgetChild(int pid) {
  for (auto& slot : children) {
    int expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
}

void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. `p` runs from 0 to 1; no samples
// give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds down to an existing sample without interpolating: for 10 samples and 0.99, 8.91 becomes
  // index 8, the second largest.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

}  // namespace velmora::bench
