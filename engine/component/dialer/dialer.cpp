/*
 * Turns a host and port into a connected TCP socket, or opens and binds a UDP one. DialTCP settles
 * the address family, looks the host up, merges the options with the process-wide settings into a
 * SocketPlan, then chooses between serial attempts, a race of the two families and a race of all
 * addresses. Those routes end in connectOne, which opens, configures and connects one socket. A
 * failed attempt is a value, so the messages can be joined when none succeeds. ListenPacket shares
 * the plan and the socket options but does not connect.
 */
#include "engine/component/dialer/dialer.h"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/component/dialer/sockopt.h"

namespace velmora::engine::dialer {

namespace {

using asio::ip::tcp;
using ConnResult = Result<std::unique_ptr<TcpConn>>;

// The atomics are independent of each other and read relaxed. The two names are guarded by mu, and
// hasInterface is recomputed under that lock whenever either name changes.
struct Settings {
  std::atomic<bool> tcpConcurrent{false};
  std::atomic<bool> hasInterface{false};  // spares the lock while no default is set
  std::atomic<std::uint32_t> routingMark{0};
  std::mutex mu;
  std::string interfaceName;
  std::string detectedName;
};

// Built on the first call, so it is ready even for callers that run during static initialisation.
Settings& settings() {
  static Settings s;
  return s;
}

// Keeps the order in which the attempts failed: two errors give "a; b", and an empty list gives an
// empty text.
std::string joinErrors(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  return text;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address().to_string();
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", address, endpoint.port())
                                    : fmt::format("{}:{}", address, endpoint.port());
}

// The interface, mark and socket kind an outbound asked for, with the process-wide
// defaults filled in.
struct SocketPlan {
  // Still empty after the defaults are filled in means the socket is bound to no interface;
  // likewise a mark of 0 sets none.
  std::string interfaceName;
  std::uint32_t routingMark = 0;
  bool tfo = false;
  bool mptcp = false;
};

// An empty name or a mark of 0 counts as not set, so an outbound cannot opt out of a default: with
// a default mark of 5, options with 0 give 5. Fast Open and multipath have no process-wide default
// and are copied as they are.
SocketPlan planFor(const Options& options) {
  SocketPlan plan;
  plan.interfaceName = options.interfaceName.empty() ? DefaultInterface() : options.interfaceName;
  plan.routingMark = options.routingMark != 0 ? options.routingMark : DefaultRoutingMark();
  plan.tfo = options.tfo;
  plan.mptcp = options.mptcp;
  return plan;
}

// Serves TCP and UDP sockets alike. The socket must already be open, and callers run this before
// connect or bind so that the first packet is covered too. The first option that fails ends it,
// and the callers then give the socket up instead of sending by another route.
template <class Socket>
Result<> applySocketOptions(Socket& socket, bool ipv6, const SocketPlan& plan) {
  const auto handle = static_cast<NativeSocket>(socket.native_handle());
  if (!plan.interfaceName.empty()) {
    if (auto r = bindToInterface(handle, ipv6, plan.interfaceName); !r) return r;
  }
  if (plan.routingMark != 0) {
    if (auto r = setRoutingMark(handle, plan.routingMark); !r) return r;
  }
  return {};
}

// Returns an open, configured, unconnected socket. On an error return the local socket is
// destroyed, which closes it.
Result<tcp::socket> openTcpSocket(const asio::any_io_executor& executor, const tcp::endpoint& target,
                                  const SocketPlan& plan) {
  tcp::socket socket(executor);
  const auto protocol = target.protocol();
  error_code ec;
#ifdef __linux__
  // Asio would open a plain TCP socket for this endpoint type, so a multipath one is made by hand
  // and handed over; from then on Asio owns and closes the descriptor. SOCK_CLOEXEC keeps it from
  // being inherited by programs the process may start.
  if (plan.mptcp && multipathProtocol() != 0) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, multipathProtocol());
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      if (ec) return failf("open socket: {}", ec.message());
    } else {
      // Kernels without multipath TCP (or with it switched off) refuse the protocol;
      // the connection then goes over plain TCP.
      log::debug("multipath tcp unavailable, using tcp", {{"errno", errno}});
    }
  }
