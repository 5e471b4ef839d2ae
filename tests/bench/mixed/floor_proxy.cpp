// The floor of the short-connection figure: the least a proxy can do per connection on
// this machine. One epoll loop per thread, SOCKS5 no-auth CONNECT and HTTP CONNECT to an
// IPv4 address, a nonblocking connect, a plain copy both ways, close. No rules, no
// counting, no logging. Bench-only: it is not a product part and not a peer for a goal.
// Each kernel-level choice is a flag, so the bench can measure it against the same
// forwarder without it:
//
//   velmora_floor_proxy PORT [flag=value ...]
//     threads=2      event loops (one per core of the bench's pinning)
//     reuseport=1    one listener per loop on a shared port (0: one listener, all loops
//                    wait on it with EPOLLEXCLUSIVE)
//     accept4=1      accept4 with SOCK_NONBLOCK (0: accept, then fcntl)
//     defer=0        TCP_DEFER_ACCEPT on the listener (seconds)
//     nodelay=1      TCP_NODELAY on both sockets
//     quickack=1     0: TCP_QUICKACK off after each read (delayed ACKs ride on replies)
//     epoll=once     once: each socket added once for in and out, edge-triggered;
//                    mod: level-triggered, interest changed as the state needs it
//     close=close    close: both sockets closed when the server ends; shutdown: the
//                    client gets a FIN and its own close is awaited
//     reads=one      one: each handshake step read in one read; exact: length fields
//                    first, then the rest, as a naive parser would
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int threads = 2;
  bool reusePort = true;
  bool accept4 = true;
  int defer = 0;
  bool noDelay = true;
  bool quickAck = true;
  bool epollOnce = true;
  bool shutdownFirst = false;
  bool exactReads = false;
};
Options opt;

enum class State { Greeting, Request, HttpHead, Connecting, Relay, Draining, Dead };

struct Conn {
  State state = State::Greeting;
  int client = -1;
  int server = -1;
  bool http = false;
  // Client to server bytes waiting (the handshake's rest or a short write), and back.
  char up[16384];
  std::size_t upLen = 0;
  char down[16384];
  std::size_t downLen = 0;
  std::size_t have = 0;  // handshake bytes read so far (in `up`)
  bool serverEnded = false;
  bool lastReadGot = false;  // the last handshake read brought bytes
};

// The epoll cookie tells which socket of which connection woke.
void* tag(Conn* c, bool server) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(c) | (server ? 1u : 0u));
}

