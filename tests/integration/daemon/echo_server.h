// A local HTTPS server for relay tests: it answers with what it received.
#pragma once

#include <filesystem>
#include <memory>

namespace velmora::testing {

// GET/POST /echo*: {"method","target","headers":{lower-case name: value},"body"} as JSON.
// /big: 9 MiB of 'a'. /status/418: status 418, body "teapot". /slow: no answer until the client closes (at most 30 s).
class EchoHttpsServer {
 public:
  EchoHttpsServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile);
  ~EchoHttpsServer();
  int port() const;
  int connectionsAccepted() const;
  // /slow requests whose connection the client has closed.
  int slowRequestsEnded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for `name`, made with the openssl command line tool.
bool makeSelfSignedCert(const std::filesystem::path& dir, const std::string& name);

}  // namespace velmora::testing
