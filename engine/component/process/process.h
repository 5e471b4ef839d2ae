// Which local program owns a client socket: the tunnel's find-process step asks for the
// process behind a connection's source address, for PROCESS-NAME and UID rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::engine::process {

enum class Network { Tcp, Udp };

struct Owner {
  std::string path;       // full path of the program
  std::uint32_t uid = 0;  // owner on POSIX systems; 0 on Windows
};

// The owner of the local socket bound to `ip`:`port` (the connection's source as the
// listener saw it). `ip` is an IPv4 or IPv6 literal; IPv4-mapped forms match both ways.
// Reads the system's socket tables; callers keep it off hot paths (it runs only when a
// rule needs the process, at most once per connection).
Result<Owner> FindProcess(Network network, std::string_view ip, std::uint16_t port);

// The last path element, for the Process field ("/usr/bin/curl" → "curl").
std::string baseName(std::string_view path);

}  // namespace velmora::engine::process
