#include "engine/tunnel/tunnel.h"

#include <algorithm>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/component/process/process.h"
#include "engine/tunnel/relay.h"
#include "engine/tunnel/statistic/tracker.h"

namespace velmora::engine::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// One generator per thread, so drawing a number needs no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// One of the hosts table's addresses for a name, chosen at random like the table's users expect.
const asio::ip::address& pickAddress(const std::vector<asio::ip::address>& addresses) {
  // Both bounds are inclusive, so three addresses give an index from 0 to 2. An empty list would
  // wrap the upper bound around; callers check for that first.
  std::uniform_int_distribution<std::size_t> pick(0, addresses.size() - 1);
  return addresses[pick(rng())];
}

void fixMetadata(Metadata& metadata) {
  metadata.DstIP = resolver::unmap(metadata.DstIP);
  // A host that is really a literal IP moves to DstIP and the name is cleared, so later steps
  // neither look it up in the hosts table nor try to resolve it.
  if (!metadata.Host.empty()) {
    error_code ec;
    auto ip = asio::ip::make_address(metadata.Host, ec);
    if (!ec) {
      metadata.DstIP = resolver::unmap(ip);
      metadata.Host.clear();
    }
  }
}

std::string networkText(const Metadata& metadata) { return metadata.NetWork == NetWork::UDP ? "UDP" : "TCP"; }

std::string ruleText(const Rule& rule) {
  const auto type = std::string(toString(rule.RuleType()));
  return rule.Payload().empty() ? type : fmt::format("{}({})", type, rule.Payload());
}

// "%#v"-like rendering of the fields that tell why a record is not usable.
std::string describe(const Metadata& m) {
  return fmt::format("Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcPort:{}, DstPort:{}, Host:\"{}\"}}",
                     toString(m.NetWork), toString(m.Type), m.SrcIP.to_string(), m.DstIP.to_string(), m.SrcPort,
                     m.DstPort, m.Host);
}

}  // namespace

std::chrono::milliseconds backoffDelay(int attempt, std::chrono::milliseconds min, std::chrono::milliseconds max) {
  const double top = static_cast<double>(min.count()) * std::pow(2.0, attempt);
  std::uniform_real_distribution<double> jitter(static_cast<double>(min.count()),
                                                std::max(top, static_cast<double>(min.count())));
  const auto delay = static_cast<long long>(jitter(rng()));
  return std::clamp(std::chrono::milliseconds(delay), min, max);
}

// Another attempt cannot mend a name without addresses, an address of the wrong family or a
// dial back into our own listener.
bool shouldStopRetry(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::NoAddress:
    case ErrorKind::AddressFamily:
    case ErrorKind::LoopbackRejected: return true;
    case ErrorKind::Other: return false;
  }
  return false;
}

// Shows the last name with the first in brackets and leaves out those between: {"A","B","C"}
// becomes C[A], a single name stands alone, and an empty chain gives an empty text.
std::string chainText(const std::vector<std::string>& chains) {
  if (chains.empty()) return "";
  if (chains.size() == 1) return chains.front();
  return fmt::format("{}[{}]", chains.back(), chains.front());
}

// Attempts under one 5 s limit for the whole series: at most kMaxDialAttempts, a jittered
// back-off between them, and an end at once on errors another attempt cannot mend. Every
// failure goes to `onFailure`; a null result means no attempt succeeded. The limit is a
// timer whose handler cancels what runs when it passes (the attempt or the back-off), so
// an attempt costs one task and no race of two. The series runs serialised (see there):
// the timer's handler, the attempt it cancels and that attempt's completion take turns.
template <class Connection, class Attempt, class OnFailure>
asio::awaitable<Connection> dialWithRetryHere(Attempt attempt, OnFailure onFailure) {
  const auto executor = co_await asio::this_coro::executor;
  struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : timer(ex, kDialTimeout) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool passed = false;
  };
  auto deadline = std::make_shared<Deadline>(executor);
  deadline->timer.async_wait([deadline](const error_code& ec) {
    if (ec) return;
    deadline->passed = true;
    deadline->signal.emit(asio::cancellation_type::terminal);
  });
  struct StopDeadline {
    Deadline& d;
    ~StopDeadline() { d.timer.cancel(); }
  } stop{*deadline};
  auto bound = asio::bind_cancellation_slot(deadline->signal.slot(), asio::use_awaitable);
  for (int n = 0; n < kMaxDialAttempts; ++n) {
    auto dialed = co_await asio::co_spawn(executor, attempt(), bound);
    if (deadline->passed) {
      onFailure(Error("i/o timeout"));
      break;
    }
    if (dialed) co_return std::move(*dialed);
    onFailure(dialed.error());
    if (shouldStopRetry(dialed.error())) break;
    asio::steady_timer backoff(executor, backoffDelay(n));
    auto boundWait = asio::bind_cancellation_slot(deadline->signal.slot(), kTuple);
    co_await backoff.async_wait(boundWait);
    if (deadline->passed) break;
  }
  co_return Connection{};
}

