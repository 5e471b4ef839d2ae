// The owner lookup against sockets this test process opens itself: the answer must be
// this very program.
#include "engine/component/process/process.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
using socket_t = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#endif

namespace velmora::engine::process {
namespace {

// The expected answer for the lookups: the path of the running executable, in UTF-8 on Windows and
// read from /proc elsewhere.
std::string ownPath() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // The first call has no output buffer and returns the size needed. Because the input length is
  // given, neither call counts or writes a terminator.
  const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
#else
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // readlink adds no terminator, so its result sets the length; a failure gives an empty string.
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
#endif
}

void closeSocket(socket_t s) {
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

// The sockets are bound to port 0, so the system chooses the port and this reads it back in host
// byte order.
std::uint16_t boundPort(socket_t s) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Wine lists sockets but leaves their owning process ids at 0.
bool underWine() {
#ifdef _WIN32
  // Wine's ntdll exports this function and the one of Windows does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Winsock calls fail until the library has been started in the process.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
  }
};

TEST_F(ProcessTest, FindsTheOwnerOfOwnTcpAndUdpSockets) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  socket_t listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  sockaddr_in target = loopback;
  target.sin_port = htons(boundPort(listener));
  // A lookup goes by the local address and port alone, and the system may give the same
  // ephemeral port to another process's connection elsewhere at the same time (other tests
  // run beside this one): such a port is given back and another one tried.
  socket_t client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
  auto owner = FindProcess(Network::Tcp, "127.0.0.1", boundPort(client));
  for (int retry = 0; retry < 5 && owner && owner->path != ownPath(); ++retry) {
    socket_t next = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(next, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    closeSocket(client);
    client = next;
    owner = FindProcess(Network::Tcp, "127.0.0.1", boundPort(client));
  }
  if (!owner && underWine()) {
    closeSocket(client);
    closeSocket(listener);
    GTEST_SKIP() << "Wine's socket tables carry no owning process ids: " << owner.error().message();
  }
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_EQ(owner->path, ownPath());
  EXPECT_EQ(baseName(owner->path), baseName(ownPath()));
#ifndef _WIN32
  EXPECT_EQ(owner->uid, getuid());
#endif
  // The mapped IPv6 spelling names the same socket.
  auto mapped = FindProcess(Network::Tcp, "::ffff:127.0.0.1", boundPort(client));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_EQ(mapped->path, ownPath());

  socket_t udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
  auto udpOwner = FindProcess(Network::Udp, "127.0.0.1", boundPort(udp));
  ASSERT_TRUE(udpOwner.has_value()) << udpOwner.error().message();
  EXPECT_EQ(udpOwner->path, ownPath());

  closeSocket(client);
  closeSocket(listener);
  closeSocket(udp);
}

TEST_F(ProcessTest, UnknownSocketsAndBadAddresses) {
  // Port 1 on loopback is bound by nobody here.
  EXPECT_FALSE(FindProcess(Network::Tcp, "127.0.0.1", 1).has_value());
  // An address that does not parse has its own error, distinct from a socket that is not found.
  auto bad = FindProcess(Network::Udp, "not-an-ip", 53);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid address: not-an-ip");
  // Both separators have to work on whichever platform runs the test.
  EXPECT_EQ(baseName("C:\\Program Files\\App\\app.exe"), "app.exe");
  EXPECT_EQ(baseName("/usr/bin/curl"), "curl");
}

}  // namespace
}  // namespace velmora::engine::process
