/*
 * Serves traffic that arrives on a virtual network adapter. Listener::New validates the settings,
 * starts the interface monitor, opens the Device and starts the Stack on it, in that order; Close
 * undoes these steps. The Stack then hands each flow to NewConnection or NewPacket, which answer
 * hijacked DNS themselves and pass the rest to the Tunnel, sometimes after a sniffer has looked
 * for a host name. Work that may take long, such as DNS answers for datagrams and route updates,
 * runs on executor_ rather than on the packet loop's strand_. The closed_ flag and mu_ guard the
 * adapter against updates after Close.
 */
#include "engine/listener/tun/tun.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/component/dialer/dialer.h"
#include "engine/dns/install.h"
#include "engine/dns/message.h"
#include "engine/dns/system_dns.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/rules/common/rule_set.h"
#include "engine/rules/provider/rule_provider.h"

namespace velmora::engine::tun {
namespace {

constexpr auto kDNSReadDeadline = std::chrono::seconds(10);
constexpr auto kDNSAnswerTimeout = std::chrono::seconds(5);
constexpr std::size_t kDNSStreamBuffer = 16 * 1024;
constexpr std::size_t kDNSDatagramLimit = 2048;
// Errors come back as the first tuple element instead of being thrown, so an end of stream or a
// cancelled wait is an ordinary branch in the coroutines below and does not unwind them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a connection's first bytes may take when a sniffer wants them. Protocols in
// which the client speaks first send them at once; others just lose this much.
constexpr auto kSniffWait = std::chrono::milliseconds(300);

// Only one adapter may steer the engine's own sockets.
std::atomic<int> autoDetectListeners{0};

// `op` run to its end on its own task, or nothing when `timeout` passes first.
template <class T>
asio::awaitable<std::optional<T>> runWithin(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  // Shared between the waiter and the spawned task. When the timeout wins, the waiter returns
  // while the task may still be running, so the state must outlive the waiter's frame.
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<T> value;
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<State>(strand);
  state->timer.expires_after(timeout);
  asio::co_spawn(
      strand,
      [state, op = std::move(op)]() mutable -> asio::awaitable<void> {
        auto value = co_await std::move(op);
        state->value = std::move(value);
        state->timer.cancel();
      },
      logEscaped("tun dns answer"));
  // Ends either when the task cancels the timer after storing its value or when the timeout
  // expires. The outcome of the wait is not examined: whether value is filled decides the result.
  co_await state->timer.async_wait(kTuple);
  // Passing through the strand orders the read of value after whatever the strand has already run,
  // including the assignment made by the task.
  co_await asio::post(strand, asio::use_awaitable);
  co_return std::move(state->value);
}

// Turns one raw DNS message into the packed reply, or nothing when the client should get no reply.
// Local data is tried first, then the upstream path under a timeout. When there is no service, or
// the upstream path fails or is late, the client gets a failure reply instead of silence.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> answerQuery(std::span<const std::uint8_t> bytes, bool udp) {
  auto query = dns::Message::Parse(bytes);
  // Messages that do not parse have no usable id to reply to, and replying to something that is
  // itself a response could set two servers answering each other.
  if (!query || query->Response()) co_return std::nullopt;
  // A datagram reply is held between 512 bytes and kDNSDatagramLimit: an advertised EDNS size of 0
  // gives 512, 1232 stays 1232, and 4096 is cut to 2048. Streams have no such negotiation and use
  // the message maximum.
  const std::size_t limit =
      udp ? std::min<std::size_t>(std::max<std::size_t>(512, query->EdnsSize()), kDNSDatagramLimit)
          : dns::kMaxMessageSize;
  auto installed = dns::Current();
  dns::ServicePtr service = installed ? installed->service : nullptr;
  std::optional<dns::Message> reply;
  if (service) {
    std::vector<std::uint8_t> out;
    const auto executor = co_await asio::this_coro::executor;
    switch (service->AnswerLocally(bytes, udp, out, executor)) {
      case dns::Service::Local::Answered:
        // A local answer is already packed and cannot be shortened here. One above the limit is
        // dropped in favour of the slower path, whose reply goes through Pack with the limit.
        if (out.size() <= limit) co_return std::move(out);
        break;
      case dns::Service::Local::Dropped: co_return std::nullopt;
      case dns::Service::Local::NeedsUpstream: break;
    }
    auto answered = co_await runWithin(service->ServeDNS(*query), kDNSAnswerTimeout);
    if (answered && *answered) reply = std::move(**answered);
  }
  if (!reply) reply = dns::FailureReply(*query);
  // The client matches replies by id, so the query's own id is put back whatever the reply
  // carried.
  reply->SetId(query->Id());
  auto packed = reply->Pack(limit);
  if (!packed) co_return std::nullopt;
  co_return std::move(*packed);
}

std::string prefixList(const std::vector<inbound::Prefix>& prefixes) {
  std::string out = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}/{}", prefixes[i].base.to_string(), prefixes[i].bits);
  }
  return out + "]";
}

