// The adapter on Windows: the WinTUN driver (wintun.dll, loaded at run time) carries the
// packets; addresses, MTU, metric, DNS servers and routes go through the IP Helper API,
// and route and interface change notifications drive the default-interface monitor.
// Routes are installed on the adapter itself, so they leave with it; an adapter left by
// a killed run is removed before a new one is made, and its routes with it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/listener/tun/device.h"

namespace velmora::engine::tun {
namespace {

// WinTUN's entry points as its documentation gives them.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
using OpenAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// The size handed to startSession. WinTUN takes a power of two from 128 KiB to 64 MiB, and
// 0x800000 is 2^23, so a changed value must stay a power of two in that range.
constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, within the driver's limits
// Windows adds a route's metric to its interface's metric, so 0 here leaves the ranking of these
// routes to the metric that setInterface fixes.
constexpr ULONG kRouteMetric = 0;

// The driver's entry points, filled once by winTun() and read-only afterwards. Each device keeps a
// plain pointer to this table, which works because the table is static and the module is not
// unloaded here.
struct WinTun {
  HMODULE module = nullptr;
  CreateAdapterFn createAdapter = nullptr;
  OpenAdapterFn openAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  GetAdapterLuidFn getLuid = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  GetReadWaitEventFn readEvent = nullptr;
  ReceivePacketFn receive = nullptr;
  ReleaseReceivePacketFn release = nullptr;
  AllocateSendPacketFn allocate = nullptr;
  SendPacketFn send = nullptr;
};

template <class F>
bool load(HMODULE module, const char* name, F& out) {
  // GetProcAddress does not check the signature: F must match the exported function exactly,
  // including WINAPI, or the call corrupts the stack or its arguments.
  out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return out != nullptr;
}

// Loaded once: from the program's directory only, never from the search path.
Result<const WinTun*> winTun() {
  // All three are static, so the lambda reaches them without a capture and later callers see the
  // outcome of the first call. A failure is therefore kept as well: the load is not tried again in
  // this process.
  static WinTun api;
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // These two flags limit the lookup to the application directory and System32; the current
    // directory and PATH are not consulted.
    api.module =
        ::LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!api.module) {
      failure = fmt::format("load wintun.dll: error {}", ::GetLastError());
      return;
    }
    // The chain stops at the first missing name and leaves the later pointers null. That is why
    // any gap turns into a failure for the whole table, and callers can use each pointer without a
    // check.
    const bool all = load(api.module, "WintunCreateAdapter", api.createAdapter) &&
                     load(api.module, "WintunOpenAdapter", api.openAdapter) &&
                     load(api.module, "WintunCloseAdapter", api.closeAdapter) &&
                     load(api.module, "WintunGetAdapterLUID", api.getLuid) &&
                     load(api.module, "WintunStartSession", api.startSession) &&
                     load(api.module, "WintunEndSession", api.endSession) &&
                     load(api.module, "WintunGetReadWaitEvent", api.readEvent) &&
                     load(api.module, "WintunReceivePacket", api.receive) &&
                     load(api.module, "WintunReleaseReceivePacket", api.release) &&
                     load(api.module, "WintunAllocateSendPacket", api.allocate) &&
                     load(api.module, "WintunSendPacket", api.send);
    if (!all) failure = "wintun.dll lacks an entry point this build needs";
  });
  if (!failure.empty()) return fail(failure);
  return &api;
}

// Converts UTF-8 to UTF-16 in two passes, the first only measuring. The length -1 makes the count
// include the terminator: "ab" gives n = 3, a buffer of 3, and 2 characters after the final
// resize. When the conversion fails, n is 0, the buffer holds a single null and the result is an
// empty string.
std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

void toSockaddr(const asio::ip::address& a, SOCKADDR_INET& out) {
  // Clears the whole union first, so the port and the IPv6 scope and flow fields are zero
  // whichever family is filled in.
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    out.Ipv4.sin_family = AF_INET;
    // to_bytes() gives network byte order, which is what the address field holds, so the bytes are
    // copied without swapping.
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&out.Ipv4.sin_addr, b.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(&out.Ipv6.sin6_addr, b.data(), 16);
  }
}