#endif
  // Still closed when multipath was not asked for, has no protocol number on this platform, or was
  // refused just above.
  if (!socket.is_open()) {
    socket.open(protocol, ec);
    if (ec) return failf("open socket: {}", ec.message());
  }
  if (auto r = applySocketOptions(socket, target.address().is_v6(), plan); !r) return std::unexpected(r.error());
  // Unlike a refused multipath socket, a failure here ends the attempt.
  if (plan.tfo) {
    if (auto r = enableFastOpen(static_cast<NativeSocket>(socket.native_handle())); !r) {
      return std::unexpected(r.error());
    }
  }
  return socket;
}

#ifdef __linux__
// A connect to loopback or a near host has often finished by the time connect(2)
// returns: the handshake then costs no trip through the reactor. Otherwise the socket
// is awaited as writable and asked for the outcome.
asio::awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& target) {
  error_code ec;
  // connect(2) is called directly below, so the descriptor itself must be non-blocking. Otherwise
  // a slow host would hold up the thread and the other coroutines on it.
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0) co_return error_code{};
  // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the kernel carries
  // on with the handshake as well, so both go on to the wait. Another errno, such as ENETUNREACH
  // when there is no route, is final.
  if (errno != EINPROGRESS && errno != EINTR) co_return error_code(errno, asio::error::get_system_category());
  tcp_info info{};
  socklen_t infoLength = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 && info.tcpi_state == TCP_ESTABLISHED) {
    co_return error_code{};
  }
  // as_tuple hands the error back instead of throwing it. A cancelled attempt leaves here with the
  // error of the aborted wait.
  auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (waitEc) co_return waitEc;
  // A socket turns writable when a connect fails as well as when it succeeds, so the wait alone
  // proves nothing. SO_ERROR holds the outcome: 0 for connected, or for example ECONNREFUSED.
  int soError = 0;
  socklen_t soLength = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) soError = errno;
  co_return soError == 0 ? error_code{} : error_code(soError, asio::error::get_system_category());
}
#else
asio::awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& target) {
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}
#endif

// The arguments are taken by value because the coroutine starts only when it is awaited or
// spawned, often after the loop that made it has moved on. The socket is created on the executor
// passed in, not on the strand a race runs on, so a winning connection is not tied to that strand.
asio::awaitable<ConnResult> connectOne(asio::any_io_executor executor, tcp::endpoint target, SocketPlan plan) {
  auto socket = openTcpSocket(executor, target, plan);
  if (!socket) co_return failf("dial tcp {}: {}", endpointText(target), socket.error().message());
  if (auto ec = co_await connectSocket(*socket, target)) {
    co_return failf("dial tcp {}: {}", endpointText(target), ec.message());
  }
  // Small writes should go out without waiting for earlier data to be acknowledged. A refusal is
  // ignored because the connection works without the option.
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<TcpConn>(std::move(*socket), target);
}

// One attempt after the other; the first connection wins.
asio::awaitable<ConnResult> connectSerial(asio::any_io_executor executor, std::vector<tcp::endpoint> targets,
                                          SocketPlan plan) {
  std::vector<Error> errors;
  for (const auto& target : targets) {
    // A cancellation ends just the attempt in progress, which comes back as an ordinary error.
    // Without this check the loop would go on to dial the remaining addresses.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      errors.emplace_back("dial canceled");
      break;
    }
    auto conn = co_await connectOne(executor, target, plan);
    if (conn) co_return conn;
    errors.push_back(conn.error());
  }
  co_return fail(joinErrors(errors));
}

