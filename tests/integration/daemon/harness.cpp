/*
 * Runs a child program with its standard output and error captured through pipes, and talks plain
 * HTTP/1.1 to loopback ports. Pipes and sockets share one reading pattern: readSome polls a
 * descriptor until a deadline and appends what arrives to a pending buffer, from which lines or
 * answers are cut, so surplus bytes wait for the next call. A test typically starts a Process,
 * takes its banner with readLine, sends requests to the port named there and then waits for the
 * exit. Destructors kill, reap, close or delete what is left.
 */
#include "tests/integration/daemon/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern char** environ;

namespace velmora::testing {

using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  std::random_device rd;
  // The process id and a random number keep test programs running side by side out of each other's
  // directories.
  path_ = std::filesystem::temp_directory_path() /
          ("velmora-it-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a filesystem error instead of throwing, and a throw out
  // of a destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children, which would otherwise hold them open
  // and delay end of file. The copies dup2 makes at 1 and 2 lose the flag, so this child keeps its
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // Matching with the "=" compares whole names: an entry for HOME replaces HOME=/a but leaves
    // HOME_DIR=/b.
    for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers borrow from program, args and envStrings, which must stay unchanged until
  // execve. Everything is built before the fork, so the child allocates nothing.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has just closed its write ends; while it held them, a read here could never see end
  // of file.
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // it must not be killed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Timeout, end of file and error all give false; a caller can't tell them apart.
static bool readSome(int fd, std::string& into, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

static int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 because poll takes a negative timeout as "wait forever".
  return left < 0 ? 0 : static_cast<int>(left);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before reading, since one read may bring several lines: "a\nb\n"
    // returns "a" and keeps "b\n". An unfinished line stays pending when nullopt is returned.
    if (auto nl = outPending_.find('\n'); nl != std::string::npos) {
      std::string line = outPending_.substr(0, nl);
      outPending_.erase(0, nl + 1);
      return line;
    }
    if (Clock::now() >= deadline || !readSome(outFd_, outPending_, remainingMs(deadline))) return std::nullopt;
  }
}

std::string Process::drain(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Runs until end of file or the deadline, so a child that keeps its output open costs the full
  // timeout. The text read so far is returned either way.
  while (Clock::now() < deadline && readSome(fd, pending, remainingMs(deadline))) {
  }
  std::string all;
  all.swap(pending);
  return all;
}

std::string Process::readAllOut(std::chrono::milliseconds timeout) { return drain(outFd_, outPending_, timeout); }
std::string Process::readAllErr(std::chrono::milliseconds timeout) { return drain(errFd_, errPending_, timeout); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

// A zero timeout still tries waitpid once, so this may reap the child; wait then returns the
// stored status.
bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

HttpConnection::HttpConnection(int port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection does not throw: fd_ becomes -1 and request returns nullopt.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::sendRaw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would kill the test program.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HttpAnswer> HttpConnection::request(const std::string& method, const std::string& target,
                                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                                  const std::string& body) {
  if (fd_ < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  bool typed = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    typed = typed || strcasecmp(k.c_str(), "content-type") == 0;
  }
  if (method == "POST" && !typed) req += "Content-Type: application/json\r\n";
  // A POST without a body still states a length of 0, so the server knows not to wait for one.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!sendRaw(req)) return std::nullopt;
  // The answer to a HEAD may state the length of a body that is not sent; the flag keeps
  // readAnswer from waiting for it.
  headRequest_ = method == "HEAD";
  auto a = readAnswer();
  headRequest_ = false;
  return a;
}

std::optional<HttpAnswer> HttpConnection::readAnswer(std::chrono::milliseconds timeout) {
  // One deadline covers both header and body.
  const auto deadline = Clock::now() + timeout;
  std::size_t headerEnd;
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd_, buffer_, remainingMs(deadline))) return std::nullopt;
  }
  HttpAnswer a;
  const std::string head = buffer_.substr(0, headerEnd);
  buffer_.erase(0, headerEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 200 OK" yields 200.
  a.status = std::stoi(statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line =
        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
    }
    lineEnd = next;
  }
  const std::size_t length =
      !headRequest_ && a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  while (buffer_.size() < length) {
    if (!readSome(fd_, buffer_, remainingMs(deadline))) return std::nullopt;
  }
  a.body = buffer_.substr(0, length);
  // Bytes beyond this body belong to the next answer on the connection and stay buffered.
  buffer_.erase(0, length);
  return a;
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream and a reset both count as closed. Data that arrives first is kept for
    // readAnswer.
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& body) {
  HttpConnection c(port);
  return c.request(method, target, headers, body);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is 0, so the kernel picks a free port, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "bind a loopback port");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace velmora::testing