// The interface settings of one family: MTU, and a fixed low metric so that the adapter's
// routes win over the physical interfaces'.
Result<> setInterface(const NET_LUID& luid, ADDRESS_FAMILY family, std::uint32_t mtu) {
  // The row is read, changed and written back, because SetIpInterfaceEntry applies the row as a
  // whole and the other settings should keep their present values. Family and LUID are the key of
  // the read.
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  if (DWORD e = ::GetIpInterfaceEntry(&row); e != NO_ERROR) return failf("read interface: error {}", e);
  row.NlMtu = mtu;
  // Must be off for the Metric below to count; with the automatic metric on, Windows works out its
  // own value.
  row.UseAutomaticMetric = FALSE;
  row.Metric = 0;
  // SetIpInterfaceEntry rejects an IPv4 row whose site prefix length is not 0, and the value just
  // read may be something else.
  if (family == AF_INET) row.SitePrefixLength = 0;
  if (DWORD e = ::SetIpInterfaceEntry(&row); e != NO_ERROR) return failf("set mtu {}: error {}", mtu, e);
  return {};
}

// SetInterfaceDnsSettings exists from Windows 10 2004 on; looked up at run time.
struct DnsSettings {
  // The layout must match the system's own structure for version 1 field by field, since setDns
  // reads it through a bare pointer.
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
using SetDnsFn = DWORD(WINAPI*)(GUID interfaceGuid, const DnsSettings* settings);

// Sets the adapter's name servers as far as the system allows. Nothing is returned: a missing
// entry point or a refused call is logged at most, and Configure carries on without the servers.
void announceDns(const NET_LUID& luid, const std::vector<std::string>& servers) {
  if (servers.empty()) return;
  HMODULE iphlp = ::GetModuleHandleW(L"iphlpapi.dll");
  SetDnsFn setDns = nullptr;
  if (!iphlp || !load(iphlp, "SetInterfaceDnsSettings", setDns)) {
    log::warning("[TUN] this Windows cannot set the adapter's DNS servers");
    return;
  }
  GUID guid{};
  if (::ConvertInterfaceLuidToGuid(&luid, &guid) != NO_ERROR) return;
  std::string joined;
  for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
  std::wstring list = wide(joined);
  DnsSettings settings{};
  // Flags says which fields are to be applied; the rest of the zeroed structure is ignored.
  // NameServer points into `list`, which has to live until the call returns.
  settings.Version = 1;
  settings.Flags = 0x0002;  // the name server list
  settings.NameServer = list.data();
  if (DWORD e = setDns(guid, &settings); e != NO_ERROR) log::warning(fmt::format("[TUN] set DNS servers: error {}", e));
}

// One running adapter: it owns the adapter, the session and a duplicated wait handle from
// construction until Close. A reader waits with WaitReadable and then calls Read; Configure runs
// once after construction, and SetRoutes may replace the routes later.
class WindowsDevice final : public Device {
 public:
  WindowsDevice(const WinTun* api, AdapterHandle adapter, SessionHandle session, asio::any_io_executor executor,
                std::string name, NET_LUID luid, int index)
      : api_(api),
        adapter_(adapter),
        session_(session),
        event_(executor),
        name_(std::move(name)),
        luid_(luid),
        index_(index) {
    HANDLE duplicate = nullptr;
    // The session owns its event; the waiter gets a handle of its own to close.
    ::DuplicateHandle(::GetCurrentProcess(), api_->readEvent(session_), ::GetCurrentProcess(), &duplicate, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    error_code ec;
    event_.assign(duplicate, ec);
  }
  ~WindowsDevice() override { Close(); }

  // The name and index are fixed at construction, so they can be read without the lock.
  const std::string& Name() const override { return name_; }
  int Index() const override { return index_; }

  void WaitReadable(std::size_t, std::function<void(boost::system::error_code)> ready) override {
    // The event is set while packets wait; one that arrived before the wait is read at once.
    event_.async_wait([ready = std::move(ready)](boost::system::error_code ec) { ready(ec); });
  }
  // Returns the number of bytes copied, 0 when the ring is empty, or -1 when the device is closed
  // or the session reports another error. 0 therefore means wait again, not end of stream.
  long Read(std::size_t, std::span<std::uint8_t> buffer, OffloadHeader* header) override {
    // No offload is done on this path, so the caller gets an empty header rather than stale
    // fields.
    if (header) *header = {};
    if (closed_) return -1;
    DWORD size = 0;
    BYTE* packet = api_->receive(session_, &size);
    if (!packet) return ::GetLastError() == ERROR_NO_MORE_ITEMS ? 0 : -1;
    // A packet longer than the buffer is cut to fit and its tail is lost: 1500 bytes into a
    // 1400-byte buffer returns 1400.
    const std::size_t n = std::min<std::size_t>(size, buffer.size());
    // The packet lies in the driver's ring, so it must be copied before release gives that space
    // back.
    std::memcpy(buffer.data(), packet, n);
    api_->release(session_, packet);
    return static_cast<long>(n);
  }
  // Sends one packet without blocking or reporting failure. Allocation reserves space in the ring,
  // the bytes are copied in, and send hands them over; every allocated packet must be sent, since
  // it holds its place in the ring until then.
  void Write(std::span<const std::uint8_t> packet, const OffloadHeader*, std::size_t) override {
    if (closed_ || packet.empty()) return;
    BYTE* out = api_->allocate(session_, static_cast<DWORD>(packet.size()));
    if (!out) return;  // the ring is full: dropped, as a link would
    std::memcpy(out, packet.data(), packet.size());
    api_->send(session_, out);
  }

  // Applies addresses, then interface settings, DNS and finally routes. It stops at the first hard
  // error without undoing the earlier steps; Open closes the device in that case, which takes them
  // away with the adapter.
  Result<> Configure(const DeviceOptions& options) {
    for (const auto* list : {&options.inet4, &options.inet6}) {
      for (const auto& p : *list) {
        MIB_UNICASTIPADDRESS_ROW row;
        ::InitializeUnicastIpAddressEntry(&row);
        row.InterfaceLuid = luid_;
        toSockaddr(p.base, row.Address);
        row.OnLinkPrefixLength = static_cast<UINT8>(p.bits);
        // Marks the address as usable at once, instead of leaving it tentative while duplicate
        // address detection runs.
        row.DadState = IpDadStatePreferred;
        // An address that is already there counts as success, so a repeated entry in the options
        // does no harm.
        if (DWORD e = ::CreateUnicastIpAddressEntry(&row); e != NO_ERROR && e != ERROR_OBJECT_ALREADY_EXISTS)
          return failf("add address {}/{}: error {}", p.base.to_string(), p.bits, e);
      }
    }
    // A family without an address is left alone, so an IPv4-only setup does not touch the IPv6
    // settings.
    if (!options.inet4.empty())
      if (auto r = setInterface(luid_, AF_INET, options.mtu); !r) return r;
    if (!options.inet6.empty())
      if (auto r = setInterface(luid_, AF_INET6, options.mtu); !r) return r;
    announceDns(luid_, options.dnsServers);
    // Without autoRoute, wholeSpace_ stays empty and no route is installed here.
    if (!options.autoRoute) return {};
    // The routing table here chooses by destination alone.
    if (!options.selection.empty())
      log::warning("[TUN] the uid, port and interface include and exclude lists are not applied on Windows");
    if (options.strictRoute) log::warning("[TUN] strict-route adds nothing on Windows yet");
    if (!options.inet4.empty()) wholeSpace_.push_back({asio::ip::address_v4::any(), 0});
    if (!options.inet6.empty()) wholeSpace_.push_back({asio::ip::address_v6::any(), 0});
    return SetRoutes(options.routes, options.excludes);
  }

  // Replaces the whole set of installed routes; it does not add to the previous one. An empty
  // `routes` means everything the adapter has addresses for, less the excludes. The old routes go
  // first, so there is a short gap in which neither set is in place.
  Result<> SetRoutes(std::vector<inbound::Prefix> routes, std::vector<inbound::Prefix> excludes) override {
    std::lock_guard lock(mu_);
    if (routes.empty()) routes = wholeSpace_;
    // A failed delete is ignored: the route may already have gone.
    for (const auto& p : installed_) route(p, false);
    installed_.clear();
    for (const auto& p : subtractPrefixes(routes, excludes)) {
      if (DWORD e = route(p, true); e != NO_ERROR && e != ERROR_OBJECT_ALREADY_EXISTS)
        return failf("add route {}/{}: error {}", p.base.to_string(), p.bits, e);
      // Recorded one at a time, so that after a failure halfway installed_ lists exactly the
      // routes to be removed by the next SetRoutes or Close.
      installed_.push_back(p);
    }
    return {};
  }

  void Close() override {
    // The exchange lets only the first caller through. Open calls Close after a failed Configure
    // and the destructor calls it again, and a second pass would end the session twice.
    if (closed_.exchange(true)) return;
    error_code ignored;
    // Closes the duplicated handle and cancels a pending wait before the session goes away.
    event_.close(ignored);
    {
      std::lock_guard lock(mu_);
      for (const auto& p : installed_) route(p, false);
      installed_.clear();
    }
    // The session runs on the adapter, so it has to end before the adapter is closed.
    api_->endSession(session_);
    api_->closeAdapter(adapter_);  // removes the adapter this process created
  }

 private:
  // Adds or removes one route and returns the system's error code. Both directions build the same
  // row, because a delete finds its route by interface, destination and next hop; change the row
  // for one and the other must follow.
  DWORD route(const inbound::Prefix& p, bool add) {
    MIB_IPFORWARD_ROW2 row;
    ::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid_;
    toSockaddr(p.base, row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.bits);
    // An all-zero next hop of the destination's own family marks the route as on-link: packets go
    // straight to the adapter with no gateway.
    toSockaddr(p.base.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                              : asio::ip::address(asio::ip::address_v6::any()),
               row.NextHop);  // on-link
    row.Metric = kRouteMetric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    return add ? ::CreateIpForwardEntry2(&row) : ::DeleteIpForwardEntry2(&row);
  }

  const WinTun* api_;
  AdapterHandle adapter_;
  SessionHandle session_;
  asio::windows::object_handle event_;
  std::string name_;
  NET_LUID luid_;
  int index_;
  // Atomic because Read and Write check it without taking mu_.
  std::atomic<bool> closed_{false};
  // Guards installed_ while SetRoutes or Close works through it.
  std::mutex mu_;
  std::vector<inbound::Prefix> wholeSpace_;
  std::vector<inbound::Prefix> installed_;
};

// The interface of the default route with the lowest metric, the adapter left out, as its
// index in decimal (which the dialer's interface binding takes).
std::string lookupDefault(int ignore) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (::GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return {};
  ULONG best = 0;
  ULONG bestMetric = ~0ul;
  bool bestV4 = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    // Only a prefix length of 0 is a default route. An `ignore` of 0 leaves nothing out, as
    // Windows does not use 0 as an interface index.
    if (r.DestinationPrefix.PrefixLength != 0 || static_cast<int>(r.InterfaceIndex) == ignore) continue;
    const bool v4 = r.DestinationPrefix.Prefix.si_family == AF_INET;
    // IPv4 beats IPv6 whatever the metrics, and metrics decide only within a family. Given IPv6
    // with metric 0 and then IPv4 with metric 25, the IPv4 route wins; a later IPv6 route cannot
    // take it back, as v4 differs from bestV4. On equal metrics the earlier entry stays.
    if (best == 0 || (v4 && !bestV4) || (v4 == bestV4 && r.Metric < bestMetric)) {
      best = r.InterfaceIndex;
      bestMetric = r.Metric;
      bestV4 = v4;
    }
  }
  ::FreeMibTable(table);
  // Empty means no default route was found, and DefaultInterface passes that on as it is.
  return best == 0 ? std::string() : std::to_string(best);
}

// Watches the system's route and interface tables and reports when the default interface changes.
// Notifications only prompt a fresh lookup; their contents are not used.
class WindowsMonitor final : public InterfaceMonitor {
 public:
  // Held by shared_ptr so that a refresh already queued on the executor can still run after the
  // monitor is destroyed. `mu` guards only `current`; `executor` and `changed` are set before the
  // monitor starts and not altered afterwards.
  struct State {
    asio::any_io_executor executor;
    std::atomic<int> ignore{0};
    std::function<void(std::string)> changed;
    std::mutex mu;
    std::string current;
    std::atomic<bool> closed{false};
  };

