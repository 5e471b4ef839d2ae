/*
 * Keeps the admission policy, credential stores and handshake timeout that the listeners share,
 * and turns an accepted client into a tunnel connection. Policy readers take an immutable snapshot
 * without locking, while setters publish a changed copy. A client is checked against that policy
 * first, then runs its handshake under a deadline; after that its target and endpoints become
 * metadata that goes to the tunnel with the stream. Bytes read beyond the handshake are put back
 * in front of the stream by wrapping it.
 */
#include "engine/listener/inbound.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace velmora::engine::inbound {
namespace {

struct LanPolicy {
  std::vector<Prefix> allowed;
  std::vector<Prefix> disallowed;
  std::vector<Prefix> skipAuth;
};

std::shared_ptr<const LanPolicy> defaultPolicy() {
  auto policy = std::make_shared<LanPolicy>();
  // Both families are listed because a prefix never matches an address of the other one: ::/0
  // alone would turn away every IPv4 client.
  policy->allowed = {*Prefix::parse("0.0.0.0/0"), *Prefix::parse("::/0")};
  return policy;
}

std::atomic<std::shared_ptr<const LanPolicy>>& policySlot() {
  static std::atomic<std::shared_ptr<const LanPolicy>> slot{defaultPolicy()};
  return slot;
}

// Serializes writers only. Without it two setters could copy the same snapshot, and the later
// store would drop the other's change.
std::mutex policyWriteMu;

template <class F>
void updatePolicy(F&& change) {
  std::lock_guard lock(policyWriteMu);
  auto next = std::make_shared<LanPolicy>(*policySlot().load());
  change(*next);
  policySlot().store(std::move(next));
}

}  // namespace

// Text without a slash means a single address, /32 or /128. Host bits in the base are kept, since
// contains masks both sides.
Result<Prefix> Prefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  error_code ec;
  auto base = asio::ip::make_address(addressText, ec);
  if (ec) return failf("invalid prefix: {}", text);
  base = resolver::unmap(base);
  // Taken after unmapping, so a mapped IPv4 base accepts lengths only up to 32.
  const int maxBits = base.is_v4() ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end-pointer check rejects trailing text such as "24x"; an empty length fails in
    // from_chars, and "-1" parses but fails the range check.
    if (err != std::errc() || ptr != digits.data() + digits.size() || bits < 0 || bits > maxBits) {
      return failf("invalid prefix: {}", text);
    }
  }
  return Prefix{base, bits};
}

bool Prefix::contains(const asio::ip::address& raw) const {
  const auto ip = resolver::unmap(raw);
  if (ip.is_v4() != base.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& a) {
    std::array<unsigned char, 16> out{};
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      out = a.to_v6().to_bytes();
    }
    return out;
  };
  const auto a = bytesOf(ip);
  const auto b = bytesOf(base);
  int left = bits;
  // Compares byte by byte under a mask. For /20, left runs 20, 12, 4 and the masks are 0xFF, 0xFF,
  // 0xF0; for /0 the loop never runs and the whole family matches.
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    const unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool anyContains(const std::vector<Prefix>& prefixes, const asio::ip::address& ip) {
  for (const auto& p : prefixes) {
    if (p.contains(ip)) return true;
  }
  return false;
}

void SetAllowedIPs(std::vector<Prefix> prefixes) {
  updatePolicy([&](LanPolicy& p) { p.allowed = std::move(prefixes); });
}
void SetDisAllowedIPs(std::vector<Prefix> prefixes) {
  updatePolicy([&](LanPolicy& p) { p.disallowed = std::move(prefixes); });
}
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes) {
  updatePolicy([&](LanPolicy& p) { p.skipAuth = std::move(prefixes); });
}

// Both lists come from one snapshot, so a concurrent update cannot mix old and new. A disallowed
// match wins over an allowed one, and an empty allowed list admits nobody.
bool lanAdmits(const asio::ip::address& ip) {
  const auto policy = policySlot().load();
  return anyContains(policy->allowed, ip) && !anyContains(policy->disallowed, ip);
}

// The temporary shared_ptr lives until the full expression ends, which keeps the list alive during
// the search even if a setter replaces the policy.
bool skipAuth(const asio::ip::address& ip) { return anyContains(policySlot().load()->skipAuth, ip); }

bool MemoryAuthenticator::Verify(std::string_view user, std::string_view pass) const {
  auto it = users_.find(std::string(user));
  return it != users_.end() && it->second == pass;
}

std::vector<std::string> MemoryAuthenticator::Users() const {
  std::vector<std::string> out;
  out.reserve(users_.size());
  for (const auto& [user, pass] : users_) out.push_back(user);
  return out;
}

// Get returns null until an authenticator is set.
AuthStore& DefaultAuthStore() {
  static AuthStore store;
  return store;
}

AuthStore& SkipAuthStore() {
  static AuthStore store;
  return store;
}

Metadata tcpMetadata(engine::Type type, const Target& target, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& local, const Additions& additions, std::string user) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.Type = type;
  if (!target.host.empty()) {
    error_code ec;
    auto ip = asio::ip::make_address(target.host, ec);
    if (ec) {
      m.Host = target.host;
    } else {
      m.DstIP = resolver::unmap(ip);
    }
  } else {
    m.DstIP = resolver::unmap(target.ip);
  }
  m.DstPort = target.port;
  m.SrcIP = resolver::unmap(source.address());
  m.SrcPort = source.port();
  m.InIP = resolver::unmap(local.address());
  m.InPort = local.port();
  // The raw endpoints keep the form the socket reported, while SrcIP and InIP above are unmapped.
  m.RawSrcAddr = source;
  m.RawDstAddr = local;
  m.InName = additions.inName;
  m.SpecialRules = additions.specialRules;
  m.InUser = std::move(user);
  return m;
}

