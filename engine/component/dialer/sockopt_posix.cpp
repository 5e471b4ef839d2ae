/*
 * Applies the outgoing-socket options through setsockopt, with support decided at compile time by
 * whether the headers define each option. An unsupported interface binding is an error, while an
 * unsupported mark or Fast Open quietly succeeds.
 */
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "engine/component/dialer/sockopt.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace velmora::engine::dialer {

Result<> bindToInterface(NativeSocket socket, bool /*ipv6*/, const std::string& interfaceName) {
#ifdef SO_BINDTODEVICE
  // The length leaves out the terminating NUL; an empty name gives length 0, which on Linux
  // removes a binding instead of making one.
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                   static_cast<socklen_t>(interfaceName.size())) != 0) {
    return failf("bind interface {}: {}", interfaceName, std::strerror(errno));
  }
  return {};
#else
  (void)socket;
  return failf("bind interface {}: not supported on this platform", interfaceName);
#endif
}

Result<> setRoutingMark(NativeSocket socket, std::uint32_t mark) {
#ifdef SO_MARK
  const unsigned int value = mark;
  if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
    return failf("set routing mark {}: {}", mark, std::strerror(errno));
  }
#else
  (void)socket;
  (void)mark;
#endif
  return {};
}

Result<> enableFastOpen(NativeSocket socket) {
#ifdef TCP_FASTOPEN_CONNECT
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) != 0) {
    return failf("enable tcp fast open: {}", std::strerror(errno));
  }
#else
  (void)socket;
#endif
  return {};
}

int multipathProtocol() {
#ifdef __linux__
  // Decided by the build target alone, so a running kernel with MPTCP disabled shows up only when
  // the socket is opened.
  return IPPROTO_MPTCP;
#else
  return 0;
#endif
}

}  // namespace velmora::engine::dialer