  explicit WindowsMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~WindowsMonitor() override { Close(); }

  static void refresh(const std::shared_ptr<State>& state) {
    auto found = lookupDefault(state->ignore);
    {
      std::lock_guard lock(state->mu);
      // One network change can raise many notifications; those that leave the answer the same end
      // here, without a call to `changed`.
      if (found == state->current) return;
      state->current = found;
    }
    // Called after the lock is released, so the callback may call DefaultInterface, which takes
    // the same mutex.
    if (state->changed && !state->closed) state->changed(found);
  }

  Result<> subscribe() {
    // The callbacks come on system threads: they only post the refresh.
    auto notify = [](PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
      auto* self = static_cast<WindowsMonitor*>(context);
      asio::post(self->state_->executor, [state = self->state_] {
        if (!state->closed) refresh(state);
      });
    };
    // FALSE asks for no initial notification; Start has already made the first lookup.
    if (DWORD e = ::NotifyRouteChange2(AF_UNSPEC, notify, this, FALSE, &routes_); e != NO_ERROR)
      return failf("NotifyRouteChange2: error {}", e);
    auto interfaces = [](PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
      auto* self = static_cast<WindowsMonitor*>(context);
      asio::post(self->state_->executor, [state = self->state_] {
        if (!state->closed) refresh(state);
      });
    };
    // If this second registration fails, the first is still active; Start then drops the monitor,
    // and its destructor cancels it.
    if (DWORD e = ::NotifyIpInterfaceChange(AF_UNSPEC, interfaces, this, FALSE, &interfaces_); e != NO_ERROR)
      return failf("NotifyIpInterfaceChange: error {}", e);
    return {};
  }

