// Socket owners from the IP Helper tables: the extended TCP and UDP tables carry the
// owning process id of each local endpoint; the program path comes from the process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/component/process/process.h"

namespace velmora::engine::process {
namespace {

std::string narrow(const wchar_t* text, DWORD length) {
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out;
}

template <class Fetch>
std::vector<unsigned char> fetchTable(Fetch fetch) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = fetch(buffer.data(), &size);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 4096);
  }
  return {};
}

// The row whose local endpoint is `address`:`port` (network byte order); for IPv4 a
// wildcard bind (0.0.0.0) answers when no exact row does.
template <class Table>
std::optional<DWORD> scanRows(const std::vector<unsigned char>& raw, const unsigned char* address, u_short netPort) {
  if (raw.empty()) return std::nullopt;
  const auto* rows = reinterpret_cast<const Table*>(raw.data());
  std::optional<DWORD> wildcard;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (static_cast<u_short>(row.dwLocalPort) != netPort) continue;
    if constexpr (requires { row.ucLocalAddr; }) {
      if (std::memcmp(row.ucLocalAddr, address, 16) == 0) return row.dwOwningPid;
    } else {
      if (std::memcmp(&row.dwLocalAddr, address, 4) == 0) return row.dwOwningPid;
      if (row.dwLocalAddr == 0 && !wildcard) wildcard = row.dwOwningPid;
    }
  }
  return wildcard;
}

std::optional<DWORD> findPid(Network network, bool v6, const unsigned char* address, std::uint16_t port) {
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  const u_short netPort = htons(port);
  if (network == Network::Tcp) {
    auto table = fetchTable([&](void* data, DWORD* size) {
      return GetExtendedTcpTable(data, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    return v6 ? scanRows<MIB_TCP6TABLE_OWNER_PID>(table, address, netPort)
              : scanRows<MIB_TCPTABLE_OWNER_PID>(table, address, netPort);
  }
  auto table = fetchTable(
      [&](void* data, DWORD* size) { return GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0); });
  return v6 ? scanRows<MIB_UDP6TABLE_OWNER_PID>(table, address, netPort)
            : scanRows<MIB_UDPTABLE_OWNER_PID>(table, address, netPort);
}

}  // namespace

Result<Owner> FindProcess(Network network, std::string_view ip, std::uint16_t port) {
  const std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  std::optional<DWORD> pid;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    pid = findPid(network, false, reinterpret_cast<const unsigned char*>(&v4), port);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    pid = findPid(network, true, reinterpret_cast<const unsigned char*>(&v6), port);
    // A dual-stack socket may be listed in the IPv4 table under the mapped address.
    if (!pid && IN6_IS_ADDR_V4MAPPED(&v6)) pid = findPid(network, false, v6.s6_addr + 12, port);
  } else {
    return failf("invalid address: {}", ip);
  }
  // Pid 0 is the idle process: a table that cannot tell the owner reports it.
  if (!pid || *pid == 0) return fail("process not found");
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (process == nullptr) return failf("open process {}: error {}", *pid, GetLastError());
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!ok) return failf("read process path: error {}", GetLastError());
  return Owner{narrow(path.data(), length), 0};
}

}  // namespace velmora::engine::process