// Runs the attempts at once. The first success of a primary attempt wins at once; a
// success of a non-primary attempt is taken at the next fallback tick unless a primary
// one connects first. Losers are cancelled and their connections closed. Must run on a
// strand: the attempts report into shared state without locks.
asio::awaitable<ConnResult> race(std::vector<asio::awaitable<ConnResult>> attempts, std::vector<bool> primary) {
  // A cancelled dial must come back from the wait below as a value. An exception there would skip
  // finish() and leave the attempts running.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;

  // The result stays empty while the attempt runs. `consumed` marks a result the loop has already
  // looked at, so that one error is not counted twice.
  struct Slot {
    asio::cancellation_signal signal;
    std::optional<ConnResult> result;
    bool consumed = false;
  };
  // Owned jointly by the loop and the completion handlers, so it outlives a race whose cancelled
  // attempts still have to report. The slots are created once and never grow, since each attempt
  // is bound to the signal inside its slot.
  struct State {
    State(const asio::any_io_executor& ex, std::size_t n) : wake(ex), slots(n) {}
    asio::steady_timer wake;
    std::vector<Slot> slots;
    bool finished = false;
  };
  const std::size_t n = attempts.size();
  auto state = std::make_shared<State>(executor, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor, std::move(attempts[i]),
                   asio::bind_cancellation_slot(
                       state->slots[i].signal.slot(), [state, i](std::exception_ptr error, ConnResult result) {
                         // After the race a late connection just closes here.
                         if (state->finished) return;
                         // An attempt that ended in an exception has no usable result, so `error`
                         // is looked at first. Cancelling the timer is just a wake-up: the loop
                         // then finds the new result by scanning the slots.
                         state->slots[i].result = error ? ConnResult(fail("dial canceled")) : std::move(result);
                         state->wake.cancel();
                       }));
  }

  // Must run before every return. The flag is set before the signals go out, so whatever the
  // cancelled attempts still report is dropped.
  auto finish = [&state] {
    state->finished = true;
    for (auto& slot : state->slots) {
      if (!slot.result) slot.signal.emit(asio::cancellation_type::terminal);
    }
  };

  // With primary attempts only, nothing is held back: the timer gets no deadline, and just a
  // completion or a cancellation ends the wait.
  bool anyFallback = false;
  for (std::size_t i = 0; i < n; ++i) anyFallback = anyFallback || !primary[i];
  std::vector<Error> errors;
  std::unique_ptr<TcpConn> fallback;
  // Ticks are counted from the start of the race, not from a success. With IPv4 preferred, an IPv6
  // connection made after 120 ms is held until 300 ms, and one made after 350 ms until 600 ms. It
  // waits for the tick even if the IPv4 attempt has already failed.
  auto nextTick = std::chrono::steady_clock::now() + kFallbackTick;
  for (;;) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = state->slots[i];
      if (!slot.result || slot.consumed) continue;
      slot.consumed = true;
      if (!*slot.result) {
        errors.push_back(slot.result->error());
        continue;
      }
      // A primary success beats a fallback that is already held or found in the same pass; the
      // held connection closes when this coroutine's locals go.
      if (primary[i]) {
        finish();
        co_return std::move(*slot.result);
      }
      // The first fallback success is kept. A later one stays in its slot and closes when the
      // state is freed.
      if (!fallback) fallback = std::move(**slot.result);
    }
    // A held fallback is not an error, so the count cannot reach n while there is one to return.
    if (errors.size() == n) {
      finish();
      co_return fail(joinErrors(errors));
    }
    state->wake.expires_at(anyFallback ? nextTick : std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait ends with the same error when a result came in and when the whole dial was
    // cancelled, so the coroutine's own cancellation state has to tell the two apart.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      finish();
      co_return fail("dial canceled");
    }
    // No error means the deadline really passed. With nothing to fall back on, the deadline moves
    // on by one period, so the ticks do not drift.
    if (!ec) {
      if (fallback) {
        finish();
        co_return std::move(fallback);
      }
      nextTick += kFallbackTick;
    }
  }
}

// Races on a strand of their own, whatever the caller's executor is.
asio::awaitable<ConnResult> raceOnStrand(asio::any_io_executor executor,
                                         std::vector<asio::awaitable<ConnResult>> attempts, std::vector<bool> primary) {
  // On an executor with several threads the completion handlers could otherwise run at the same
  // time as the loop and touch the same slots.
  auto strand = asio::make_strand(executor);
  co_return co_await runOn(strand, race(std::move(attempts), std::move(primary)));
}