template <class Connection, class Attempt, class OnFailure>
asio::awaitable<Connection> dialWithRetry(Attempt attempt, OnFailure onFailure) {
  co_return co_await serialised(dialWithRetryHere<Connection>(std::move(attempt), std::move(onFailure)));
}

Tunnel::Tunnel(statistic::Manager& manager, asio::any_io_executor executor)
    : manager_(manager), executor_(std::move(executor)) {
  // The default finder; SetProcessFinder can replace it later. Its error is passed on as it is,
  // for resolveMetadata to log.
  SetProcessFinder([](NetWork network, const asio::ip::address& ip, std::uint16_t port) -> Result<ProcessInfo> {
    auto owner = process::FindProcess(network == NetWork::UDP ? process::Network::Udp : process::Network::Tcp,
                                      ip.to_string(), port);
    if (!owner) return std::unexpected(owner.error());
    return ProcessInfo{owner->path, owner->uid};
  });
  // Publishes an empty snapshot at once, with a real but empty rule list, because the update
  // methods and match dereference these pointers without a null check.
  auto empty = std::make_shared<Snapshot>();
  empty->rules = std::make_shared<rules::RuleList>(std::vector<RulePtr>{});
  snapshot_.store(std::move(empty));
}

void Tunnel::UpdateProxies(ProxyMap proxies) {
  // Copies the current snapshot, changes one part and publishes the copy. Connections that loaded
  // the earlier snapshot keep using it, so its contents must not be changed in place.
  auto next = std::make_shared<Snapshot>(*snapshot_.load());
  next->proxies = std::move(proxies);
  snapshot_.store(std::move(next));
}

void Tunnel::UpdateRules(std::shared_ptr<const rules::RuleList> rules,
                         std::unordered_map<std::string, std::vector<RulePtr>> subRules) {
  auto next = std::make_shared<Snapshot>(*snapshot_.load());
  // The rule list and its sub-rules are published in one store, so a match cannot pair a new list
  // with old sub-rules.
  next->rules = std::move(rules);
  next->subRules = std::move(subRules);
  snapshot_.store(std::move(next));
}

void Tunnel::UpdateHosts(std::function<std::optional<HostsAnswer>(std::string_view, bool)> hosts) {
  auto next = std::make_shared<Snapshot>(*snapshot_.load());
  next->hosts = std::move(hosts);
  snapshot_.store(std::move(next));
}

void Tunnel::SetProcessFinder(ProcessFinder finder) {
  // An empty function becomes a null pointer, so a lookup has only the pointer to test and then
  // reports that process lookup is not available.
  processFinder_.store(finder ? std::make_shared<const ProcessFinder>(std::move(finder)) : nullptr);
}

// While running, all metadata is accepted; in the Inner status only that of type Inner is, and any
// other status refuses everything.
bool Tunnel::admits(const Metadata& metadata) const {
  const auto status = Status();
  return status == TunnelStatus::Running || (status == TunnelStatus::Inner && metadata.Type == Type::Inner);
}

