// Socket owners from procfs: /proc/net/{tcp,tcp6,udp,udp6} give the socket's inode and
// uid for a local address; the process holding that inode is found among /proc/<pid>/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/component/process/process.h"

namespace velmora::engine::process {
namespace {

// An address in the 16-byte IPv6 form; IPv4 becomes ::ffff:a.b.c.d.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
  std::array<unsigned char, 16> out{};
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The ::ffff: prefix lets IPv4 and IPv4-mapped addresses compare equal as plain bytes,
    // whichever table they come from.
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isAny(const std::array<unsigned char, 16>& a) {
  static const std::array<unsigned char, 16> kZero{};
  std::array<unsigned char, 16> mappedZero{};
  mappedZero[10] = mappedZero[11] = 0xFF;
  return a == kZero || a == mappedZero;
}

// procfs prints addresses as 32-bit words in host byte order, in hexadecimal.
std::optional<std::array<unsigned char, 16>> parseProcAddress(std::string_view hex) {
  std::array<unsigned char, 16> out{};
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  // Eight digits make one word for IPv4, and 32 digits make four for IPv6.
  const std::size_t words = hex.size() / 8;
  std::array<unsigned char, 16> raw{};
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = hex[w * 8 + i];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else
        return std::nullopt;
    }
    std::memcpy(raw.data() + w * 4, &value, 4);  // back to the kernel's byte order
  }
  if (words == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, raw.data(), 4);
  } else {
    out = raw;
  }
  return out;
}

struct SocketEntry {
  unsigned long inode = 0;
  std::uint32_t uid = 0;
};

// The entry for the local address, preferring an exact address over a wildcard bind.
std::optional<SocketEntry> findSocket(const std::vector<std::string>& tables, const std::array<unsigned char, 16>& want,
                                      std::uint16_t port) {
  // Kept aside until all tables are read, since an exact match may still follow, even in the
  // second table. The first wildcard found wins.
  std::optional<SocketEntry> wildcard;
  for (const auto& table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      // The columns are separated by blanks and read by position, so the unused ones must be
      // extracted too in order to reach uid and inode. A line with fewer than ten is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode))
        continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal as well: "0100007F:1F90" means port 8080. Unlike the address, it
      // is printed as an ordinary number and needs no byte swapping.
      const auto localPort = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (localPort != port) continue;
      auto address = parseProcAddress(std::string_view(local).substr(0, colon));
      if (!address) continue;
      SocketEntry entry{std::stoul(inode), static_cast<std::uint32_t>(std::stoul(uid))};
      if (entry.inode == 0) continue;  // a socket in TIME_WAIT belongs to no one
      if (*address == want) return entry;
      // A wildcard socket counts whatever family was asked for, because a socket bound to :: can
      // also carry IPv4 traffic.
      if (isAny(*address) && !wildcard) wildcard = entry;
    }
  }
  return wildcard;
}

std::optional<int> pidOfInode(unsigned long inode) {
  // The link target of a socket descriptor has this form, such as "socket:[12345]", so the inode
  // can be compared as text.
  const std::string needle = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    // Process directories are named by their pid; other entries such as "self" and "net" are
    // passed over.
    if (name[0] < '0' || name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    // The process may have ended since the listing, or its descriptors may be closed to this user.
    // The search goes on with the next one, so such an owner ends up as not found.
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      // Long enough for any socket link: the fixed text and a 20-digit inode take 29 characters. A
      // longer target is cut off and can't equal the needle.
      std::array<char, 64> target{};
      const std::string link = fdDir + "/" + fd->d_name;
      // readlink adds no terminating null, so the comparison uses the returned length.
      const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
      if (n > 0 && needle == std::string_view(target.data(), static_cast<std::size_t>(n))) {
        found = std::atoi(name);
        break;
      }
    }
    closedir(fds);
    // The first process holding the inode is taken, even if others share the socket, for instance
    // after a fork.
    if (found) break;
  }
  closedir(proc);
  return found;
}

}  // namespace

Result<Owner> FindProcess(Network network, std::string_view ip, std::uint16_t port) {
  auto want = parseAddress(ip);
  if (!want) return failf("invalid address: {}", ip);
  const std::vector<std::string> tables = network == Network::Tcp
                                              ? std::vector<std::string>{"/proc/net/tcp", "/proc/net/tcp6"}
                                              : std::vector<std::string>{"/proc/net/udp", "/proc/net/udp6"};
  // The steps are separate snapshots: the socket may close or the process may exit between them,
  // and the lookup then ends in an error.
  auto socket = findSocket(tables, *want, port);
  if (!socket) return fail("process not found");
  auto pid = pidOfInode(socket->inode);
  if (!pid) return fail("process not found");
  std::array<char, 4096> path{};
  const std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  const ssize_t n = readlink(exe.c_str(), path.data(), path.size() - 1);
  if (n <= 0) return failf("read process path: {}", std::strerror(errno));
  // The uid comes from the socket table, not from the process that was found.
  return Owner{std::string(path.data(), static_cast<std::size_t>(n)), socket->uid};
}

}  // namespace velmora::engine::process