// Tries addresses of equal rank. In the concurrent case they are all primary, so the first success
// returns at once and no fallback tick applies.
asio::awaitable<ConnResult> connectGroup(asio::any_io_executor executor, std::vector<tcp::endpoint> targets,
                                         SocketPlan plan, bool concurrent) {
  if (targets.size() == 1 || !concurrent) {
    co_return co_await connectSerial(executor, std::move(targets), std::move(plan));
  }
  std::vector<asio::awaitable<ConnResult>> attempts;
  for (const auto& target : targets) attempts.push_back(connectOne(executor, target, plan));
  co_return co_await raceOnStrand(executor, std::move(attempts), std::vector<bool>(targets.size(), true));
}

asio::awaitable<ConnResult> connectFamily(asio::any_io_executor executor, std::vector<tcp::endpoint> targets,
                                          SocketPlan plan, bool concurrent) {
  // Lets a cancelled attempt return its error, so that connectSerial can see the cancellation and
  // stop by itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto conn = co_await connectGroup(executor, std::move(targets), std::move(plan), concurrent);
  if (!conn) co_return failWrap("connect failed", conn.error());
  co_return conn;
}

// Both families on their own task; a family is primary unless the preference names the
// other one.
asio::awaitable<ConnResult> dualStack(asio::any_io_executor executor, std::vector<tcp::endpoint> targets,
                                      SocketPlan plan, resolver::DNSPrefer prefer, bool concurrentInFamily) {
  std::vector<tcp::endpoint> v4;
  std::vector<tcp::endpoint> v6;
  for (const auto& t : targets) (t.address().is_v4() ? v4 : v6).push_back(t);
  if (v4.empty() && v6.empty()) co_return fail("no ip address");
  // With one family there is nothing to race, and its connection is not held for a tick even when
  // the preference names the other family.
  if (v4.empty() || v6.empty()) {
    co_return co_await connectFamily(executor, v4.empty() ? std::move(v6) : std::move(v4), std::move(plan),
                                     concurrentInFamily);
  }
  // `plan` is copied into both tasks because each lives on its own. The order here, IPv4 then
  // IPv6, must match the order of the flags in `primary`.
  std::vector<asio::awaitable<ConnResult>> attempts;
  attempts.push_back(connectFamily(executor, std::move(v4), plan, concurrentInFamily));
  attempts.push_back(connectFamily(executor, std::move(v6), plan, concurrentInFamily));
  // IPv4Prefer gives {true, false} and IPv6Prefer {false, true}. Without a preference both are
  // true, and whichever family connects first wins at once.
  const std::vector<bool> primary{prefer != resolver::DNSPrefer::IPv6Prefer, prefer != resolver::DNSPrefer::IPv4Prefer};
  co_return co_await raceOnStrand(executor, std::move(attempts), primary);
}

}  // namespace

void SetTcpConcurrent(bool enabled) { settings().tcpConcurrent.store(enabled, std::memory_order_relaxed); }
bool TcpConcurrent() { return settings().tcpConcurrent.load(std::memory_order_relaxed); }
void SetDefaultInterface(std::string interfaceName) {
  std::lock_guard lock(settings().mu);
  settings().interfaceName = std::move(interfaceName);
  // The flag depends on both names: clearing the explicit one while a detected one remains must
  // leave it set. Relaxed order is enough because the names themselves are read under the lock.
  settings().hasInterface.store(!settings().interfaceName.empty() || !settings().detectedName.empty(),
                                std::memory_order_relaxed);
}
void SetAutoDetectedInterface(std::string interfaceName) {
  std::lock_guard lock(settings().mu);
  settings().detectedName = std::move(interfaceName);
  settings().hasInterface.store(!settings().interfaceName.empty() || !settings().detectedName.empty(),
                                std::memory_order_relaxed);
}
// Returns a copy made under the lock, so a later change of the setting cannot touch it.
std::string DefaultInterface() {
  if (!settings().hasInterface.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(settings().mu);
  return settings().interfaceName.empty() ? settings().detectedName : settings().interfaceName;
}
Result<> BindToDefaultInterface(NativeSocket socket, bool ipv6) {
  const std::string name = DefaultInterface();
  if (name.empty()) return {};
  return bindToInterface(socket, ipv6, name);
}
void SetDefaultRoutingMark(std::uint32_t mark) { settings().routingMark.store(mark, std::memory_order_relaxed); }
std::uint32_t DefaultRoutingMark() { return settings().routingMark.load(std::memory_order_relaxed); }

Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return failf("address {}: missing ']' in address", address);
    // The size test comes first, since "[::1]" ends at the bracket and has no next character to
    // look at.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return failf("address {}: missing port in address", address);
    }
    // For "[::1]:443" the bracket closes at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return failf("address {}: missing port in address", address);
    host = address.substr(0, colon);
    // The split is at the last colon, so an IPv6 address without brackets leaves colons in the
    // host: "::1:443" is refused here instead of being guessed at.
    if (host.find(':') != std::string_view::npos) return failf("address {}: too many colons in address", address);
    port = address.substr(colon + 1);
  }
  // The port must be all digits and fit 16 bits: "", "-1", "80x", "http" and "70000" are refused.
  // Port 0 and an empty host pass, which lets ListenPacket accept ":0".
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return failf("address {}: invalid port", address);
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

