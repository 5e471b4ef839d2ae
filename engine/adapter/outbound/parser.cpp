/*
 * Turns one configuration entry into an outbound adapter. The entry's `type` is checked against a
 * fixed table, then a constructor is looked up in a registry guarded by a mutex; a type in the
 * table without a constructor gets a placeholder that loads but refuses to dial. The result is
 * wrapped in a fixed order: a multiplexing refusal, chain notes, then a deleter that closes the
 * adapter. A protocol must be registered before its entries are parsed, because the choice is made
 * once, while the entry is being built.
 */
#include "engine/adapter/outbound/parser.h"

#include <exception>
#include <map>
#include <mutex>

#include "common/log.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/proxy.h"

namespace velmora::engine::outbound {

namespace {

// Being listed here makes a type acceptable, not available: whether it can dial depends on the
// registry below. The array is static, so the pointers from findType, the span from ProxyTypes()
// and the name views taken from it stay valid for the whole run.
constexpr ProxyTypeInfo kProxyTypes[] = {
    {"ss", AdapterType::Shadowsocks},
    {"ssr", AdapterType::ShadowsocksR},
    {"socks5", AdapterType::Socks5},
    {"http", AdapterType::Http},
    {"vmess", AdapterType::Vmess},
    {"vless", AdapterType::Vless},
    {"snell", AdapterType::Snell},
    {"trojan", AdapterType::Trojan},
    {"hysteria", AdapterType::Hysteria},
    {"hysteria2", AdapterType::Hysteria2},
    {"wireguard", AdapterType::WireGuard},
    {"tuic", AdapterType::Tuic},
    {"direct", AdapterType::Direct},
    {"dns", AdapterType::Dns},
    {"reject", AdapterType::Reject},
    {"ssh", AdapterType::Ssh},
    {"mieru", AdapterType::Mieru},
    {"anytls", AdapterType::AnyTLS},
    {"sudoku", AdapterType::Sudoku},
    {"masque", AdapterType::Masque},
    {"trusttunnel", AdapterType::TrustTunnel},
    {"shadowquic", AdapterType::ShadowQuic},
    {"openvpn", AdapterType::OpenVPN},
    {"tailscale", AdapterType::Tailscale},
    {"zerotier", AdapterType::ZeroTier},
    {"easytier", AdapterType::EasyTier},
    {"gost-relay", AdapterType::GostRelay},
    {"rematch", AdapterType::Rematch},
};

// Compares the text exactly, case included. An unknown type gives nullptr, which callers must test
// before they read the name or the adapter type.
const ProxyTypeInfo* findType(std::string_view type) {
  for (const auto& info : kProxyTypes) {
    if (info.name == type) return &info;
  }
  return nullptr;
}

// The keys every entry has, whatever its type.
struct CommonOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool UDP = false;
};

// Stops at the first key that does not convert, leaving the earlier fields filled. Success does
// not mean the keys were present: an absent name stays empty and an absent port stays 0, so
// callers that need a name check it themselves.
Result<> decodeCommon(const StructDecoder& decoder, CommonOption& out) {
  if (auto r = decoder.field("name", out.Name); !r) return r;
  if (auto r = decoder.field("server", out.Server); !r) return r;
  if (auto r = decoder.field("port", out.Port); !r) return r;
  if (auto r = decoder.field("udp", out.UDP); !r) return r;
  return {};
}

// Joins the two decoded halves of an entry into what Base needs. The values are copied, so the
// result does not depend on the entry or on the context.
BaseOption baseFrom(const CommonOption& common, const BasicOption& basic, AdapterType type) {
  BaseOption option;
  option.Name = common.Name;
  // Without a server there is nothing to join, so Addr keeps its default even when the entry gives
  // a port.
  if (!common.Server.empty()) option.Addr = joinHostPort(common.Server, static_cast<std::uint16_t>(common.Port));
  option.Type = type;
  option.ProviderName = basic.ProviderName;
  option.UDP = common.UDP;
  option.TFO = basic.TFO;
  option.MPTCP = basic.MPTCP;
  option.Interface = basic.Interface;
  option.RoutingMark = basic.RoutingMark;
  option.Prefer = basic.IPVersion;
  option.DialerProxy = basic.DialerProxy;
  return option;
}

// An entry of a protocol this build has no adapter for yet: it keeps its place in the
// configuration (groups, node list) and refuses every dial, naming the protocol.
class ProtocolPlaceholder final : public Base {
 public:
  // `what` names the missing piece: "the tuic protocol", "vless encryption x".
  ProtocolPlaceholder(BaseOption option, std::string what) : Base(std::move(option)), what_(std::move(what)) {}
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata&) override { co_return refusal(); }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override { co_return refusal(); }