asio::awaitable<void> serveTunnel(Tunnel& tunnel, ConnPtr conn, engine::Type type, const Target& target,
                                  const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& local,
                                  const Additions& additions, std::string user) {
  return tunnel.ServeTCPConn(std::move(conn), tcpMetadata(type, target, source, local, additions, std::move(user)));
}

asio::awaitable<error_code> writeAll(Conn& conn, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
#ifdef __linux__
  if (auto* socket = conn.plainSocket(); socket != nullptr && socket->native_non_blocking()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result instead of a
    // process-killing SIGPIPE.
    const ssize_t n = ::send(socket->native_handle(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) co_return error_code{};
    // After a partial send only the remainder is left: with 60 of 100 bytes taken, async_write
    // below gets the last 40. On EAGAIN or EINTR it gets the whole buffer.
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      co_return error_code(errno, asio::error::get_system_category());
    }
  }
#endif
  auto [ec, written] = co_await asio::async_write(conn, asio::buffer(bytes, size), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Result<Target> parseTarget(std::string_view hostPort, std::uint16_t defaultPort) {
  const bool bracketed = hostPort.starts_with('[');
  // Exactly one colon marks a port when there are no brackets, so a bare "::1" counts as a host
  // and needs defaultPort. A bracketed host has a port only if "]:" occurs.
  const bool hasPort = bracketed ? hostPort.find("]:") != std::string_view::npos
                                 : std::count(hostPort.begin(), hostPort.end(), ':') == 1;
  if (hasPort) {
    auto split = dialer::splitHostPort(hostPort);
    if (!split) return std::unexpected(split.error());
    if (split->first.empty()) return failf("address {}: missing host", hostPort);
    // IP literals stay in host as well; tcpMetadata sorts them out later.
    return Target{split->first, {}, split->second};
  }
  std::string_view host = hostPort;
  if (bracketed) {
    if (!host.ends_with(']')) return failf("address {}: missing ']' in address", hostPort);
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return failf("address {}: missing host", hostPort);
  // Zero stands for "no default", which makes the port mandatory.
  if (defaultPort == 0) return failf("address {}: missing port in address", hostPort);
  return Target{std::string(host), {}, defaultPort};
}

namespace {
std::atomic<std::int64_t> handshakeTimeoutMs{10000};
}  // namespace

std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::milliseconds(handshakeTimeoutMs.load(std::memory_order_relaxed));
}

void SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  // Zero and negative values become 1 ms. Deadlines already running keep the timeout they started
  // with.
  handshakeTimeoutMs.store(std::max<std::int64_t>(1, timeout.count()), std::memory_order_relaxed);
}

HandshakeDeadline::HandshakeDeadline(asio::ip::tcp::socket& socket)
    : socket_(&socket), timer_(socket.get_executor(), HandshakeTimeout()) {}

std::shared_ptr<HandshakeDeadline> HandshakeDeadline::Start(asio::ip::tcp::socket& socket) {
  auto deadline = std::make_shared<HandshakeDeadline>(socket);
  // The handler holds a reference, so the deadline object outlives its pending wait even if the
  // caller drops its own.
  deadline->timer_.async_wait([deadline](const error_code& ec) {
    // Cancelling cannot recall a completion that is already queued, and that one arrives without
    // an error. The null socket_ then keeps it from touching a socket that may be gone.
    if (ec || deadline->socket_ == nullptr) return;
    error_code ignored;
    deadline->socket_->close(ignored);
  });
  return deadline;
}

// Repeated calls are harmless, which matters because the handshake callback and the scope guard in
// serveClient may both get here.
void HandshakeDeadline::Done() {
  if (socket_ == nullptr) return;
  socket_ = nullptr;
  timer_.cancel();
}

// The inner connection must not be null. Chain names it already has are carried over once, here.
PrefixedConn::PrefixedConn(std::string prefix, ConnPtr inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {
  for (const auto& name : inner_->Chains()) AppendToChains(name);
}

// One read never mixes prefix and inner bytes: a 10-byte prefix read through a 4-byte buffer
// yields 4, 4 and 2, then the inner stream takes over.
void PrefixedConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (offset_ < prefix_.size() && buffer.size() > 0) {
    const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // Swapping frees the prefix memory for the rest of the connection; the emptied string sends
    // later reads to the inner stream.
    if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
    // Posted rather than called directly, so the handler never runs inside the call that started
    // the read.
    asio::post(inner_->get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
    return;
  }
  inner_->async_read_some(buffer, std::move(handler));
}

void PrefixedConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  inner_->async_write_some(buffer, std::move(handler));
}

// The leftover bytes are copied, so the view need only stay valid during this call.
ConnPtr withPrefix(ConnPtr conn, std::string_view leftover) {
  if (leftover.empty()) return conn;
  return std::make_unique<PrefixedConn>(std::string(leftover), std::move(conn));
}

}  // namespace velmora::engine::inbound