// Stops at the first text that does not parse and returns its error, so a caller gets the complete
// list or none of it.
Result<std::vector<inbound::Prefix>> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<inbound::Prefix> out;
  for (const auto& t : texts) {
    auto p = inbound::Prefix::parse(t);
    if (!p) return std::unexpected(p.error());
    out.push_back(*p);
  }
  return out;
}

// How often the route-address sets' providers are looked at for a new set.
constexpr auto kRouteSetCheck = std::chrono::seconds(1);

// "1000:2000" (or a single number) within 0..max, after the single values of `singles`.
template <class T>
Result<std::vector<IdRange>> parseRanges(const std::vector<T>& singles, const std::vector<std::string>& ranges,
                                         std::uint32_t max, std::string_view label) {
  // Single values become ranges of one, so 53 is stored as {53, 53} and later code handles one
  // form only.
  std::vector<IdRange> out;
  for (const auto v : singles) out.push_back({static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v)});
  for (const auto& text : ranges) {
    const auto colon = text.find(':');
    auto number = [&](std::string_view s) -> std::optional<std::uint32_t> {
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be digits: from_chars stops at the first other character, so "80x"
      // leaves end short and is refused. Empty text, values that overflow 32 bits and values above
      // max are refused as well.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
      return v;
    };
    // Without a colon, substr receives npos and takes the whole text, and last copies first.
    // "1000:2000" gives {1000, 2000}; ":100", "5:3" and "1:2:3" are errors, the last because "2:3"
    // is not a number.
    const auto first = number(std::string_view(text).substr(0, colon));
    const auto last = colon == std::string::npos ? first : number(std::string_view(text).substr(colon + 1));
    if (!first || !last || *last < *first) return failf("{}: invalid range: {}", label, text);
    out.push_back({*first, *last});
  }
  return out;
}

// The trie keeps both families in one byte array. An IPv4 prefix uses the first four bytes of it,
// and the bit count is carried over unchanged.
inbound::Prefix prefixOf(const trie::Prefix& p) {
  if (!p.v6) return {asio::ip::address_v4({p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]}), p.bits};
  asio::ip::address_v6::bytes_type b;
  std::copy(p.bytes.begin(), p.bytes.end(), b.begin());
  return {asio::ip::address_v6(b), p.bits};
}

// Only checks the form; the parsed bytes are discarded. Six pairs and five colons make 17
// characters, and the trailing %c would raise the sscanf count to 7 if anything followed the sixth
// pair.
Result<> parseMACs(const std::vector<std::string>& macs, std::string_view label) {
  for (const auto& text : macs) {
    unsigned b[6];
    char tail = 0;
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
      return failf("{}: invalid MAC address: {}", label, text);
  }
  return {};
}

asio::ip::address nextAddress(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::address_v4(a.to_v4().to_uint() + 1);
  auto b = a.to_v6().to_bytes();
  for (int i = 15; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
  }
  return asio::ip::address_v6(b);
}

// Whether the sniffer looks at traffic to `destination`: names already known from the
// fake-address pool only with force-dns-mapping, literal addresses with parse-pure-ip.
bool sniffs(const sniffer::Dispatcher& sniff, const asio::ip::address& source, const asio::ip::address& destination) {
  if (sniff.SkipsSource(source) || sniff.SkipsDestination(destination)) return false;
  auto installed = dns::Current();
  const bool fake = installed && installed->enhancer && installed->enhancer->IsFakeIP(destination);
  return fake ? sniff.ForceDnsMapping() : sniff.ParsePureIp();
}