 private:
  // The words "not supported" carry meaning beyond the text: GroupBase::onDialFailed searches for
  // them and then ignores the failure, so a placeholder in a group does not set off health checks.
  // Rewording this needs a matching change there.
  std::unexpected<Error> refusal() const { return failf("proxy {}: {} is not supported by this build", Name(), what_); }
  std::string what_;
};

// Stands for an adapter whose entry asks for stream multiplexing, which this build does
// not offer: dialling without it would speak the wrong framing to the server.
class MultiplexPlaceholder final : public ProxyAdapter {
 public:
  // `inner` must not be null, since the queries below go straight through it; ParseProxyAdapter
  // rejects a null adapter before it wraps.
  explicit MultiplexPlaceholder(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  const std::string& Name() const override { return inner_->Name(); }
  AdapterType Type() const override { return inner_->Type(); }
  std::string Addr() const override { return inner_->Addr(); }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata&) override { co_return refusal(); }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override { co_return refusal(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) const override { return inner_->IsL3Protocol(metadata); }
  engine::ProxyInfo ProxyInfo() const override {
    auto info = inner_->ProxyInfo();
    // The inner adapter was built without regard to smux, so the flag is added to its description
    // here.
    info.SMUX = true;
    return info;
  }
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::string MarshalJSON() const override { return inner_->MarshalJSON(); }
  Result<> Close() override { return inner_->Close(); }

 private:
  // Holds the same "not supported" words as the other placeholder, for the same reason in
  // GroupBase::onDialFailed.
  std::unexpected<Error> refusal() const {
    return failf("proxy {}: stream multiplexing (smux) is not supported by this build", inner_->Name());
  }
  ProxyAdapterPtr inner_;
};

// Notes on the connections of an adapter: the proxy it dials its server through (in the
// chains, after the adapter's own name) and, for adapters not built on Base, the provider
// that holds it (in the provider chains). Only adapters that need either are wrapped.
class ChainNotes final : public ProxyAdapter {
 public:
  // An empty `via` or `provider` means there is nothing to note for that chain.
  ChainNotes(ProxyAdapterPtr inner, std::string via, std::string provider)
      : inner_(std::move(inner)), via_(std::move(via)), provider_(std::move(provider)) {}
  const std::string& Name() const override { return inner_->Name(); }
  AdapterType Type() const override { return inner_->Type(); }
  std::string Addr() const override { return inner_->Addr(); }
  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override {
    auto conn = co_await inner_->DialContext(metadata);
    // Both a failed dial and a success holding a null pointer go back to the caller untouched;
    // there is no connection to write on. The note comes after the inner dial, so names the inner
    // adapter has put in the chains stay ahead of `via`.
    if (conn && *conn) note(**conn);
    co_return conn;
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override {
    auto pc = co_await inner_->ListenPacketContext(metadata);
    if (pc && *pc) note(**pc);
    co_return pc;
  }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) const override { return inner_->IsL3Protocol(metadata); }
  engine::ProxyInfo ProxyInfo() const override {
    auto info = inner_->ProxyInfo();
    // Set only when the server is really dialled through that proxy; otherwise the inner adapter's
    // own description stands.
    if (!via_.empty()) info.DialerProxy = via_;
    return info;
  }
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override {
    return inner_->Unwrap(metadata, touch);
  }
  std::string MarshalJSON() const override { return inner_->MarshalJSON(); }
  Result<> Close() override { return inner_->Close(); }

