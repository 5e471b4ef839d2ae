// The loopback listener probe through Winsock.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "cmd/velmora-core/sys/sysproxy_backup.h"

namespace velmora::core::sys {
namespace {

bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// 1: connected, 0: refused, -1: no answer in time or no socket (something may be there).
int tryConnect(const sockaddr* addr, int len, int family, std::chrono::milliseconds limit) {
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  int result = 0;
  if (::connect(s, addr, len) == 0) {
    result = 1;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{0, static_cast<long>(std::chrono::microseconds(limit).count())};
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == 0) {
      result = -1;
    } else if (r > 0) {
      result = FD_ISSET(s, &writable) ? 1 : 0;
    }
  }
  ::closesocket(s);
  return result;
}

}  // namespace

bool loopbackListenerPresent(const LoopbackServer& server) {
  if (!winsockReady()) return true;
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const u_short port = ::htons(static_cast<u_short>(server.port));
  auto v4 = [&](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    if (::inet_pton(AF_INET, text, &a.sin_addr) != 1) return 0;
    return tryConnect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET, kLimit);
  };
  auto v6 = [&]() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    a.sin6_addr = in6addr_loopback;
    return tryConnect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET6, kLimit);
  };
  int r;
  if (server.host == "::1") {
    r = v6();
  } else if (server.host.find_first_not_of("0123456789.") == std::string::npos) {
    r = v4(server.host.c_str());
  } else {
    r = v4("127.0.0.1");
    if (r == 0) r = v6();
  }
  return r != 0;
}

}  // namespace velmora::core::sys