// SniffHost always records the name found. Only when the sniffer overrides the destination does
// the name replace it, and then DstIP is cleared so that the metadata no longer carries the old
// address beside the new host.
void applySniffed(Metadata& m, const sniffer::Dispatcher::Found& found) {
  m.SniffHost = found.host;
  if (found.overrideDestination) {
    m.Host = found.host;
    m.DstIP = asio::ip::address();
  }
}

// Waits briefly for the client's first bytes, lets the sniffer read them, then gives the
// connection to the tunnel with those bytes put back in front. It takes shared ownership of the
// dispatcher, so a configuration change during the wait cannot free it.
asio::awaitable<void> sniffThenTunnel(std::shared_ptr<const sniffer::Dispatcher> sniff, ConnPtr conn, Metadata m,
                                      Tunnel& tunnel) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> first(4096);
  asio::steady_timer wait(co_await asio::this_coro::executor, kSniffWait);
  // The first operation to finish cancels the other. Index 0 means the read finished first;
  // otherwise n stays 0 and the connection goes on unsniffed, as happens with protocols in which
  // the server speaks first.
  auto outcome = co_await serialised(conn->async_read_some(asio::buffer(first), kTuple) || wait.async_wait(kTuple));
  std::size_t n = 0;
  if (outcome.index() == 0) {
    auto [ec, got] = std::get<0>(outcome);
    // A real read error, including a client that closes before sending anything, ends the
    // connection here. An aborted read is let through because it can come from the cancellation
    // above.
    if (ec && ec != asio::error::operation_aborted) {
      conn->close();
      co_return;
    }
    n = got;
  }
  if (n > 0) {
    if (auto found = sniff->Stream(std::span<const std::uint8_t>(first.data(), n), m.DstPort)) applySniffed(m, *found);
  }
  // The bytes taken for sniffing have left the socket, so they must be replayed as a prefix or the
  // remote server would miss the start of the stream.
  tunnel.HandleTCPConn(
      inbound::withPrefix(std::move(conn), std::string_view(reinterpret_cast<const char*>(first.data()), n)),
      std::move(m));
}

// A connection or datagram that reached the adapter, as the tunnel sees it.
Metadata tunMetadata(NetWork network, const asio::ip::tcp::endpoint& source, const asio::ip::tcp::endpoint& destination,
                     const inbound::Additions& additions) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::Tun;
  m.SrcIP = source.address();
  m.SrcPort = source.port();
  m.DstIP = destination.address();
  m.DstPort = destination.port();
  m.InName = additions.inName;
  m.SpecialRules = additions.specialRules;
  m.RawSrcAddr = source;
  m.RawDstAddr = destination;
  return m;
}

}  // namespace

Result<std::vector<HijackEntry>> parseDNSHijack(const std::vector<std::string>& entries) {
  std::vector<HijackEntry> out;
  for (const auto& raw : entries) {
    std::string text = raw;
    if (auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
    if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
    auto split = dialer::splitHostPort(text);
    if (!split) return failf("parse dns-hijack url error: {}", split.error().message());
    error_code ec;
    const auto address = asio::ip::make_address(split->first, ec);
    if (ec) return failf("parse dns-hijack url error: ParseAddr(\"{}\"): {}", split->first, ec.message());
    out.push_back({address, split->second});
  }
  return out;
}

bool shouldHijack(const std::vector<HijackEntry>& entries, const asio::ip::address& address, std::uint16_t port) {
  for (const auto& e : entries) {
    if (e.port == port && e.address == address) return true;
    if (e.address.is_unspecified() && port == 53) return true;
  }
  return false;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> answerDNSDatagram(std::span<const std::uint8_t> query) {
  return answerQuery(query, true);
}

// Answers the queries of one TCP connection one after another, each framed by a two-byte length. A
// query that yields no answer is skipped and the connection stays open; a read or write error, or
// a length that is zero or beyond the buffer, ends it.
asio::awaitable<void> serveDNSStream(ConnPtr conn) {
  std::vector<std::uint8_t> buffer(kDNSStreamBuffer);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    // A client that sends nothing for the deadline loses the connection: the timer
    // closes it, which ends the pending read.
    deadline.expires_after(kDNSReadDeadline);
    // One deadline spans both the length and the body of a query, so a client cannot stretch it by
    // sending the parts slowly. Cancelling or rearming the timer completes the wait with an error,
    // which leaves the connection alone.
    deadline.async_wait([&conn](error_code ec) {
      if (!ec) conn->close();
    });
    std::uint8_t head[2];
    auto [e1, n1] = co_await asio::async_read(*conn, asio::buffer(head), kTuple);
    if (e1) break;
    // The length is big-endian: bytes 1 and 44 mean 1 * 256 + 44 = 300.
    const std::size_t length = static_cast<std::size_t>(head[0] << 8 | head[1]);
    if (length == 0 || length > buffer.size()) break;
    auto [e2, n2] = co_await asio::async_read(*conn, asio::buffer(buffer.data(), length), kTuple);
    // The deadline covers reading only. It is stopped here so that time spent resolving does not
    // count against the client.
    deadline.cancel();
    if (e2) break;
    auto answer = co_await answerQuery(std::span<const std::uint8_t>(buffer.data(), length), false);
    if (!answer) continue;
    std::vector<std::uint8_t> framed(2 + answer->size());
    framed[0] = static_cast<std::uint8_t>(answer->size() >> 8);
    framed[1] = static_cast<std::uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), framed.begin() + 2);
    auto [e3, n3] = co_await asio::async_write(*conn, asio::buffer(framed), kTuple);
    if (e3) break;
  }
  deadline.cancel();
  conn->close();
}