// Settles the name behind a destination before routing. An address without a name is traced back
// through the enhancer's mapping; a destination that already has a name only has its hosts alias
// applied. It fails in one case, a fake IP with no record. Only the given metadata is changed, so
// callers can try it on a copy.
Result<> Tunnel::preHandleMetadata(Metadata& metadata, const Snapshot& snapshot) const {
  const auto enhancer = enhancer_.load();
  if (enhancer && enhancer->MappingEnabled() && metadata.Host.empty() && isValidIP(metadata.DstIP)) {
    if (auto host = enhancer->FindHostByIP(metadata.DstIP)) {
      metadata.Host = *host;
      metadata.DNSMode = DNSMode::RedirHost;
      if (enhancer->IsFakeIP(metadata.DstIP)) {
        // A fake IP stands only for the name and cannot be dialled. Clearing it makes the address
        // invalid, which is what lets a later rule ask for a real lookup.
        metadata.DstIP = asio::ip::address();
        metadata.DNSMode = DNSMode::FakeIP;
      } else if (snapshot.hosts) {
        if (auto answer = snapshot.hosts(metadata.Host, true)) {
          if (!answer->addresses.empty()) {
            metadata.DstIP = pickAddress(answer->addresses);
          } else if (!answer->alias.empty()) {
            metadata.Host = answer->alias;
          }
        }
      }
    } else if (enhancer->IsFakeIP(metadata.DstIP)) {
      return failf("fake DNS record {} missing", metadata.DstIP.to_string());
    }
  } else if (!metadata.Host.empty() && snapshot.hosts) {
    // Only the alias is used at this point; addresses from the hosts table are applied later, in
    // resolveMetadata and before dialling.
    if (auto answer = snapshot.hosts(metadata.Host, false); answer && !answer->alias.empty()) {
      metadata.Host = answer->alias;
    }
  }
  return {};
}

asio::awaitable<Result<Tunnel::Resolution>> Tunnel::resolveMetadata(Metadata& metadata, bool lookupProcess) {
  const auto snap = snapshot();
  if (!metadata.SpecialProxy.empty()) {
    auto it = snap->proxies.find(metadata.SpecialProxy);
    if (it == snap->proxies.end()) co_return failf("proxy {} not found", metadata.SpecialProxy);
    co_return Resolution{it->second, nullptr};
  }

  // The lookups rules may ask for; each runs at most once per connection. The callbacks
  // hold one pointer to this state, small enough to be stored without an allocation.
  struct Lookups {
    Tunnel* tunnel;
    Metadata* metadata;
    const Snapshot* snap;
    RuleMatchHelper* helper;
    std::function<asio::awaitable<void>()>* pending;
    bool resolved = false;
    bool wantProcess = false;
  };
  std::function<asio::awaitable<void>()> pending;
  RuleMatchHelper helper;
  Lookups lookups{this, &metadata, snap.get(), &helper, &pending};
  if (!metadata.Host.empty() && snap->hosts) {
    if (auto answer = snap->hosts(metadata.Host, true); answer && !answer->addresses.empty()) {
      metadata.DstIP = pickAddress(answer->addresses);
      lookups.resolved = true;
    }
  }
  lookups.wantProcess = lookupProcess && metadata.Type != Type::Inner;

  helper.Resolve = [l = &lookups]() {
    Metadata& m = *l->metadata;
    if (l->resolved || m.Host.empty() || isValidIP(m.DstIP)) return;
    l->resolved = true;
    l->helper->Deferred = true;
    *l->pending = [self = l->tunnel, &m]() -> asio::awaitable<void> {
      auto resolverPtr = self->resolver_.load();
      if (!resolverPtr) resolverPtr = resolver::DefaultResolver();
      auto found = co_await withTimeout(resolverPtr->LookupIP(m.Host), kResolveTimeout);
      if (found && !found->empty()) {
        m.DstIP = found->front();
        if (log::enabled(log::Level::Debug)) log::debug(fmt::format("[DNS] {} --> {}", m.Host, m.DstIP.to_string()));
      } else if (log::enabled(log::Level::Debug)) {
        const std::string why = found ? std::string("no address") : found.error().message();
        log::debug(fmt::format("[DNS] resolve {} error: {}", m.Host, why));
      }
    };
  };
  auto findProcess = [l = &lookups]() {
    if (!l->wantProcess) return;
    l->wantProcess = false;
    Metadata& m = *l->metadata;
    const auto finder = l->tunnel->processFinder_.load();
    Result<ProcessInfo> info = finder ? (*finder)(m.NetWork, m.SrcIP, m.SrcPort)
                                      : Result<ProcessInfo>(fail("process lookup is not available"));
    if (!info) {
      if (log::enabled(log::Level::Debug)) {
        log::debug(fmt::format("[Process] find process error for {}: {}", m.RemoteAddress(), info.error().message()));
      }
      return;
    }
    m.ProcessPath = info->path;
    const auto slash = info->path.find_last_of("/\\");
    m.Process = slash == std::string::npos ? info->path : info->path.substr(slash + 1);
    m.Uid = info->uid;
  };
  switch (findProcessMode_.load(std::memory_order_relaxed)) {
    case FindProcessMode::Always: findProcess(); break;
    case FindProcessMode::Strict: helper.FindProcess = findProcess; break;
    case FindProcessMode::Off: break;
  }
  helper.CheckPass = [l = &lookups](const std::string& target) {
    auto it = l->snap->proxies.find(target);
    if (it == l->snap->proxies.end()) return false;
    for (ProxyPtr step = it->second; step; step = step->Unwrap(*l->metadata, false)) {
      if (step->Type() == AdapterType::PassRule) return true;
    }
    return false;
  };

  switch (Mode()) {
    case TunnelMode::Global: {
      auto it = snap->proxies.find("GLOBAL");
      if (it == snap->proxies.end()) co_return fail("proxy GLOBAL not found");
      co_return Resolution{it->second, nullptr};
    }
    case TunnelMode::Direct: {
      auto it = snap->proxies.find("DIRECT");
      if (it == snap->proxies.end()) co_return fail("proxy DIRECT not found");
      co_return Resolution{it->second, nullptr};
    }
    case TunnelMode::Rule: break;
  }
  co_return co_await match(metadata, *snap, helper, pending);
}