 private:
  // With `via` "hop" and an empty provider, "hop" is added to the chains and the provider chains
  // stay as they were.
  void note(Chained& c) const {
    if (!via_.empty()) c.AppendToChains(via_);
    if (!provider_.empty()) c.AppendToProviderChains(provider_);
  }
  ProxyAdapterPtr inner_;
  std::string via_;
  std::string provider_;
};

// Server and port are still decoded, so a malformed value fails the entry, but the address is then
// cleared because there is no server to reach. UDP is on whatever the entry says. The environment
// switch for loopback detection is read for each adapter built.
Result<ProxyAdapterPtr> buildDirect(const ProtocolContext& context) {
  CommonOption common;
  if (auto r = decodeCommon(context.entry, common); !r) return std::unexpected(r.error());
  auto option = baseFrom(common, context.basic, AdapterType::Direct);
  option.Addr.clear();
  option.UDP = true;
  return std::make_shared<Direct>(std::move(option), loopbackDetectorEnabled());
}

// Handles the common keys as buildDirect does: they must convert, the address is dropped and UDP
// is forced on.
Result<ProxyAdapterPtr> buildReject(const ProtocolContext& context) {
  CommonOption common;
  if (auto r = decodeCommon(context.entry, common); !r) return std::unexpected(r.error());
  auto option = baseFrom(common, context.basic, AdapterType::Reject);
  option.Addr.clear();
  option.UDP = true;
  return std::make_shared<Reject>(std::move(option), false);
}

// Types with a real adapter. Protocol adapters join through RegisterProtocol (the
// "vless" and "hysteria2" adapters call it from their own libraries' set-up).
struct Registered {
  // An empty function means "no real adapter"; constructorFor returns such a value for types that
  // are not registered.
  ProtocolConstructor constructor;
  // Decides in ParseProxyAdapter whether a `dialer-proxy` is noted in the chains or reported in
  // the log as unused.
  bool honoursDialerProxy = false;
};

struct Registry {
  // Guards `constructors`, which registration may change while entries are being parsed.
  std::mutex mu;
  // std::less<> lets find() take a string_view without building a std::string first.
  std::map<std::string, Registered, std::less<>> constructors{
      {"direct", {buildDirect, false}},
      {"reject", {buildReject, false}},
  };
};

// Created on first use, so a library that registers its protocol during its own static
// initialisation still finds a constructed registry with the built-in types in it.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy so that the lock is released before the constructor runs. A constructor may
// therefore call ProtocolAvailable or RegisterProtocol without deadlocking, and a replacement made
// meanwhile does not affect the call in progress.
Registered constructorFor(std::string_view type) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.constructors.find(type);
  return it == r.constructors.end() ? Registered{} : it->second;
}

}  // namespace

std::span<const ProxyTypeInfo> ProxyTypes() { return kProxyTypes; }

// Builds a throwaway Base so that the mapping from common keys to dial options stays in one place,
// then sets the resolver on the result. `DialerProxy` is not carried over: a constructor that
// honours it has to arrange that itself.
dialer::Options ServerDialOptions(const BasicOption& basic) {
  BaseOption option;
  option.TFO = basic.TFO;
  option.MPTCP = basic.MPTCP;
  option.Interface = basic.Interface;
  option.RoutingMark = basic.RoutingMark;
  option.Prefer = basic.IPVersion;
  auto options = Base(std::move(option)).DialOptions();
  options.resolver = resolver::ProxyServerHostResolver();
  return options;
}

// Registering a type again replaces the earlier constructor, the built-in "direct" and "reject"
// included. Adapters already built are not touched.
Result<> RegisterProtocol(std::string_view type, ProtocolConstructor constructor, bool honoursDialerProxy) {
  if (findType(type) == nullptr) return failf("unsupport proxy type: {}", type);
  if (!constructor) return failf("register proxy type {}: no constructor", type);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.constructors.insert_or_assign(std::string(type), Registered{std::move(constructor), honoursDialerProxy});
  return {};
}

bool ProtocolAvailable(std::string_view type) { return static_cast<bool>(constructorFor(type).constructor); }

// Returns a success, so the factory goes on to wrap the placeholder like a real adapter. The
// common keys are decoded again because the context carries only the basic options. `feature` is
// used in the log line before it is moved away.
Result<ProxyAdapterPtr> NotSupportedAdapter(const ProtocolContext& context, std::string feature) {
  CommonOption common;
  if (auto r = decodeCommon(context.entry, common); !r) return std::unexpected(r.error());
  log::warning(fmt::format("proxy {}: {} is not supported by this build; the node is kept and refuses to dial",
                           common.Name, feature));
  return std::make_shared<ProtocolPlaceholder>(baseFrom(common, context.basic, context.adapterType),
                                               std::move(feature));
}