asio::awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::string network, std::string address, Options options) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return std::unexpected(hostPort.error());
  co_return co_await DialTCP(std::move(network), std::move(hostPort->first), hostPort->second, std::move(options));
}

asio::awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::string network, std::string host, std::uint16_t port,
                                                          Options options) {
  // A preference for one family only replaces the network the caller passed, before that name is
  // checked.
  if (options.prefer == resolver::DNSPrefer::IPv4Only) network = "tcp4";
  if (options.prefer == resolver::DNSPrefer::IPv6Only) network = "tcp6";
  resolver::Family family;
  if (network == "tcp") {
    family = resolver::Family::Any;
  } else if (network == "tcp4") {
    family = resolver::Family::V4;
  } else if (network == "tcp6") {
    family = resolver::Family::V6;
  } else {
    co_return fail("invalided network stack");
  }

  // Address literals answer as every resolver would answer them, without the round trip.
  auto addresses = resolver::lookupLiteral(host, family);
  // There are two layers here: no value means the host is not a literal and must be looked up,
  // while a value holding an error is already an answer and ends the dial below.
  if (!addresses) {
    auto resolver = options.resolver ? options.resolver : resolver::DefaultResolver();
    addresses = co_await resolver->Lookup(host, family);
  }
  if (!*addresses) co_return failWrap("dns resolve failed", addresses->error());

  std::vector<tcp::endpoint> targets;
  // The family test runs on the unmapped form, so an IPv4 address written as IPv6 counts as IPv4.
  // Addresses of an unwanted family are skipped, not treated as errors.
  for (const auto& a : **addresses) {
    const auto plain = resolver::unmap(a);
    if ((family == resolver::Family::V4 && !plain.is_v4()) || (family == resolver::Family::V6 && !plain.is_v6())) {
      continue;
    }
    targets.emplace_back(plain, port);
  }
  if (targets.empty()) co_return fail("no ip address");

  auto executor = co_await asio::this_coro::executor;
  const SocketPlan plan = planFor(options);
  // A value set on the outbound wins even when it is false; the process-wide setting fills in just
  // for an unset one.
  const bool concurrent = options.tcpConcurrent.value_or(TcpConcurrent());
  if (targets.size() == 1) {
    auto conn = co_await connectOne(executor, targets.front(), plan);
    if (!conn) co_return failWrap("connect failed", conn.error());
    co_return conn;
  }
  // With two IPv4 and two IPv6 addresses, a non-concurrent dial races the families and goes
  // through each one serially. A concurrent dial with a preference races the families and the
  // addresses within them. A concurrent dial without one skips this and races all four as equals.
  if (family == resolver::Family::Any) {
    const bool preferring =
        options.prefer == resolver::DNSPrefer::IPv4Prefer || options.prefer == resolver::DNSPrefer::IPv6Prefer;
    if (!concurrent || preferring) {
      co_return co_await dualStack(executor, std::move(targets), plan, options.prefer, concurrent);
    }
  } else if (!concurrent) {
    co_return co_await connectFamily(executor, std::move(targets), plan, false);
  }
  // Every address at once.
  std::vector<asio::awaitable<ConnResult>> attempts;
  for (const auto& target : targets) attempts.push_back(connectOne(executor, target, plan));
  auto conn = co_await raceOnStrand(executor, std::move(attempts), std::vector<bool>(targets.size(), true));
  if (!conn) co_return failWrap("connect failed", conn.error());
  co_return conn;
}