Listener::Listener(config::Tun settings, Tunnel& tunnel, asio::any_io_executor executor, inbound::Additions additions)
    : settings_(std::move(settings)),
      tunnel_(tunnel),
      executor_(executor),
      // The packet loop stays on one of the connection threads (each a loop of its own)
      // rather than moving between the engine pool's threads with every turn.
      strand_(mixed::nextConnectionExecutor()),
      additions_(std::move(additions)) {}

Listener::~Listener() { Close(); }

// Builds a running listener or returns the first error. Settings are checked before anything in
// the system is touched, so a bad value fails without an adapter having been created.
Result<std::shared_ptr<Listener>> Listener::New(config::Tun settings, Tunnel& tunnel, asio::any_io_executor executor,
                                                inbound::Additions additions) {
  // An unnamed listener takes the default name, and the whole structure is replaced, so special
  // rules given without a name are dropped too.
  if (additions.inName.empty()) additions = {"DEFAULT-TUN", ""};
  if (settings.GSOMaxSize == 0) settings.GSOMaxSize = 65536;
  std::shared_ptr<Listener> self(new Listener(std::move(settings), tunnel, std::move(executor), std::move(additions)));
  const config::Tun& s = self->settings_;
  const config::RawTun& raw = s.Raw;

  const int fd = raw.FileDescriptor;
  self->name_ = s.Device;
  // A descriptor of 0 means none was passed in and an adapter must be created under a usable name.
  // With a descriptor the configured name is left alone, and the device supplies the real one
  // after opening.
  if (fd == 0 && !validInterfaceName(self->name_)) self->name_ = freeInterfaceName();

  auto legacyRoutes = parsePrefixes(raw.Inet4RouteAddress);
  if (!legacyRoutes) return std::unexpected(legacyRoutes.error());
  auto legacyRoutes6 = parsePrefixes(raw.Inet6RouteAddress);
  if (!legacyRoutes6) return std::unexpected(legacyRoutes6.error());
  auto legacyExcludes = parsePrefixes(raw.Inet4RouteExcludeAddress);
  if (!legacyExcludes) return std::unexpected(legacyExcludes.error());
  auto legacyExcludes6 = parsePrefixes(raw.Inet6RouteExcludeAddress);
  if (!legacyExcludes6) return std::unexpected(legacyExcludes6.error());
  // Puts IPv4 prefixes before IPv6 ones and keeps the configured order within each family.
  auto byFamily = [](std::vector<inbound::Prefix> all) {
    std::stable_partition(all.begin(), all.end(), [](const inbound::Prefix& p) { return p.base.is_v4(); });
    return all;
  };
  {
    std::vector<inbound::Prefix> routes = s.RouteAddress;
    routes.insert(routes.end(), legacyRoutes->begin(), legacyRoutes->end());
    routes.insert(routes.end(), legacyRoutes6->begin(), legacyRoutes6->end());
    self->routes_ = byFamily(std::move(routes));
    std::vector<inbound::Prefix> excludes = s.RouteExcludeAddress;
    excludes.insert(excludes.end(), legacyExcludes->begin(), legacyExcludes->end());
    excludes.insert(excludes.end(), legacyExcludes6->begin(), legacyExcludes6->end());
    self->excludes_ = byFamily(std::move(excludes));
  }

  RouteSelection selection;
  selection.includeInterfaces = raw.IncludeInterface;
  selection.excludeInterfaces = raw.ExcludeInterface;
  {
    auto included = parseRanges(raw.IncludeUID, raw.IncludeUIDRange, UINT32_MAX, "parse include_uid_range");
    if (!included) return std::unexpected(included.error());
    auto excluded = parseRanges(raw.ExcludeUID, raw.ExcludeUIDRange, UINT32_MAX, "parse exclude_uid_range");
    if (!excluded) return std::unexpected(excluded.error());
    auto sources = parseRanges(raw.ExcludeSrcPort, raw.ExcludeSrcPortRange, 65535, "parse exclude_src_port_range");
    if (!sources) return std::unexpected(sources.error());
    auto destinations = parseRanges(raw.ExcludeDstPort, raw.ExcludeDstPortRange, 65535, "parse exclude_dst_port_range");
    if (!destinations) return std::unexpected(destinations.error());
    selection.includeUIDs = std::move(*included);
    selection.excludeUIDs = std::move(*excluded);
    selection.excludeSrcPorts = std::move(*sources);
    selection.excludeDstPorts = std::move(*destinations);
  }
  // The addresses are validated even though they are not applied here, so a malformed one is still
  // a configuration error.
  if (auto r = parseMACs(raw.IncludeMACAddress, "parse include_mac_address"); !r) return std::unexpected(r.error());
  if (auto r = parseMACs(raw.ExcludeMACAddress, "parse exclude_mac_address"); !r) return std::unexpected(r.error());
  // Telling devices apart by their hardware address needs the packet filter's redirection,
  // and the Android lists name what only Android has.
  if (!raw.IncludeMACAddress.empty() || !raw.ExcludeMACAddress.empty())
    log::warning(
        "[TUN] include-mac-address and exclude-mac-address are not applied: they need auto-redirect, "
        "which is off on this platform");
  if (!raw.IncludeAndroidUser.empty() || !raw.IncludePackage.empty() || !raw.ExcludePackage.empty())
    log::warning("[TUN] include-android-user, include-package and exclude-package apply only on Android; ignored");
  if (!selection.empty() && !s.AutoRoute)
    log::warning(
        "[TUN] the include and exclude lists choose what auto-route sends to the adapter; without "
        "auto-route they are not applied");

  const std::string& dnsMode = raw.DNSMode;
  if (!dnsMode.empty() && dnsMode != "disabled" && dnsMode != "hijack" && dnsMode != "native")
    return failf("invalid dns-mode: {}", dnsMode);

  // The list is parsed before the mode is looked at, so a bad entry is refused in "native" mode as
  // well.
  auto hijack = parseDNSHijack(s.DNSHijack);
  if (!hijack) return std::unexpected(hijack.error());
  // "native": the system's resolver, pointed at the adapter's DNS address, is answered
  // there; queries that programs send to servers of their own go through the tunnel like
  // any other traffic.
  if (dnsMode != "native") self->hijack_ = std::move(*hijack);
  for (const auto* prefixes : {&s.Inet4Address, &s.Inet6Address}) {
    for (const auto& p : *prefixes) {
      const auto dnsAddress = nextAddress(p.base);
      self->hijack_.push_back({dnsAddress, 53});
      self->dnsServers_.push_back(dnsAddress.to_string());
    }
  }

  if (s.AutoDetectInterface) {
    // fetch_add returns the count before the increment, so anything but 0 means another listener
    // holds the role. The claim is then given back at once, and countsAutoDetect_ stays false so
    // that Close does not release it a second time.
    if (autoDetectListeners.fetch_add(1) != 0) {
      autoDetectListeners.fetch_sub(1);
      return fail("not allowed two tun listener using auto-detect-interface");
    }
    self->countsAutoDetect_ = true;
  }
  // From here on Close undoes what was set up.
  struct Undo {
    // Covers every early return below. Close tolerates members that are still null, and the
    // destructor's later call does nothing because closed_ is already set.
    std::shared_ptr<Listener>& l;
    bool armed = true;
    ~Undo() {
      if (armed) l->Close();
    }
  } undo{self};

  // The system's interface and route changes are watched before the adapter exists, so
  // that none made while it comes up goes unseen.
  if (s.AutoRoute || s.AutoDetectInterface) {
    // The listener owns the monitor, so a strong pointer in the callback could keep both alive for
    // good. The lock fails once the listener is gone.
    std::weak_ptr<Listener> weak = self;
    const bool follow = s.AutoDetectInterface;
    auto monitor = InterfaceMonitor::Start(self->executor_, [weak, follow](std::string name) {
      auto l = weak.lock();
      if (!l || l->closed_) return;
      log::info(fmt::format("[TUN] default interface changed to {}", name.empty() ? "<none>" : name));
      if (follow) dialer::SetAutoDetectedInterface(name);
    });
    if (!monitor) return failf("start DefaultInterfaceMonitor: {}", monitor.error().message());
    self->monitor_ = std::move(*monitor);
    if (follow) dialer::SetAutoDetectedInterface(self->monitor_->DefaultInterface());
  }

  // Resolved before the adapter is opened, so an unknown rule set fails the start without a device
  // appearing briefly.
  auto routes = self->routesWithSets();
  if (!routes) return std::unexpected(routes.error());

  DeviceOptions options;
  options.name = self->name_;
  options.fileDescriptor = fd;
  options.mtu = s.MTU == 0 ? 9000 : s.MTU;
  options.inet4 = s.Inet4Address;
  options.inet6 = s.Inet6Address;
  options.dnsServers = self->dnsServers_;
  options.autoRoute = s.AutoRoute;
  options.strictRoute = s.StrictRoute;
  options.selection = std::move(selection);
  // Only positive indexes replace the defaults already in DeviceOptions.
  if (raw.Iproute2TableIndex > 0) options.routeTable = static_cast<std::uint32_t>(raw.Iproute2TableIndex);
  if (raw.Iproute2RuleIndex > 0) options.ruleIndex = static_cast<std::uint32_t>(raw.Iproute2RuleIndex);
  options.routes = routes->first;
  options.excludes = routes->second;
  options.offload = true;
  options.extraQueues = extraQueueExecutors(s.Stack, self->strand_);
  auto device = Device::Open(options, self->strand_);
  if (!device) return failf("configure tun interface: {}", device.error().message());
  self->device_ = std::shared_ptr<Device>(std::move(*device));
  // The device reports the name it really has, which may differ from the requested one, above all
  // when it came from a descriptor.
  self->name_ = self->device_->Name();
  dns::AddSystemDnsBlacklist(self->dnsServers_);
  self->blacklisted_ = true;

  if (self->monitor_) {
    // The adapter must not count as the default interface, or the engine's own connections could
    // be sent back into it. The default is then read again, because the adapter came up after the
    // first reading.
    self->monitor_->Ignore(self->device_->Index());
    if (s.AutoDetectInterface) dialer::SetAutoDetectedInterface(self->monitor_->DefaultInterface());
  }

  StackOptions stackOptions;
  stackOptions.kind = s.Stack;
  stackOptions.mtu = options.mtu;
  stackOptions.inet4 = s.Inet4Address;
  stackOptions.inet6 = s.Inet6Address;
  stackOptions.udpTimeout = std::chrono::seconds(s.UDPTimeout > 0 ? s.UDPTimeout : 300);
  stackOptions.icmpTimeout = std::chrono::seconds(raw.ICMPTimeout > 0 ? raw.ICMPTimeout : 10);
  // The stack receives the listener itself as the handler for new flows, so the members those
  // callbacks use, such as hijack_, must be filled in before this call.
  auto stack = Stack::Start(stackOptions, self->device_, *self, self->strand_);
  if (!stack) return std::unexpected(stack.error());
  self->stack_ = std::move(*stack);

  std::string name = self->name_;
  if (fd > 0) name += fmt::format("(fd={})", fd);
  self->description_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}, dns mode: {}",
                                   name, prefixList(s.Inet4Address), prefixList(s.Inet6Address), options.mtu,
                                   s.AutoRoute, false, config::toString(s.Stack), dnsMode);
  if (s.AutoRoute && !(raw.RouteAddressSet.empty() && raw.RouteExcludeAddressSet.empty()))
    self->followRouteSets(self->routeSetVersions());
  // Nothing after this point can fail, so the listener is kept and its owner becomes responsible
  // for closing it.
  undo.armed = false;
  return self;
}