  std::string DefaultInterface() const override {
    std::lock_guard lock(state_->mu);
    return state_->current;
  }
  // The index is stored before the lookup so that the lookup already leaves it out. The refresh
  // runs on the caller's thread, so `changed` may be called before Ignore returns.
  void Ignore(int index) override {
    state_->ignore.store(index);
    refresh(state_);
  }
  void Close() override {
    if (state_->closed.exchange(true)) return;
    // Waits for callbacks in progress, so `this` outlives them.
    if (routes_) ::CancelMibChangeNotify2(routes_);
    // Since the cancel waits for running callbacks, calling Close from inside one of them would
    // deadlock.
    if (interfaces_) ::CancelMibChangeNotify2(interfaces_);
    routes_ = interfaces_ = nullptr;
  }

 private:
  std::shared_ptr<State> state_;
  HANDLE routes_ = nullptr;
  HANDLE interfaces_ = nullptr;
};

}  // namespace

// The limit counts bytes, not characters. Letters outside ASCII pass, because the cast to unsigned
// char keeps their UTF-8 bytes above the control range; "a/b" or a name with a tab is refused.
bool validInterfaceName(std::string_view name) {
  // Adapter names are shown in the network settings; keep them printable and short.
  if (name.empty() || name.size() > 128) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < ' ' || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
           c == '"' || c == '<' || c == '>' || c == '|';
  });
}