asio::awaitable<Result<ConnPtr>> DialContext(std::string network, std::string address, Options options) {
  // This has to be refused before DialTCP, where a preference such as IPv4Only would replace "udp"
  // with "tcp4" and open a stream.
  if (network.starts_with("udp")) {
    co_return failf("dial {} {}: datagram sockets are opened with ListenPacket", network, address);
  }
  auto conn = co_await DialTCP(std::move(network), std::move(address), std::move(options));
  if (!conn) co_return std::unexpected(conn.error());
  co_return ConnPtr(std::move(*conn));
}

asio::awaitable<Result<std::unique_ptr<UdpPacketConn>>> ListenPacket(std::string network, std::string address,
                                                                     asio::ip::address destination, Options options) {
  if (options.prefer == resolver::DNSPrefer::IPv4Only) network = "udp4";
  if (options.prefer == resolver::DNSPrefer::IPv6Only) network = "udp6";
  if (network != "udp" && network != "udp4" && network != "udp6") co_return fail("invalided network stack");

  std::optional<asio::ip::address> local;
  std::uint16_t localPort = 0;
  if (!address.empty()) {
    auto hostPort = splitHostPort(address);
    if (!hostPort) co_return std::unexpected(hostPort.error());
    localPort = hostPort->second;
    if (!hostPort->first.empty()) {
      // Just address literals are accepted for the local side; a host name is not looked up.
      error_code ec;
      local = asio::ip::make_address(hostPort->first, ec);
      if (ec) co_return failf("listen {} {}: the local address must be an IP address", network, address);
    }
  }
  destination = resolver::unmap(destination);
  // A local address decides the family. Without one, everything but "udp4" starts as IPv6, which
  // for plain "udp" becomes the dual-stack socket.
  bool v6 = local ? local->is_v6() : network != "udp4";
  if ((network == "udp4" && v6) || (network == "udp6" && !v6)) {
    co_return failf("listen {} {}: address of the other family", network, address);
  }

  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  error_code ec;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  // Falls back only where the caller left the family open: "udp6" or an IPv6 local address could
  // not be honoured by an IPv4 socket.
  if (ec && v6 && network == "udp" && !local) {
    // Hosts without IPv6 still carry IPv4 datagrams.
    v6 = false;
    socket.open(asio::ip::udp::v4(), ec);
  }
  if (ec) co_return failf("listen {}: {}", network, ec.message());
  // This must come before bind, after which the mode can no longer be changed. A refusal matters
  // only for an IPv4 destination; an IPv6 one is still reachable.
  if (v6 && network == "udp") {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (ec && destination.is_v4()) co_return failf("listen {}: dual-stack socket: {}", network, ec.message());
  }
  const SocketPlan plan = planFor(options);
  const bool targetV6 = destination.is_unspecified() ? v6 : destination.is_v6();
  if (auto r = applySocketOptions(socket, targetV6 && v6, plan); !r) {
    co_return failf("listen {}: {}", network, r.error().message());
  }
  // Chosen only now because the fallback may have changed `v6`; the wildcard has to be of the
  // socket's family or bind would fail. A local port of 0 lets the system pick one.
  if (!local) local = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v4::any();
  socket.bind(asio::ip::udp::endpoint(*local, localPort), ec);
  if (ec) co_return failf("listen {} {}: {}", network, address, ec.message());
  auto resolver = options.resolver ? options.resolver : resolver::DefaultResolver();
  co_return std::make_unique<UdpPacketConn>(std::move(socket), std::move(resolver), options.prefer);
}

}  // namespace velmora::engine::dialer