// A snapshot in configuration order: each set's identity and version. Comparing both notices a set
// replaced by another object as well as one updated in place, and a missing set counts as {null,
// 0}, so its appearance or loss is a change too. The pointers are only compared.
std::vector<std::pair<const void*, std::uint64_t>> Listener::routeSetVersions() const {
  std::vector<std::pair<const void*, std::uint64_t>> out;
  const auto providers = rules::CurrentRuleProviders();
  for (const auto* names : {&settings_.Raw.RouteAddressSet, &settings_.Raw.RouteExcludeAddressSet}) {
    for (const auto& name : *names) {
      auto set = providers ? rules::FindRuleSet(*providers, name) : nullptr;
      out.emplace_back(set.get(), set ? set->Version() : 0);
    }
  }
  return out;
}

void Listener::followRouteSets(std::vector<std::pair<const void*, std::uint64_t>> seen) {
  // The sets' providers swap in new sets on their own schedule (and a new configuration
  // brings new providers): the routes follow within a check.
  // Off the packet loop's thread: installing a large set takes a while.
  asio::co_spawn(
      executor_,
      [weak = weak_from_this(), seen = std::move(seen), ex = executor_]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(ex);
        for (;;) {
          timer.expires_after(kRouteSetCheck);
          co_await timer.async_wait(kTuple);
          // The strong pointer is taken after the sleep and released at the end of each turn, so
          // this task does not keep the listener alive while waiting. It ends at the first check
          // after Close.
          auto self = weak.lock();
          if (!self || self->closed_) co_return;
          auto now = self->routeSetVersions();
          if (now == seen) continue;
          seen = std::move(now);
          log::info("[TUN] a route-address set changed; updating the routes");
          self->reloadRoutes();
        }
      },
      logEscaped("tun route sets"));
}

