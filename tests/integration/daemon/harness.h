// Helpers for tests that run the real daemon: a child process with captured output,
// a plain HTTP/1.1 client on loopback sockets, and temporary directories.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Process {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace in) the environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The next line of standard output (without the line feed), or nullopt at end/timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything left on standard output / standard error until the process closes them.
  std::string readAllOut(std::chrono::milliseconds timeout);
  std::string readAllErr(std::chrono::milliseconds timeout);
  // The exit status, or nullopt when it did not end in time (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);

 private:
  std::string drain(int fd, std::string& pending, std::chrono::milliseconds timeout);

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string outPending_;
  std::string errPending_;
  std::optional<int> status_;
};

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One keep-alive connection to 127.0.0.1:port. Requests carry the Host header of that
// address, and POSTs "application/json" unless the caller names a Content-Type.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = "");
  bool sendRaw(const std::string& bytes);
  // Reads one answer; nullopt when the server closed the connection first.
  std::optional<HttpAnswer> readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // True when the server closes the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
  bool headRequest_ = false;
  std::string buffer_;
};

std::optional<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      const std::string& body = "");

std::string readFile(const std::filesystem::path& file);
int freeLoopbackPort();

}  // namespace velmora::testing