asio::awaitable<Result<Tunnel::Resolution>> Tunnel::match(Metadata& metadata, const Snapshot& snap,
                                                          const RuleMatchHelper& helper,
                                                          std::function<asio::awaitable<void>()>& pending) {
  std::vector<std::string> rematched;
restart:
  const std::vector<RulePtr>* subRules = nullptr;
  if (!metadata.SpecialRules.empty()) {
    if (auto it = snap.subRules.find(metadata.SpecialRules); it != snap.subRules.end()) subRules = &it->second;
  }
  if (log::enabled(log::Level::Debug)) {
    log::debug(subRules ? fmt::format("[Rule] use {} rules", metadata.SpecialRules)
                        : std::string("[Rule] use default rules"));
  }
  const std::vector<RulePtr>& list = subRules ? *subRules : snap.rules->Rules();

  std::size_t position = 0;
  for (;;) {
    helper.Deferred = false;
    auto found = subRules ? rules::LinearMatchFrom(*subRules, position, metadata, helper)
                          : snap.rules->MatchFrom(position, metadata, helper);
    if (found.status == rules::RuleListMatch::Status::Deferred) {
      if (pending) {
        auto lookup = std::move(pending);
        pending = nullptr;
        co_await lookup();
      }
      position = found.index;
      continue;
    }
    if (!found.matched()) break;
    position = found.index + 1;
    const RulePtr& rule = list[found.index];
    auto it = snap.proxies.find(found.target);
    if (it == snap.proxies.end()) continue;
    ProxyPtr top = it->second;

    bool skip = false;
    ProxyPtr rematch;
    for (ProxyPtr step = top; step; step = step->Unwrap(metadata, false)) {
      if (step->Type() == AdapterType::Pass) {
        if (log::enabled(log::Level::Debug)) log::debug(step->Name() + " match Pass rule");
        skip = true;
        break;
      }
      if (step->Type() == AdapterType::Rematch) {
        rematch = step;
        break;
      }
    }
    if (skip) continue;
    if (rematch) {
      if (std::find(rematched.begin(), rematched.end(), rematch->Name()) != rematched.end()) {
        log::warning(fmt::format("[Rule] rematch cycle detected on {}", rematch->Name()));
        co_return Resolution{rematch, rule, found.index, subRules ? metadata.SpecialRules : std::string(),
                             found.target};
      }
      rematched.push_back(rematch->Name());
      if (auto rewritten = rematch->RewriteMetadata(metadata); !rewritten) {
        log::warning(fmt::format("[Rule] rematch proxy {} failed to update metadata: {}", rematch->Name(),
                                 rewritten.error().message()));
        co_return Resolution{rematch, rule, found.index, subRules ? metadata.SpecialRules : std::string(),
                             found.target};
      }
      if (log::enabled(log::Level::Debug)) {
        log::debug(fmt::format("[Rule] rematch proxy {} update metadata to rematch-name=\"{}\" sub-rule=\"{}\"",
                               rematch->Name(), metadata.RematchName, metadata.SpecialRules));
      }
      goto restart;
    }
    if (metadata.NetWork == NetWork::UDP && !top->SupportUDP()) {
      if (log::enabled(log::Level::Debug)) log::debug(top->Name() + " UDP is not supported");
      continue;
    }
    co_return Resolution{top, rule, found.index, subRules ? metadata.SpecialRules : std::string(), found.target};
  }
  auto direct = snap.proxies.find("DIRECT");
  if (direct == snap.proxies.end()) co_return fail("proxy DIRECT not found");
  co_return Resolution{direct->second, nullptr};
}