// Starts from copies of the configured prefixes and adds the current content of the named sets.
// Since nothing is kept from an earlier call, prefixes that left a set disappear from the result.
// One missing set fails the whole call.
Result<std::pair<std::vector<inbound::Prefix>, std::vector<inbound::Prefix>>> Listener::routesWithSets() const {
  auto routes = routes_;
  auto excludes = excludes_;
  const auto providers = rules::CurrentRuleProviders();
  auto add = [&](const std::vector<std::string>& names, std::vector<inbound::Prefix>& into,
                 std::string_view label) -> Result<> {
    for (const auto& name : names) {
      auto set = providers ? rules::FindRuleSet(*providers, name) : nullptr;
      if (!set) return failf("{}: rule-set not found: {}", label, name);
      for (const auto& p : set->AddressPrefixes()) into.push_back(prefixOf(p));
    }
    return {};
  };
  if (auto r = add(settings_.Raw.RouteAddressSet, routes, "parse route-address-set"); !r)
    return std::unexpected(r.error());
  if (auto r = add(settings_.Raw.RouteExcludeAddressSet, excludes, "parse route-exclude_address-set"); !r)
    return std::unexpected(r.error());
  return std::pair{std::move(routes), std::move(excludes)};
}

void Listener::Reload() {
  // Takes mu_ on its own, so it has to finish before the lock below is acquired.
  reloadRoutes();
  std::lock_guard lock(mu_);
  if (closed_ || !device_) return;
  if (monitor_ && settings_.AutoDetectInterface) dialer::SetAutoDetectedInterface(monitor_->DefaultInterface());
}

