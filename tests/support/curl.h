// Debian's curl as the real client of the proxy tests: runs one command line and returns
// what curl wrote (body, or the -w text; its complaints too unless `withErrors` is off), with
// curl's own time limit.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace velmora::testing {

inline std::string runCurl(const std::string& args, int seconds = 10, bool withErrors = true) {
  const std::string cmd =
      "curl -s -m " + std::to_string(seconds) + " " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

}  // namespace velmora::testing