asio::awaitable<Result<Tunnel::Explanation>> Tunnel::Explain(Metadata metadata) {
  const auto snap = snapshot();
  fixMetadata(metadata);
  if (auto pre = preHandleMetadata(metadata, *snap); !pre) co_return std::unexpected(pre.error());
  Explanation out;
  out.mode = Mode();
  auto resolution = co_await resolveMetadata(metadata, false);
  if (!resolution) co_return std::unexpected(resolution.error());
  // Groups form no cycles once loaded; the bound only keeps a faulty one from hanging here.
  constexpr int kMaxDepth = 64;
  int depth = 0;
  for (ProxyPtr step = resolution->proxy; step && depth < kMaxDepth; step = step->Unwrap(metadata, false), ++depth) {
    out.chain.push_back(step->Name());
  }
  out.resolution = std::move(*resolution);
  out.metadata = std::move(metadata);
  co_return out;
}

void Tunnel::logMetadata(const Metadata& metadata, const Resolution& resolution, const Chained& chains) const {
  // Checked first so that no text is built when the line would not be written.
  if (!log::enabled(log::Level::Info)) return;
  const auto net = networkText(metadata);
  const auto chain = chainText(chains.Chains());
  std::string line;
  // The order matters: special proxies, global and direct mode all come without a rule, so they
  // must be told apart before the last branch can say that no rule matched.
  if (!metadata.SpecialProxy.empty()) {
    line = fmt::format("[{}] {} --> {} using {}", net, metadata.SourceDetail(), metadata.RemoteAddress(), chain);
  } else if (resolution.rule) {
    line = fmt::format("[{}] {} --> {} match {} using {}", net, metadata.SourceDetail(), metadata.RemoteAddress(),
                       ruleText(*resolution.rule), chain);
  } else if (Mode() == TunnelMode::Global) {
    line = fmt::format("[{}] {} --> {} using GLOBAL", net, metadata.SourceDetail(), metadata.RemoteAddress());
  } else if (Mode() == TunnelMode::Direct) {
    line = fmt::format("[{}] {} --> {} using DIRECT", net, metadata.SourceDetail(), metadata.RemoteAddress());
  } else {
    line = fmt::format("[{}] {} --> {} doesn't match any rule using {}", net, metadata.SourceDetail(),
                       metadata.RemoteAddress(), chain);
  }
  log::info(line);
}

// Names the proxy instead of a chain, because a failed dial leaves no connection to take a chain
// from.
void Tunnel::logMetadataErr(const Metadata& metadata, const Resolution& resolution, const Error& error) const {
  const auto net = networkText(metadata);
  if (resolution.rule) {
    log::warning(fmt::format("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, resolution.proxy->Name(),
                             toString(resolution.rule->RuleType()), resolution.rule->Payload(), metadata.SourceDetail(),
                             metadata.RemoteAddress(), error.message()));
  } else {
    log::warning(fmt::format("[{}] dial {} {} --> {} error: {}", net, resolution.proxy->Name(), metadata.SourceDetail(),
                             metadata.RemoteAddress(), error.message()));
  }
}

void Tunnel::HandleTCPConn(ConnPtr conn, Metadata metadata) {
  auto executor = conn->get_executor();
  asio::co_spawn(executor, handleTcp(std::move(conn), std::move(metadata)), logEscaped("tunnel tcp"));
}

// Not a coroutine itself: the caller awaits handleTcp's own frame, no second one.
asio::awaitable<void> Tunnel::ServeTCPConn(ConnPtr conn, Metadata metadata) {
  return handleTcp(std::move(conn), std::move(metadata));
}