void Listener::reloadRoutes() {
  std::lock_guard lock(mu_);
  if (closed_ || !device_ || !settings_.AutoRoute) return;
  auto routes = routesWithSets();
  // When a set cannot be found, nothing is passed to the device, so the routes already installed
  // remain in use.
  if (!routes) {
    log::warning("[TUN] reload routes: " + routes.error().message());
    return;
  }
  if (auto set = device_->SetRoutes(std::move(routes->first), std::move(routes->second)); !set)
    log::warning("[TUN] reload routes: " + set.error().message());
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  // The exchange lets only the first caller do the work, so an explicit Close followed by the
  // destructor is harmless. The stack goes first because it works on the device, and the flags
  // limit the undoing to what this listener really set up.
  if (closed_.exchange(true)) return;
  if (stack_) stack_->Close();
  if (monitor_) monitor_->Close();
  if (device_) device_->Close();
  if (blacklisted_) dns::RemoveSystemDnsBlacklist(dnsServers_);
  if (countsAutoDetect_) {
    // Cleared before the role is released: in the other order, a new listener could claim it and
    // set its interface, only to have that wiped here.
    dialer::SetAutoDetectedInterface("");
    autoDetectListeners.fetch_sub(1);
  }
}

// Hijacked DNS is tested first, so it reaches neither the sniffer nor the tunnel. Connections a
// sniffer wants are handed to a task of their own, since waiting for their first bytes here would
// hold up the caller.
void Listener::NewConnection(ConnPtr conn, const asio::ip::tcp::endpoint& source,
                             const asio::ip::tcp::endpoint& destination) {
  if (closed_) return;
  if (shouldHijack(hijack_, destination.address(), destination.port())) {
    if (log::enabled(log::Level::Debug))
      log::debug(
          fmt::format("[DNS] hijack tcp:{}", joinHostPort(destination.address().to_string(), destination.port())));
    // Fetched before conn is moved from. Arguments are evaluated in no fixed order, so asking for
    // the executor inside the co_spawn call could find the pointer already empty.
    auto ex = conn->get_executor();
    asio::co_spawn(ex, serveDNSStream(std::move(conn)), logEscaped("tun dns stream"));
    return;
  }
  Metadata m = tunMetadata(NetWork::TCP, source, destination, additions_);
  if (auto sniff = sniffer::Current(); sniff && sniff->WantsStream(m.DstPort) && sniffs(*sniff, m.SrcIP, m.DstIP)) {
    auto ex = conn->get_executor();
    asio::co_spawn(ex, sniffThenTunnel(std::move(sniff), std::move(conn), std::move(m), tunnel_),
                   logEscaped("tun sniff"));
    return;
  }
  tunnel_.HandleTCPConn(std::move(conn), std::move(m));
}