// Checks run from the general to the specific: map, type, common keys, name, and only then the
// constructor. An entry that fails one of them is rejected before a protocol's code sees it.
Result<ProxyAdapterPtr> ParseProxyAdapter(const YAML::Node& entry, const std::vector<ProxyOption>& options,
                                          const ProxyLookup& lookup) {
  StructDecoder decoder(entry);
  if (!decoder.mapOk()) return fail("proxy entry is not a map");
  auto typeNode = decoder.find("type");
  // The value must resolve to a text: `type: 443` or an empty `type:` is reported as missing, not
  // as an unsupported type.
  if (!typeNode || kindOf(*typeNode) != ValueKind::String) return fail("missing type");
  const std::string type = typeNode->Scalar();
  const auto* info = findType(type);
  if (info == nullptr) return failf("unsupport proxy type: {}", type);

  CommonOption common;
  if (auto r = decodeCommon(decoder, common); !r) return std::unexpected(r.error());
  BasicOption basic;
  if (auto r = decodeBasicOption(decoder, basic); !r) return std::unexpected(r.error());
  if (common.Name.empty()) return fail("missing name");
  // Runs after decoding, so a caller's option overrides what the entry says. Empty functions are
  // skipped because calling one would throw.
  for (const auto& option : options) {
    if (option) option(basic);
  }

  // Holds references to locals and to the caller's arguments, so it is valid only during the
  // constructor call. A constructor must copy what its adapter keeps, the lookup included.
  const ProtocolContext context{decoder, entry, basic, info->name, info->type, lookup};
  Result<ProxyAdapterPtr> built;
  // Kept beyond the call, since its dialer-proxy flag is needed again further down.
  const Registered registered = constructorFor(type);
  if (const auto& constructor = registered.constructor) {
    // A constructor that throws (a YAML conversion, say) fails this entry, not the engine.
    try {
      built = constructor(context);
    } catch (const std::exception& e) {
      return failf("proxy {}: {}", common.Name, e.what());
    }
  } else {
    built = std::make_shared<ProtocolPlaceholder>(baseFrom(common, basic, info->type),
                                                  fmt::format("the {} protocol", type));
  }
  if (!built) return std::unexpected(built.error());
  // A success that holds a null pointer is turned into an error here, because the wrappers below
  // dereference the adapter.
  if (!*built) return failf("proxy {}: the {} constructor returned no adapter", common.Name, type);
  ProxyAdapterPtr adapter = std::move(*built);

  // A `smux` value that is not a map is ignored, and a map without `enabled` counts as off.
  if (auto smux = decoder.find("smux"); smux && smux->IsMap()) {
    bool enabled = false;
    if (auto r = StructDecoder(*smux).field("enabled", enabled); !r) return std::unexpected(r.error());
    if (enabled) adapter = std::make_shared<MultiplexPlaceholder>(std::move(adapter));
  }
  std::string via;
  if (!basic.DialerProxy.empty()) {
    // Three cases: a type that honours the key has it noted in the chains, a real type that does
    // not gets a warning, and a type without a constructor gets neither, as its placeholder
    // refuses every dial anyway.
    if (registered.honoursDialerProxy) {
      via = basic.DialerProxy;
    } else if (registered.constructor) {
      // Kept and checked with the configuration, but this type dials on its own.
      log::warning(
          fmt::format("proxy {}: the {} type does not dial through a dialer-proxy in this build; [{}] is not used",
                      common.Name, type, basic.DialerProxy));
    }
  }
  // Adapters built on Base with the provider's name note it themselves.
  const auto* base = dynamic_cast<const Base*>(adapter.get());
  // The cast fails for MultiplexPlaceholder and for other adapters not derived from Base. For
  // example, with provider "sub1" a Base adapter that reports "sub1" needs no note, while an
  // adapter outside Base is wrapped so that "sub1" enters the provider chains. Without this test
  // the name would be noted twice.
  const bool notesProvider = base && base->ProxyInfo().ProviderName == basic.ProviderName;
  std::string provider = notesProvider ? std::string() : basic.ProviderName;
  if (!via.empty() || !provider.empty())
    adapter = std::make_shared<ChainNotes>(std::move(adapter), std::move(via), std::move(provider));

  // The last holder's release closes the adapter (its idle connections, sessions).
  auto* raw = adapter.get();
  // The returned pointer has its own count, and its deleter owns the real one in `keep`. The raw
  // pointer is read in a separate statement because the capture empties `adapter` and argument
  // order is unspecified. Close() runs while the adapter is still alive, and its error can only be
  // logged, as a deleter has nobody to return it to.
  return ProxyAdapterPtr(raw, [keep = std::move(adapter)](ProxyAdapter*) mutable {
    if (auto r = keep->Close(); !r) log::warning("close proxy", {{"proxy", keep->Name()}, {"error", r.error()}});
    keep.reset();
  });
}

// Errors pass through unchanged; on success the adapter moves into the new record, which then
// holds the reference that keeps it open.
Result<std::shared_ptr<engine::Proxy>> ParseProxy(const YAML::Node& entry, const std::vector<ProxyOption>& options,
                                                  const ProxyLookup& lookup) {
  auto adapter = ParseProxyAdapter(entry, options, lookup);
  if (!adapter) return std::unexpected(adapter.error());
  return adapter::NewProxy(std::move(*adapter));
}

}  // namespace velmora::engine::outbound