void setNoDelay(int fd) {
  if (!opt.noDelay) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
void quickAckOff(int fd) {
  if (opt.quickAck) return;
  const int zero = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
}

class Loop {
 public:
  Loop(int listener, bool ownListener) : listener_(listener) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | (ownListener ? 0u : static_cast<unsigned>(EPOLLEXCLUSIVE));
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(ep_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          acceptAll();
          continue;
        }
        const auto bits = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
        Conn* c = reinterpret_cast<Conn*>(bits & ~std::uintptr_t{1});
        if (c->state != State::Dead) onEvent(c, (bits & 1) != 0, events[i].events);
      }
      // Later events of the same batch may still name a connection that ended.
      for (Conn* c : dead_) delete c;
      dead_.clear();
    }
  }

 private:
  void add(int fd, void* cookie, unsigned events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = cookie;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void mod(int fd, void* cookie, unsigned events) {
    if (opt.epollOnce) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = cookie;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }
  unsigned initial() const { return opt.epollOnce ? (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET) : EPOLLIN; }

  void acceptAll() {
    for (int round = 0; round < 64; ++round) {
      int fd;
      if (opt.accept4) {
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      } else {
        fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      if (fd < 0) return;
      setNoDelay(fd);
      auto* c = new Conn;
      c->client = fd;
      add(fd, tag(c, false), initial());
      // With TCP_DEFER_ACCEPT the first bytes are there already.
      if (opt.defer > 0) onClientReadable(c);
    }
  }

  void end(Conn* c) {
    if (c->client >= 0) ::close(c->client);
    if (c->server >= 0) ::close(c->server);
    c->state = State::Dead;
    dead_.push_back(c);
  }

  // Reads into the handshake buffer; false when the connection ended.
  bool readMore(Conn* c, std::size_t want) {
    const std::size_t room = sizeof c->up - c->have;
    const ssize_t n = ::recv(c->client, c->up + c->have, opt.exactReads ? std::min(want, room) : room, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      end(c);
      return false;
    }
    c->lastReadGot = n > 0;
    if (n > 0) {
      c->have += static_cast<std::size_t>(n);
      quickAckOff(c->client);
    }
    return true;
  }

  void reply(Conn* c, const void* data, std::size_t size) { (void)!::send(c->client, data, size, MSG_NOSIGNAL); }

  void onEvent(Conn* c, bool server, unsigned events) {
    if (server) {
      if (c->state == State::Connecting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(c);
        return;
      }
      if (c->state == State::Relay) relayDown(c);
      return;
    }
    if (c->state == State::Relay) {
      if ((events & EPOLLOUT) && c->downLen > 0) {
        if (!flushDown(c)) return;
      }
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) relayUp(c);
      return;
    }
    if (c->state == State::Connecting) {
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) end(c);
      return;
    }
    if (c->state == State::Draining) {
      char sink[512];
      for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(c->client, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          end(c);
          return;
        }
        if (n < 0) return;
      }
      return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onClientReadable(c);
  }

  void onClientReadable(Conn* c) {
    if (c->state == State::Greeting && c->have == 0) {
      if (opt.exactReads) {
        if (!readMore(c, 2)) return;
      } else if (!readMore(c, sizeof c->up)) {
        return;
      }
      if (c->have == 0) return;
      if (c->up[0] != 5) {
        c->http = true;
        c->state = State::HttpHead;
      }
    } else {
      std::size_t want = sizeof c->up - c->have;
      if (c->state == State::Greeting) want = 2 + static_cast<unsigned char>(c->up[1]) - c->have;
      if (c->state == State::Request) want = c->have < 4 ? 4 - c->have : 10 - c->have;
      if (!readMore(c, want)) return;
    }
    if (c->state == State::Greeting) {
      if (c->have < 2 || c->have < 2u + static_cast<unsigned char>(c->up[1])) {
        if (opt.exactReads && c->have >= 2 && c->lastReadGot) onClientReadable(c);
        return;
      }
      static const char kNoAuth[2] = {5, 0};
      reply(c, kNoAuth, 2);
      c->have = 0;
      c->state = State::Request;
      return;
    }
    if (c->state == State::Request) {
      if (c->have < 10) {
        if (opt.exactReads && c->have >= 4 && c->lastReadGot) onClientReadable(c);
        return;
      }
      if (c->up[1] != 1 || c->up[3] != 1) {
        end(c);
        return;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, c->up + 4, 4);
      std::memcpy(&to.sin_port, c->up + 8, 2);
      c->upLen = c->have - 10;
      std::memmove(c->up, c->up + 10, c->upLen);
      dial(c, to);
      return;
    }
    // HTTP: "CONNECT a.b.c.d:port HTTP/1.1" and headers up to the blank line.
    const std::string_view head(c->up, c->have);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (c->have == sizeof c->up) this->end(c);
      return;
    }
    const auto sp = head.find(' ');
    const auto colon = head.find(':', sp);
    const auto sp2 = head.find(' ', sp + 1);
    if (head.substr(0, sp) != "CONNECT" || colon == std::string_view::npos || sp2 == std::string_view::npos) {
      this->end(c);
      return;
    }
    const std::string host(head.substr(sp + 1, colon - sp - 1));
    const int port = std::atoi(std::string(head.substr(colon + 1, sp2 - colon - 1)).c_str());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
      this->end(c);
      return;
    }
    c->upLen = c->have - (end + 4);
    std::memmove(c->up, c->up + end + 4, c->upLen);
    dial(c, to);
  }

  void dial(Conn* c, const sockaddr_in& to) {
    c->server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->server < 0) {
      end(c);
      return;
    }
    setNoDelay(c->server);
    c->state = State::Connecting;
    const int rc = ::connect(c->server, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno != EINPROGRESS) {
      end(c);
      return;
    }
    add(c->server, tag(c, true), opt.epollOnce ? initial() : static_cast<unsigned>(EPOLLOUT));
    // The client says nothing until it has the answer.
    mod(c->client, tag(c, false), 0);
  }

  void onConnected(Conn* c) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c->server, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      end(c);
      return;
    }
    static const char kSocksOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    static const char kHttpOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (c->http) {
      reply(c, kHttpOk, sizeof kHttpOk - 1);
    } else {
      reply(c, kSocksOk, sizeof kSocksOk);
    }
    c->state = State::Relay;
    mod(c->server, tag(c, true), EPOLLIN);
    mod(c->client, tag(c, false), EPOLLIN);
    if (c->upLen > 0) (void)!::send(c->server, c->up, c->upLen, MSG_NOSIGNAL);
    c->upLen = 0;
  }

  // Client to server; the request is small, so a short write only happens when the
  // server stopped reading and the connection is ended.
  void relayUp(Conn* c) {
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::recv(c->client, c->up, sizeof c->up, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        end(c);
        return;
      }
      if (n < 0) return;
      quickAckOff(c->client);
      if (::send(c->server, c->up, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        end(c);
        return;
      }
    }
  }

  bool flushDown(Conn* c) {
    const ssize_t w = ::send(c->client, c->down, c->downLen, MSG_NOSIGNAL);
    if (w < 0 && errno == EAGAIN) return false;
    if (w < 0) {
      end(c);
      return false;
    }
    std::memmove(c->down, c->down + w, c->downLen - static_cast<std::size_t>(w));
    c->downLen -= static_cast<std::size_t>(w);
    if (c->downLen > 0) return false;
    mod(c->client, tag(c, false), EPOLLIN);
    if (c->serverEnded) {
      finish(c);
      return false;
    }
    relayDown(c);
    return false;
  }

  void relayDown(Conn* c) {
    if (c->downLen > 0) return;  // waiting for the client to take the last piece
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::recv(c->server, c->down, sizeof c->down, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        finish(c);
        return;
      }
      if (n < 0) return;
      ssize_t w = ::send(c->client, c->down, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) w = 0;
      if (w < 0) {
        end(c);
        return;
      }
      if (w < n) {
        c->downLen = static_cast<std::size_t>(n - w);
        std::memmove(c->down, c->down + w, c->downLen);
        mod(c->client, tag(c, false), EPOLLIN | EPOLLOUT);
        return;
      }
    }
  }

  // The server ended: the client gets everything and then the end.
  void finish(Conn* c) {
    c->serverEnded = true;
    if (c->downLen > 0) return;
    if (!opt.shutdownFirst) {
      end(c);
      return;
    }
    ::shutdown(c->client, SHUT_WR);
    ::close(c->server);
    c->server = -1;
    c->state = State::Draining;
  }

  int ep_;
  int listener_;
  std::vector<Conn*> dead_;
};

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opt.reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (opt.defer > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &opt.defer, sizeof opt.defer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

bool flag(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora_floor_proxy PORT [flag=value ...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (flag(arg, "threads", v))
      opt.threads = std::max(1, std::min(16, std::atoi(v.c_str())));
    else if (flag(arg, "reuseport", v))
      opt.reusePort = v == "1";
    else if (flag(arg, "accept4", v))
      opt.accept4 = v == "1";
    else if (flag(arg, "defer", v))
      opt.defer = std::atoi(v.c_str());
    else if (flag(arg, "nodelay", v))
      opt.noDelay = v == "1";
    else if (flag(arg, "quickack", v))
      opt.quickAck = v == "1";
    else if (flag(arg, "epoll", v))
      opt.epollOnce = v == "once";
    else if (flag(arg, "close", v))
      opt.shutdownFirst = v == "shutdown";
    else if (flag(arg, "reads", v))
      opt.exactReads = v == "exact";
    else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> threads;
  const int shared = opt.reusePort ? -1 : listenOn(port);
  for (int t = 0; t < opt.threads; ++t) {
    const int listener = opt.reusePort ? listenOn(port) : shared;
    threads.emplace_back([listener] { Loop(listener, opt.reusePort).run(); });
  }
  for (auto& t : threads) t.join();
  return 0;
}