void Listener::NewPacket(UdpPacketPtr packet, const asio::ip::udp::endpoint& source,
                         const asio::ip::udp::endpoint& destination) {
  if (closed_) return;
  if (shouldHijack(hijack_, destination.address(), destination.port())) {
    if (log::enabled(log::Level::Debug)) {
      log::debug(fmt::format("[DNS] hijack udp:{} from {}",
                             joinHostPort(destination.address().to_string(), destination.port()),
                             joinHostPort(source.address().to_string(), source.port())));
    }
    asio::co_spawn(
        executor_,
        [packet = std::move(packet), destination]() -> asio::awaitable<void> {
          auto answer = co_await answerDNSDatagram(packet->Data());
          if (!answer) co_return;
          // The reply is sent from the address the client asked, because a resolver ignores
          // answers that come from anywhere else.
          PacketAddr from;
          from.ip = destination.address();
          from.port = destination.port();
          co_await packet->WriteBack(*answer, from);
        },
        logEscaped("tun dns datagram"));
    return;
  }
  Metadata m = tunMetadata(NetWork::UDP, asio::ip::tcp::endpoint(source.address(), source.port()),
                           asio::ip::tcp::endpoint(destination.address(), destination.port()), additions_);
  // Unlike a stream, the datagram is already complete, so the sniffer runs at once without a wait,
  // and the packet goes on to the tunnel whether or not a name was found.
  if (auto sniff = sniffer::Current(); sniff && sniff->WantsQUIC(m.DstPort) && sniffs(*sniff, m.SrcIP, m.DstIP)) {
    if (auto found = sniff->Datagram(packet->Data(), m.DstPort)) applySniffed(m, *found);
  }
  tunnel_.HandleUDPPacket(std::move(packet), std::move(m));
}

}  // namespace velmora::engine::tun