asio::awaitable<void> Tunnel::handleTcp(ConnPtr client, Metadata metadata) {
  // Closes the client on each way out, early returns and exceptions included. It refers to the
  // client parameter, which lives in the coroutine's frame longer than this local.
  struct CloseOnExit {
    Conn& conn;
    ~CloseOnExit() { conn.close(); }
  } closeClient{*client};

  if (!admits(metadata)) co_return;
  if (!metadata.Valid()) {
    log::warning("[Metadata] not valid: " + describe(metadata));
    co_return;
  }
  const auto snap = snapshot();
  // Must come before the pre-handling, which treats metadata with a name and metadata with only an
  // address differently.
  fixMetadata(metadata);
  if (auto pre = preHandleMetadata(metadata, *snap); !pre) {
    log::debug("[Metadata PreHandle] error: " + pre.error().message());
    // No sniffer recovers a name here, so the connection cannot be routed.
    log::debug(fmt::format("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                           metadata.SourceDetail(), metadata.RemoteAddress()));
    co_return;
  }

  auto resolution = co_await resolveMetadata(metadata);
  if (!resolution) {
    log::warning("[Metadata] parse failed: " + resolution.error().message());
    co_return;
  }

  // The record as it is, or its pure form when the hosts table supplies the address.
  std::optional<Metadata> pure;
  if (!metadata.Host.empty() && snap->hosts) {
    if (auto answer = snap->hosts(metadata.Host, true); answer && !answer->addresses.empty()) {
      const auto ip = pickAddress(answer->addresses);
      const auto enhancer = enhancer_.load();
      // A fake IP from the hosts table is not taken over, so metadata and dialling then stay as
      // they were.
      if (!enhancer || !enhancer->IsFakeIP(ip)) {
        metadata.DstIP = ip;
        metadata.DNSMode = DNSMode::Hosts;
        pure = metadata.Pure();
      }
    }
  }
  const Metadata& dialMetadata = pure ? *pure : metadata;

  // Named first: GCC 12 mishandles closures created inside a co_await expression.
  auto dialOnce = [&] { return resolution->proxy->DialContext(dialMetadata); };
  // Failures are logged with the full metadata, not with the pure form used for dialling.
  auto logFailure = [&](const Error& error) { logMetadataErr(metadata, *resolution, error); };
  ConnPtr remote = co_await dialWithRetry<ConnPtr>(dialOnce, logFailure);
  if (!remote) co_return;

  // Outbounds whose handshake travels with the first payload get the bytes the client
  // has sent by now (waiting briefly for them), so the handshake costs no extra round trip.
  std::int64_t early = 0;
  if (remote->NeedHandshake()) {
    std::vector<char> first(16 * 1024);
    asio::steady_timer peek(co_await asio::this_coro::executor, kEarlyDataWait);
    // Either the client's first bytes arrive or the wait runs out. With nothing read, early stays
    // 0 and the relay carries the first payload as usual.
    auto got = co_await (client->async_read_some(asio::buffer(first), kTuple) || peek.async_wait(kTuple));
    if (got.index() == 0 && std::get<1>(std::get<0>(got)) > 0) {
      const std::size_t n = std::get<1>(std::get<0>(got));
      auto [wec, written] = co_await asio::async_write(*remote, asio::buffer(first.data(), n), kTuple);
      if (wec) {
        const auto& chain = remote->Chains();
        remote->close();
        // A failed write ends the connection with a logged error unless REJECT is in the chain;
        // then the flow goes on to the ordinary log line and the tracker.
        if (std::find(chain.begin(), chain.end(), "REJECT") == chain.end()) {
          logMetadataErr(metadata, *resolution, Error(wec.message()));
          co_return;
        }
      }
      early = static_cast<std::int64_t>(n);
    }
  }

  logMetadata(metadata, *resolution, *remote);
  // The early bytes were written before the tracker existed, so they are handed over as its
  // starting upload. The connection is moved, which is why it is logged first.
  auto tracker =
      statistic::TcpTracker::New(std::move(remote), manager_, metadata, resolution->rule.get(), early, 0, true);
  co_await Relay(*client, *tracker);
  // Takes the tracker out of the manager and closes the remote side; closeClient then sees to the
  // client.
  tracker->Close();
}

// ---- UDP ----

namespace {
using UdpItem = std::pair<UdpPacketPtr, Metadata>;
using UdpChannel = asio::experimental::concurrent_channel<void(error_code, UdpItem)>;
}  // namespace

// A NAT entry's packet sender: its queue of packets to send and the address mapping.
struct Tunnel::UdpSession {
  explicit UdpSession(asio::any_io_executor ex) : strand(asio::make_strand(ex)), queue(strand, kUdpSenderQueue) {}

  void close() {
    // Closing refuses further packets, and cancelling ends the operations still waiting on the
    // queue.
    queue.close();
    queue.cancel();
  }

  // Declared before queue, which is built from it: members are initialised in the order of
  // declaration.
  asio::strand<asio::any_io_executor> strand;
  // Closing it drops whatever is still queued and fails waiting senders.
  UdpChannel queue;
  // The client's source address as text, the same key under which nat_ holds this session.
  std::string key;
  // The client's destination text → the address dialled, and back. Used on the
  // session's strand only.
  std::unordered_map<std::string, PacketAddr> forward;
  std::unordered_map<std::string, PacketAddr> backward;
  // The latest client packet, kept for its return path. It is null until the sender has taken its
  // first packet.
  std::shared_ptr<UdpPacketPtr> writeBack = std::make_shared<UdpPacketPtr>();
};

// One of the fixed dispatch workers: packets of a client socket always reach the same
// worker, which handles them one after another.
struct Tunnel::UdpWorker {
  explicit UdpWorker(asio::any_io_executor ex) : home(ex), queue(asio::make_strand(ex), kUdpWorkerQueue) {}
  asio::any_io_executor home;  // where its sessions run
  UdpChannel queue;
};

Tunnel::~Tunnel() {
  // Workers and sessions end on their own once their queues are closed.
  for (auto& worker : udpWorkers_) {
    worker->queue.close();
    worker->queue.cancel();
  }
  std::lock_guard lock(natMu_);
  for (auto& [key, session] : nat_) session->close();
}

std::size_t udpWorkerCount() {
  // The count may be reported as 0 when unknown, so at least four workers are used: 0 or 2 gives
  // 4, and 16 gives 16.
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus > 4 ? cpus : 4;
}

void Tunnel::startUdpWorkers() {
  udpSeed_ = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  const std::size_t n = udpWorkerCount();
  for (std::size_t i = 0; i < n; ++i) {
    auto worker = std::make_shared<UdpWorker>(udpLoops_.empty() ? executor_ : udpLoops_[i % udpLoops_.size()]);
    asio::co_spawn(worker->queue.get_executor(), runUdpWorker(worker), logEscaped("tunnel udp worker"));
    udpWorkers_.push_back(std::move(worker));
  }
}

std::size_t Tunnel::udpWorkerFor(std::string_view key) const {
  // FNV-1a over the key, started from the process's random seed, then mixed.
  std::uint64_t h = 1469598103934665603ull ^ udpSeed_;
  // Taken as unsigned char, so bytes of 0x80 and above are not sign-extended into the high bits of
  // the hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h % udpWorkers_.size());
}

void Tunnel::HandleUDPPacket(UdpPacketPtr packet, Metadata metadata) {
  std::call_once(udpStarted_, [this] { startUdpWorkers(); });
  // Built before metadata is moved into the queue; it selects the worker and serves the log line.
  const std::string key = metadata.SourceAddress();
  auto& worker = *udpWorkers_[udpWorkerFor(key)];
  // Never waits: a full worker queue drops the packet, the listener goes on.
  if (!worker.queue.try_send(error_code{}, UdpItem{std::move(packet), std::move(metadata)})) {
    if (log::enabled(log::Level::Debug)) log::debug("[UDP] worker queue full, packet dropped from " + key);
    udpDropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> Tunnel::runUdpWorker(std::shared_ptr<UdpWorker> worker) {
  for (;;) {
    auto [ec, item] = co_await worker->queue.async_receive(kTuple);
    if (ec) co_return;
    Metadata& metadata = item.second;
    if (!admits(metadata)) continue;
    if (!metadata.Valid()) {
      log::warning("[Metadata] not valid: " + describe(metadata));
      continue;
    }
    fixMetadata(metadata);
    const std::string key = metadata.SourceAddress();
    std::shared_ptr<UdpSession> session;
    {
      std::lock_guard lock(natMu_);
      if (auto it = nat_.find(key); it != nat_.end()) session = it->second;
    }
    if (!session) {
      // Only a packet that can be routed opens a session; the session's sender checks the
      // later destinations it has not seen.
      Metadata probe = metadata;
      if (auto pre = preHandleMetadata(probe, *snapshot()); !pre) {
        log::debug("[Metadata PreHandle] error: " + pre.error().message());
        continue;
      }
      bool created = false;
      {
        std::lock_guard lock(natMu_);
        auto& slot = nat_[key];
        if (!slot) {
          slot = std::make_shared<UdpSession>(worker->home);
          slot->key = key;
          created = true;
        }
        session = slot;
      }
      if (created) asio::co_spawn(session->strand, runUdpSession(session, metadata), logEscaped("tunnel udp session"));
    }
    // Waits for room in the sender's queue; a closed sender drops the packet.
    co_await session->queue.async_send(error_code{}, std::move(item), kTuple);
  }
}

std::size_t Tunnel::NatSize() const {
  std::lock_guard lock(natMu_);
  return nat_.size();
}

asio::awaitable<void> Tunnel::runUdpSession(std::shared_ptr<UdpSession> session, Metadata metadata) {
  auto finish = [this, session] {
    session->close();
    std::lock_guard lock(natMu_);
    if (auto it = nat_.find(session->key); it != nat_.end() && it->second == session) nat_.erase(it);
  };

  const auto snap = snapshot();
  if (auto pre = preHandleMetadata(metadata, *snap); !pre) {
    finish();
    co_return;
  }
  auto resolution = co_await resolveMetadata(metadata);
  if (!resolution) {
    log::warning("[UDP] Parse metadata failed: " + resolution.error().message());
    finish();
    co_return;
  }
  const Metadata pure = metadata.Pure();

  auto listenOnce = [&] { return resolution->proxy->ListenPacketContext(pure); };
  auto logFailure = [&](const Error& error) { logMetadataErr(metadata, *resolution, error); };
  PacketConnPtr conn = co_await dialWithRetry<PacketConnPtr>(listenOnce, logFailure);
  if (!conn) {
    finish();
    co_return;
  }
  logMetadata(metadata, *resolution, *conn);
  auto tracker = statistic::UdpTracker::New(std::move(conn), manager_, metadata, resolution->rule.get(), 0, 0, true);

  // Replies: each goes back through the latest client packet's return path, from the
  // address the client sent to. Sixty seconds without a reply end the session; one timer
  // watches that, rather than one per reply.
  auto lastReply = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto replies = [session, tracker, lastReply]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto got = co_await tracker->readPacket(buffer);
      if (got.ec) co_return;
      *lastReply = std::chrono::steady_clock::now();
      PacketAddr from = got.from;
      from.ip = resolver::unmap(from.ip);
      const std::string text =
          from.host.empty() ? joinHostPort(from.ip.to_string(), from.port) : joinHostPort(from.host, from.port);
      if (auto it = session->backward.find(text); it != session->backward.end()) from = it->second;
      UdpPacketPtr* back = session->writeBack.get();
      if (!*back) continue;
      auto ec = co_await (*back)->WriteBack(std::span<const std::uint8_t>(buffer.data(), got.size), from);
      if (ec) co_return;
    }
  };

  auto sender = [session, tracker, this]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, item] = co_await session->queue.async_receive(kTuple);
      if (ec) co_return;
      Metadata& m = item.second;
      const std::string text =
          m.Host.empty() ? joinHostPort(m.DstIP.to_string(), m.DstPort) : joinHostPort(m.Host, m.DstPort);
      PacketAddr to;
      if (auto it = session->forward.find(text); it != session->forward.end()) {
        to = it->second;
      } else {
        Metadata copy = m;
        if (auto pre = preHandleMetadata(copy, *snapshot()); !pre) continue;
        copy = copy.Pure();
        if (!copy.Host.empty() && !isValidIP(copy.DstIP)) {
          if (auto ec = co_await tracker->ResolveUDP(copy)) {
            log::warning("[UDP] Resolve Ip error: " + ec.message());
            continue;
          }
        }
        if (!isValidIP(copy.DstIP) && copy.Host.empty()) {
          log::warning("[UDP] Destination ip not valid: " + describe(copy));
          continue;
        }
        to.ip = copy.DstIP;
        to.host = isValidIP(copy.DstIP) ? std::string() : copy.Host;
        to.port = copy.DstPort;
        session->forward.emplace(text, to);
        PacketAddr original;
        original.ip = m.DstIP;
        original.host = m.Host;
        original.port = m.DstPort;
        const std::string dialled =
            to.host.empty() ? joinHostPort(to.ip.to_string(), to.port) : joinHostPort(to.host, to.port);
        session->backward.emplace(dialled, original);
      }
      *session->writeBack = std::move(item.first);
      auto payload = (*session->writeBack)->Data();
      if (auto ec = co_await tracker->writePacket(payload, to)) {
        log::debug("[UDP] write failed: " + ec.message());
      }
    }
  };

  auto idle = [session, lastReply]() -> asio::awaitable<void> {
    asio::steady_timer timer(session->strand);
    for (;;) {
      timer.expires_at(*lastReply + kUdpIdleTimeout);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec || std::chrono::steady_clock::now() - *lastReply >= kUdpIdleTimeout) co_return;
    }
  };

  co_await (replies() || sender() || idle());
  tracker->Close();
  finish();
}

}  // namespace velmora::engine::tunnel