std::string freeInterfaceName() {
  // Tries "Velmora", then "Velmora 1" up to "Velmora 4095". A name is free when no interface
  // answers to it; nothing reserves it, so it can be taken before Open uses it.
  for (int i = 0; i < 4096; ++i) {
    auto name = i == 0 ? std::string("Velmora") : fmt::format("Velmora {}", i);
    NET_LUID luid{};
    if (::ConvertInterfaceAliasToLuid(wide(name).c_str(), &luid) != NO_ERROR) return name;
  }
  return "Velmora";
}

// Builds the device step by step, and each failure releases what was made before it. Once
// WindowsDevice exists it owns the adapter and the session, and Close is the way to release them.
Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options, asio::any_io_executor executor) {
  if (options.fileDescriptor > 0) return fail("a file descriptor cannot name an adapter on Windows");
  auto api = winTun();
  if (!api) return std::unexpected(api.error());
  const std::wstring name = wide(options.name);
  // An adapter of a killed run still holds the name (and its routes): remove it first.
  if (AdapterHandle stale = (*api)->openAdapter(name.c_str())) {
    log::info("[TUN] removing the adapter an earlier run left: " + options.name);
    (*api)->closeAdapter(stale);
  }
  AdapterHandle adapter = (*api)->createAdapter(name.c_str(), L"Velmora", nullptr);
  if (!adapter) return failf("create adapter {}: error {}", options.name, ::GetLastError());
  SessionHandle session = (*api)->startSession(adapter, kRingCapacity);
  if (!session) {
    // Saved first, because closeAdapter may overwrite the thread's last error.
    const DWORD e = ::GetLastError();
    (*api)->closeAdapter(adapter);
    return failf("start adapter session: error {}", e);
  }
  NET_LUID luid{};
  (*api)->getLuid(adapter, &luid);
  NET_IFINDEX index = 0;
  ::ConvertInterfaceLuidToIndex(&luid, &index);
  auto device = std::make_unique<WindowsDevice>(*api, adapter, session, std::move(executor), options.name, luid,
                                                static_cast<int>(index));
  if (auto configured = device->Configure(options); !configured) {
    device->Close();
    return std::unexpected(configured.error());
  }
  return std::unique_ptr<Device>(std::move(device));
}

Result<std::unique_ptr<InterfaceMonitor>> InterfaceMonitor::Start(asio::any_io_executor executor,
                                                                  std::function<void(std::string)> changed) {
  auto state = std::make_shared<WindowsMonitor::State>();
  state->executor = std::move(executor);
  state->changed = std::move(changed);
  // Fills `current` before the monitor is handed out. If a default interface exists, `changed` is
  // called right here, before Start returns, so the caller must be ready for it.
  WindowsMonitor::refresh(state);
  auto monitor = std::make_unique<WindowsMonitor>(state);
  if (auto subscribed = monitor->subscribe(); !subscribed) return std::unexpected(subscribed.error());
  return std::unique_ptr<InterfaceMonitor>(std::move(monitor));
}

}  // namespace velmora::engine::tun
