// A DNS-over-QUIC server for tests (RFC 9250, on the server side of the same QUIC
// library): ALPN "doq", one query per client stream, answered by forwarding the query over
// UDP to an upstream DNS server (dnsmasq in the tests). Names beginning "slow" are never
// answered, so a client has to give up on them. With the ALPN "h3" it serves DNS over
// HTTPS on HTTP/3 instead: POST /dns-query (other paths answer 404).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::engine::dns::test {

struct DoqStats {
  std::atomic<int> connections{0};  // QUIC connections accepted
  std::atomic<int> queries{0};      // complete queries read
  std::atomic<int> nonZeroIds{0};   // queries whose message id was not 0
  std::atomic<int> cancelled{0};    // streams the client reset with DOQ_REQUEST_CANCELLED
};

class DoqServer {
 public:
  // Listens on 127.0.0.1 (a free port) and runs on its own thread; certificate for
  // "localhost" and 127.0.0.1, self-signed. `alpn` is the one protocol it accepts.
  explicit DoqServer(std::uint16_t upstreamPort, std::string alpn = "doq");
  ~DoqServer();

  std::uint16_t port() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string certificatePem() const;
  DoqStats& stats();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::engine::dns::test
