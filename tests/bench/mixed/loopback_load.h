// Blocking loopback clients for the benchmarks: one connection to a target, straight or
// through a SOCKS5 or HTTP proxy, a GET whose body is counted, and the figures of a
// process tree read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::bench {

enum class Via { Direct, Socks5, HttpConnect };

const char* viaName(Via via);

// A connected socket to 127.0.0.1:targetPort, through the proxy at proxyPort when `via`
// says so (the handshake done), or -1.
int openVia(Via via, int proxyPort, int targetPort);

// Sends "GET path" and reads the answer; the body length, or -1 on any failure.
// With `close` set the request asks the server to close the connection after it.
std::int64_t httpGet(int fd, const std::string& path, bool close);

// Resident set (KiB) and CPU time (seconds) of `pid` and every process below it.
struct TreeFigures {
  long rssKiB = 0;
  double cpuSeconds = 0;
  double userSeconds = 0;  // the part of cpuSeconds spent outside the kernel
};
TreeFigures treeFigures(int pid);

// Waits until 127.0.0.1:port accepts, up to timeoutMs.
bool waitAccepting(int port, int timeoutMs);

// Ends the child `pid` too when this process is interrupted or terminated.
void endChildrenOnSignal(int pid);
// After the child ended.
void forgetChild(int pid);

// Raises the open-file limit to the hard limit (children inherit it).
void raiseFileLimit();

// What the last failed openVia or httpGet on this thread ran into, e.g. "connect: Connection
// refused" or "answer: short read after 0 bytes"; empty after a success.
const std::string& lastFailure();

double percentile(std::vector<double> samples, double p);

}  // namespace velmora::bench
