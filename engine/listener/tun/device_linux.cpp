/*
 * Creates and runs a tun adapter on Linux and follows the system's default route, speaking
 * rtnetlink for addresses, link state, routes and policy rules. Open makes or duplicates the
 * descriptor, wraps it in a LinuxDevice, adds further queues and calls Configure, which installs
 * addresses, link, routes and then rules; Close undoes rules before routes and closes the
 * descriptors last. Packets bypass this control path and go straight through the queue
 * descriptors. Route changes and Close share one netlink socket under one mutex. The monitor has a
 * subscribed socket of its own: each notification leads to a fresh lookup, and the callback runs
 * only when the interface differs.
 */
#include <fcntl.h>
#include <net/if.h>
#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/listener/tun/device.h"
#include "engine/listener/tun/rule_keeper.h"

namespace velmora::engine::tun {
namespace {

// Routes and rules we install carry this protocol number, so that they are ours to remove.
constexpr unsigned char kRouteProtocol = 0x56;

std::string errnoText(int e) { return std::strerror(e); }

// One netlink request with its attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) {
    // Only the header for now: body() recognises by this size that the fixed part is still to be
    // added.
    buffer_.resize(NLMSG_HDRLEN);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
  }
  // A request carrying the body and attributes of a message the kernel sent.
  Message(std::uint16_t type, std::uint16_t flags, const nlmsghdr* from) : Message(type, flags) {
    const auto* data = static_cast<const std::uint8_t*>(NLMSG_DATA(from));
    buffer_.insert(buffer_.end(), data, data + NLMSG_PAYLOAD(from, 0));
  }
  template <class T>
  T* body() {
    // Adds the zeroed body on the first call only. Call it before any attr(), and drop the pointer
    // once attributes follow, since they can reallocate the buffer.
    if (buffer_.size() == NLMSG_HDRLEN) buffer_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)), 0);
    return reinterpret_cast<T*>(buffer_.data() + NLMSG_HDRLEN);
  }
  void attr(std::uint16_t type, const void* data, std::size_t size) {
    // Attributes start on 4-byte boundaries, but `rta_len` holds the unpadded length: one byte of
    // data gives length 5 in 8 bytes of buffer, with the padding zeroed.
    const std::size_t at = NLMSG_ALIGN(buffer_.size());
    buffer_.resize(at + RTA_ALIGN(RTA_LENGTH(size)), 0);
    auto* rta = reinterpret_cast<rtattr*>(buffer_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
  }
  void attr32(std::uint16_t type, std::uint32_t value) { attr(type, &value, sizeof value); }
  void address(std::uint16_t type, const asio::ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      attr(type, b.data(), b.size());
    } else {
      const auto b = a.to_v6().to_bytes();
      attr(type, b.data(), b.size());
    }
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  // The length is filled in last because each attribute grows the buffer. The returned reference
  // lives only as long as the message.
  std::vector<std::uint8_t>& finish(std::uint32_t seq) {
    header()->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
    header()->nlmsg_seq = seq;
    return buffer_;
  }

 private:
  std::vector<std::uint8_t> buffer_;
};

class Netlink {
 public:
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<> open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return failf("open rtnetlink: {}", errnoText(errno));
    // Limits each receive to five seconds, so a missing answer ends in an error and not in a hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {};
  }
  // Sends `m` and waits for its acknowledgement; the kernel's error as an error_code value.
  int request(Message& m) {
    auto& bytes = m.finish(++seq_);
    if (::send(fd_, bytes.data(), bytes.size(), 0) < 0) return errno;
    std::vector<std::uint8_t> reply(8192);
    for (int round = 0; round < 64; ++round) {
      const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      if (n < 0) return errno;
      std::size_t left = static_cast<std::size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Answers to other requests are skipped by sequence number; the rounds limit how long that
        // can go on.
        if (h->nlmsg_seq != seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
        // An acknowledgement is an NLMSG_ERROR message with error 0. Failures come as negative
        // errno values, so the sign is turned: -17 becomes EEXIST, 17.
        return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      }
    }
    return ETIMEDOUT;
  }
  // A dump request: `each` sees every message of the answer.
  Result<> dump(Message& m, const std::function<void(const nlmsghdr*)>& each) {
    auto& bytes = m.finish(++seq_);
    // Replaces the flags set by the constructor: a dump ends with NLMSG_DONE and needs no
    // acknowledgement.
    reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (::send(fd_, bytes.data(), bytes.size(), 0) < 0) return failf("rtnetlink dump: {}", errnoText(errno));
    std::vector<std::uint8_t> reply(1 << 16);
    for (int round = 0; round < 4096; ++round) {
      const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      if (n < 0) return failf("rtnetlink dump: {}", errnoText(errno));
      std::size_t left = static_cast<std::size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR)
          return failf("rtnetlink dump: {}", errnoText(-reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error));
        // The message lies in `reply`, which the next receive overwrites, so `each` must copy what
        // it keeps. It must not send on this socket either, as request() would swallow the rest of
        // the dump.
        each(h);
      }
    }
    return fail("rtnetlink dump: no end");
  }

 private:
  int fd_ = -1;
  // Raised before each send, so a late answer to an earlier request does not match the current
  // one.
  std::uint32_t seq_ = 0;
};

Result<> addAddress(Netlink& nl, int index, const inbound::Prefix& p) {
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = p.base.is_v4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(p.bits);
  ifa->ifa_index = static_cast<unsigned>(index);
  // Without duplicate address detection an IPv6 address is usable at once instead of staying
  // tentative first.
  ifa->ifa_flags = p.base.is_v4() ? 0 : IFA_F_NODAD;
  m.address(IFA_LOCAL, p.base);
  // Local and peer address are the same: the adapter has no separate far end.
  m.address(IFA_ADDRESS, p.base);
  if (!p.base.is_v4()) m.attr32(IFA_FLAGS, IFA_F_NODAD);
  if (int e = nl.request(m); e != 0) return failf("add address {}/{}: {}", p.base.to_string(), p.bits, errnoText(e));
  return {};
}

Result<> setLink(Netlink& nl, int index, std::uint32_t mtu) {
  Message m(RTM_NEWLINK, 0);
  auto* ifi = m.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // The mask of flags to change: only the up flag is touched.
  ifi->ifi_change = IFF_UP;
  m.attr32(IFLA_MTU, mtu);
  if (int e = nl.request(m); e != 0) return failf("set link up with mtu {}: {}", mtu, errnoText(e));
  return {};
}

int routeRequest(Netlink& nl, std::uint16_t type, int index, std::uint32_t table, const inbound::Prefix& p) {
  // Replacing makes it harmless to install a route that is already there, which SetRoutes relies
  // on for the routes it keeps.
  Message m(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = p.base.is_v4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = static_cast<unsigned char>(p.bits);
  // The header field has 8 bits: 254 (main) fits, 2022 does not and goes only into RTA_TABLE.
  rt->rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  // Deletions send the same protocol, so they match routes installed here and not someone else's
  // to the same destination.
  rt->rtm_protocol = kRouteProtocol;
  // Link scope, since the route names an interface and no gateway.
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  // The header is not touched again: attributes may move the buffer.
  m.attr32(RTA_TABLE, table);
  m.address(RTA_DST, p.base);
  m.attr32(RTA_OIF, static_cast<std::uint32_t>(index));
  return nl.request(m);
}

// One policy rule. Exclusions jump past the rule that looks the adapter's table up.
struct RuleSpec {
  // The defaulted comparison covers every field, which is what policyRules uses to find
  // duplicates. A field left out of ruleMessage would make distinct specs look the same to the
  // kernel.
  unsigned char family = AF_INET;
  std::uint32_t priority = 0;
  std::uint8_t action = FR_ACT_NOP;
  std::uint32_t table = 0;   // FR_ACT_TO_TBL
  std::uint32_t target = 0;  // FR_ACT_GOTO: the priority to go on at
  std::string iif;           // "lo": the machine's own traffic
  std::optional<IdRange> uids;
  std::optional<IdRange> sourcePorts;
  std::optional<IdRange> destinationPorts;
  bool suppressDefault = false;  // the table's default route does not count
  bool operator==(const RuleSpec&) const = default;
};

Message ruleMessage(std::uint16_t type, const RuleSpec& r) {
  // Creation is exclusive, so an identical existing rule fails with EEXIST. Deletion builds the
  // same message, and its attributes select the rule.
  Message m(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* h = m.body<fib_rule_hdr>();
  h->family = r.family;
  h->action = r.action;
  h->table =
      r.table != 0 && r.table < 256 ? static_cast<std::uint8_t>(r.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
  m.attr32(FRA_PRIORITY, r.priority);
  if (r.table != 0) m.attr32(FRA_TABLE, r.table);
  if (r.action == FR_ACT_GOTO) m.attr32(FRA_GOTO, r.target);
  // The name goes out with its terminating zero.
  if (!r.iif.empty()) m.attr(FRA_IIFNAME, r.iif.c_str(), r.iif.size() + 1);
  if (r.uids) {
    const fib_rule_uid_range range{r.uids->first, r.uids->last};
    m.attr(FRA_UID_RANGE, &range, sizeof range);
  }
  for (auto [type, ports] :
       {std::pair{FRA_SPORT_RANGE, &r.sourcePorts}, std::pair{FRA_DPORT_RANGE, &r.destinationPorts}}) {
    if (!*ports) continue;
    const fib_rule_port_range range{static_cast<std::uint16_t>((*ports)->first),
                                    static_cast<std::uint16_t>((*ports)->last)};
    m.attr(static_cast<std::uint16_t>(type), &range, sizeof range);
  }
  // Discards results with a prefix length of 0, that is, default routes; more specific routes of
  // that table still count.
  if (r.suppressDefault) m.attr32(FRA_SUPPRESS_PREFIXLEN, 0);
  m.attr(FRA_PROTOCOL, &kRouteProtocol, 1);
  return m;
}

int ruleRequest(Netlink& nl, std::uint16_t type, const RuleSpec& r) {
  Message m = ruleMessage(type, r);
  return nl.request(m);
}

std::string describe(const RuleSpec& r) {
  std::string out = fmt::format("{} priority {}", r.family == AF_INET ? "ipv4" : "ipv6", r.priority);
  if (!r.iif.empty()) out += " iif " + r.iif;
  if (r.uids) out += fmt::format(" uid {}-{}", r.uids->first, r.uids->last);
  if (r.sourcePorts) out += fmt::format(" sport {}-{}", r.sourcePorts->first, r.sourcePorts->last);
  if (r.destinationPorts) out += fmt::format(" dport {}-{}", r.destinationPorts->first, r.destinationPorts->last);
  return out;
}

// The rules that send `family`'s traffic, as `options` selects it, to `options.routeTable`.
// Priorities: base exclusions, base+1 included interfaces, base+2 included uids, base+3
// the table, base+4 where excluded traffic goes on with the system's own rules.
std::vector<RuleSpec> policyRules(const DeviceOptions& options, unsigned char family) {
  const std::uint32_t base = options.ruleIndex;
  // With the default index 9000 the lookup is at 9003 and the end at 9004. Jumps can only go to a
  // higher priority number, so this order must be kept.
  const std::uint32_t lookup = base + 3, end = base + 4;
  const RouteSelection& s = options.selection;
  std::vector<RuleSpec> rules;
  auto add = [&](RuleSpec r) {
    r.family = family;
    // A value listed twice (or as a range and on its own) would be a duplicate, which the
    // kernel refuses.
    if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(std::move(r));
  };
  for (const auto& ports : s.excludeSrcPorts)
    add({.priority = base, .action = FR_ACT_GOTO, .target = end, .sourcePorts = ports});
  for (const auto& ports : s.excludeDstPorts)
    add({.priority = base, .action = FR_ACT_GOTO, .target = end, .destinationPorts = ports});
  // Uid rules are bound to "lo" because only the machine's own traffic has a user that counts
  // here; forwarded packets pass them by.
  for (const auto& uids : s.excludeUIDs)
    add({.priority = base, .action = FR_ACT_GOTO, .target = end, .iif = "lo", .uids = uids});
  for (const auto& name : s.excludeInterfaces)
    add({.priority = base, .action = FR_ACT_GOTO, .target = end, .iif = name});
  // Traffic that passes the interface list goes on to the uid check if there is one: 9002 with
  // uids, otherwise straight to 9003.
  const std::uint32_t afterInterfaces = s.includeUIDs.empty() ? lookup : base + 2;
  if (!s.includeInterfaces.empty()) {
    for (const auto& name : s.includeInterfaces)
      add({.priority = base + 1, .action = FR_ACT_GOTO, .target = afterInterfaces, .iif = name});
    // Interface lists concern forwarded traffic only, so the machine's own passes as well. The
    // catch-all after it sends the remaining interfaces to the end. Rules of equal priority apply
    // in the order they were added, so it has to come last.
    add({.priority = base + 1, .action = FR_ACT_GOTO, .target = afterInterfaces, .iif = "lo"});
    add({.priority = base + 1, .action = FR_ACT_GOTO, .target = end});
  }
  if (!s.includeUIDs.empty()) {
    for (const auto& uids : s.includeUIDs)
      add({.priority = base + 2, .action = FR_ACT_GOTO, .target = lookup, .iif = "lo", .uids = uids});
    // Own traffic of unlisted users leaves here. Forwarded traffic matches neither uid rule and
    // falls through to the lookup.
    add({.priority = base + 2, .action = FR_ACT_GOTO, .target = end, .iif = "lo"});
  }
  // Without strict routing the local networks' routes still win over the adapter's.
  if (!options.strictRoute)
    add({.priority = lookup, .action = FR_ACT_TO_TBL, .table = RT_TABLE_MAIN, .suppressDefault = true});
  // Follows the main-table rule at the same priority, so the adapter gets only what no specific
  // main route took.
  add({.priority = lookup, .action = FR_ACT_TO_TBL, .table = options.routeTable});
  // Does nothing itself: it gives the jumps a place to land. Configure counts on it being the last
  // element.
  add({.priority = end, .action = FR_ACT_NOP});
  return rules;
}

// Rules of ours that a killed run left behind: they only look up an empty table or skip
// to the system's rules, but they must not pile up.
void removeStaleRules(Netlink& nl) {
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::vector<std::uint8_t>> stale;
    Message m(RTM_GETRULE, 0);
    m.body<fib_rule_hdr>()->family = static_cast<unsigned char>(family);
    (void)nl.dump(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWRULE) return;
      const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
      int len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof *rule));
      for (auto* a =
               reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(rule) + NLMSG_ALIGN(sizeof *rule));
           RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == FRA_PROTOCOL && *static_cast<const std::uint8_t*>(RTA_DATA(a)) == kRouteProtocol) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(h);
          // Copied because the dump reuses its buffer, and collected because deleting must wait
          // until the dump has ended.
          stale.emplace_back(bytes, bytes + h->nlmsg_len);
          return;
        }
      }
    });
    for (const auto& bytes : stale) {
      // The kernel's own description of the rule goes back unchanged, so the deletion names
      // exactly that rule, whatever options the earlier run had.
      Message del(RTM_DELRULE, 0, reinterpret_cast<const nlmsghdr*>(bytes.data()));
      (void)nl.request(del);
    }
  }
}

class LinuxDevice final : public Device {
 public:
  LinuxDevice(asio::any_io_executor executor, int fd, std::string name, int index)
      : name_(std::move(name)), index_(index) {
    addQueue(std::move(executor), fd);
  }
  ~LinuxDevice() override { Close(); }

  // Another queue of the same adapter, read on `executor`; `fd` is its own.
  void addQueue(asio::any_io_executor executor, int fd) {
    // The descriptor takes ownership of `fd`. Queues are added before the device is handed out,
    // since readers look at the vector without a lock.
    queues_.push_back(std::make_unique<Queue>(std::move(executor), fd));
  }

  const std::string& Name() const override { return name_; }
  int Index() const override { return index_; }
  std::size_t Queues() const override { return queues_.size(); }
  asio::any_io_executor QueueExecutor(std::size_t queue) const override {
    return queues_[queue]->descriptor.get_executor();
  }

  void WaitReadable(std::size_t queue, std::function<void(boost::system::error_code)> ready) override {
    // One wait gives one call; the packet loop must ask again. Close cancels a pending wait, which
    // then completes with an error.
    queues_[queue]->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          [ready = std::move(ready)](boost::system::error_code ec) { ready(ec); });
  }
  long Read(std::size_t queue, std::span<std::uint8_t> buffer, OffloadHeader* header) override {
    const int fd = queues_[queue]->fd;
    ssize_t n;
    if (offload_) {
      OffloadHeader scratch;
      iovec parts[2] = {{header ? header : &scratch, sizeof(OffloadHeader)}, {buffer.data(), buffer.size()}};
      // The header and the packet arrive in one read and are split over two buffers. Of 1510 bytes
      // read, 10 are header and 1500 are reported as the packet.
      n = ::readv(fd, parts, 2);
      if (n >= 0)
        n = n >= static_cast<ssize_t>(sizeof(OffloadHeader)) ? n - static_cast<ssize_t>(sizeof(OffloadHeader)) : 0;
    } else {
      n = ::read(fd, buffer.data(), buffer.size());
      if (header) *header = {};
    }
    if (n >= 0) return static_cast<long>(n);
    // Nothing waiting and an interrupted read both count as no packet, so the caller waits again;
    // other errors mean the adapter failed.
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  void Write(std::span<const std::uint8_t> packet, const OffloadHeader* header, std::size_t queue) override {
    if (closed_.load(std::memory_order_relaxed)) return;
    // An index beyond the open queues falls back to the first, as fewer may exist than were asked
    // for.
    const int fd = queues_[queue < queues_.size() ? queue : 0]->fd;
    if (!offload_) {
      (void)!::write(fd, packet.data(), packet.size());
      return;
    }
    // In offload mode each packet must be preceded by a header; the all-zero one describes a
    // complete packet with nothing left to finish.
    static const OffloadHeader none{};
    iovec parts[2] = {{const_cast<OffloadHeader*>(header ? header : &none), sizeof(OffloadHeader)},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    (void)!::writev(fd, parts, 2);
  }
  bool Offloads() const override { return offload_; }
  void setOffload(bool on) { offload_ = on; }

  Result<> Configure(const DeviceOptions& options) {
    if (auto opened = nl_.open(); !opened) return opened;
    for (const auto& p : options.inet4)
      if (auto r = addAddress(nl_, index_, p); !r) return r;
    for (const auto& p : options.inet6)
      if (auto r = addAddress(nl_, index_, p); !r) return r;
    if (auto r = setLink(nl_, index_, options.mtu); !r) return r;
    if (!options.autoRoute) return {};
    // Runs before new rules go in, as these carry the same protocol number and would be removed
    // with the old ones.
    removeStaleRules(nl_);
    // Policy rules only where something beyond the destination decides: then the routes
    // live in a table of their own. Otherwise they sit in the main table, where the kernel
    // drops them with the adapter, so even a killed run leaves nothing behind.
    const bool policy = options.strictRoute || !options.selection.empty();
    // Set before SetRoutes, which installs into this table, and kept for the deletions in later
    // calls and in Close.
    table_ = policy ? options.routeTable : RT_TABLE_MAIN;
    // What an empty route list stands for. Strict routing takes in both families, so a family
    // without an address on the adapter does not go around it.
    if (!options.inet4.empty() || options.strictRoute) wholeSpace_.push_back({asio::ip::address_v4::any(), 0});
    if (!options.inet6.empty() || options.strictRoute) wholeSpace_.push_back({asio::ip::address_v6::any(), 0});
    // SetRoutes locks `mu_` itself, so Configure must not hold it. Routes precede rules, so the
    // table is filled before any rule looks it up.
    if (auto r = SetRoutes(options.routes, options.excludes); !r) return r;
    if (!policy) return {};
    for (unsigned char family : {AF_INET, AF_INET6}) {
      const bool addressed = family == AF_INET ? !options.inet4.empty() : !options.inet6.empty();
      if (!addressed && !options.strictRoute) continue;
      auto rules = policyRules(options, family);
      // The jump target first and the table's own rule last, so that no moment sends
      // excluded traffic into the adapter.
      std::rotate(rules.begin(), rules.end() - 1, rules.end());
      // Starting from end, 9000..., 9003 after the rotation, the exclusions are already in force
      // when the lookup appears.
      for (const auto& rule : rules) {
        if (int e = ruleRequest(nl_, RTM_NEWRULE, rule); e != 0) {
          // A kernel without IPv6 has nothing to leak there.
          if (!addressed && e == EAFNOSUPPORT) break;
          return failf("add rule {}: {}", describe(rule), errnoText(e));
        }
        // Only rules the kernel accepted are recorded, so a failure halfway lets Close take back
        // just those.
        rules_.push_back(rule);
      }
    }
    std::vector<std::vector<std::uint8_t>> removals;
    std::uint32_t seq = 0;
    // The deletions are prepared as complete messages in the order Close uses, numbered from 1
    // apart from the socket's own counter. The vector is copied, as each message is a temporary.
    for (const auto& rule : removalOrder()) removals.push_back(ruleMessage(RTM_DELRULE, rule).finish(++seq));
    keeper_ = RuleKeeper::start(removals);
    if (!keeper_)
      log::warning("[TUN] no process keeps the routing rules: a kill would leave them until the next start");
    return {};
  }

  Result<> SetRoutes(std::vector<inbound::Prefix> routes, std::vector<inbound::Prefix> excludes) override {
    // Also guards the netlink socket: two threads sending on it would read each other's answers.
    std::lock_guard lock(mu_);
    if (routes.empty()) routes = wholeSpace_;
    auto wanted = subtractPrefixes(routes, excludes);
    // Sets from rule providers run to thousands of prefixes: compare them sorted.
    auto before = [](const inbound::Prefix& a, const inbound::Prefix& b) {
      return std::pair(a.base, a.bits) < std::pair(b.base, b.bits);
    };
    auto sortedWanted = wanted;
    std::sort(sortedWanted.begin(), sortedWanted.end(), before);
    for (const auto& old : installed_) {
      if (!std::binary_search(sortedWanted.begin(), sortedWanted.end(), old, before))
        routeRequest(nl_, RTM_DELROUTE, index_, table_, old);
    }
    std::vector<inbound::Prefix> now;
    for (const auto& p : wanted) {
      if (int e = routeRequest(nl_, RTM_NEWROUTE, index_, table_, p); e != 0) {
        installed_ = std::move(now);
        return failf("add route {}/{}: {}", p.base.to_string(), p.bits, errnoText(e));
      }
      now.push_back(p);
    }
    installed_ = std::move(now);
    return {};
  }

  void Close() override {
    // The exchange makes the destructor's call, or a second one from another thread, return at
    // once.
    if (closed_.exchange(true)) return;
    error_code ignored;
    // Pending waits complete with an error, while the descriptors stay open until the routing is
    // undone.
    for (auto& q : queues_) q->descriptor.cancel(ignored);
    {
      std::lock_guard lock(mu_);
      // Rules go before routes: were the adapter's table emptied first, its lookup rule would
      // still be in place over it.
      for (const auto& rule : removalOrder()) ruleRequest(nl_, RTM_DELRULE, rule);
      rules_.clear();
      // Let go only after the rules are deleted, so they have a keeper until then.
      keeper_.reset();
      // The kernel drops the adapter's own routes with it; removing them first keeps the
      // table right for the moment between the two.
      for (const auto& p : installed_) routeRequest(nl_, RTM_DELROUTE, index_, table_, p);
      installed_.clear();
    }
    // The last references to the adapter: the kernel removes it.
    for (auto& q : queues_) q->descriptor.close(ignored);
  }

 private:
  struct Queue {
    Queue(const asio::any_io_executor& executor, int f) : descriptor(executor, f), fd(f) {}
    mutable asio::posix::stream_descriptor descriptor;
    // The same descriptor number that `descriptor` owns and closes; kept so that reads and writes
    // make plain system calls.
    int fd;
  };

  std::vector<std::unique_ptr<Queue>> queues_;  // set before the device is shared
  std::string name_;
  int index_;
  // Fixed before the device is shared. It must match how the descriptor was opened, since it
  // decides whether packets carry a header.
  bool offload_ = false;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Netlink nl_;
  std::uint32_t table_ = RT_TABLE_MAIN;
  std::vector<inbound::Prefix> wholeSpace_;
  std::vector<inbound::Prefix> installed_;
  std::vector<RuleSpec> rules_;
  std::unique_ptr<RuleKeeper> keeper_;

  // The table's own rules first, so that nothing reaches the adapter through the others'
  // removal; the jump target last.
  std::vector<RuleSpec> removalOrder() const {
    auto order = rules_;
    // Stable, so within each group the rules keep their order of installation. Configure put the
    // jump target first, so it is moved to the end explicitly.
    std::stable_partition(order.begin(), order.end(), [](const RuleSpec& r) { return r.action == FR_ACT_TO_TBL; });
    return order;
  }
};

// The interface of the main table's default route with the lowest metric, the adapter
// left out; IPv4 defaults before IPv6 ones.
std::string lookupDefault(int ignore) {
  Netlink nl;
  if (!nl.open()) return {};
  // Interface indexes start at 1, so 0 can mean that nothing was found.
  int bestIndex = 0;
  std::uint32_t bestMetric = UINT32_MAX;
  for (int family : {AF_INET, AF_INET6}) {
    Message m(RTM_GETROUTE, 0);
    m.body<rtmsg>()->rtm_family = static_cast<unsigned char>(family);
    (void)nl.dump(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // A destination length of 0 is a default route. Those in other tables, such as the adapter's
      // own, do not count.
      if (rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return;
      int oif = 0;
      std::uint32_t metric = 0;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), sizeof metric);
      }
      // A route that names no output interface leaves `oif` at 0 and is passed over.
      if (oif == 0 || oif == ignore) return;
      // The lower metric wins and the first keeps a tie: of 600 and 100, 100 is chosen. A route
      // without a metric attribute counts as 0.
      if (bestIndex == 0 || metric < bestMetric) {
        bestIndex = oif;
        bestMetric = metric;
      }
    });
    // Any IPv4 default settles it, so IPv6 metrics are never compared with IPv4 ones.
    if (bestIndex != 0) break;
  }
  if (bestIndex == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(bestIndex), name)) return {};
  return name;
}

class LinuxMonitor final : public InterfaceMonitor {
 public:
  // Shared with the pending wait, which may still run after the monitor is gone.
  struct State {
    State(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
    std::atomic<int> ignore{0};
    std::function<void(std::string)> changed;
    std::mutex mu;
    // Guarded by `mu`, as DefaultInterface may be called from other threads than the one that
    // refreshes.
    std::string current;
    std::atomic<bool> closed{false};
  };

  explicit LinuxMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~LinuxMonitor() override { Close(); }

  std::string DefaultInterface() const override {
    std::lock_guard lock(state_->mu);
    return state_->current;
  }
  void Ignore(int index) override {
    state_->ignore.store(index);
    // Looks again at once, because the adapter may already be the recorded default.
    refresh(state_);
  }
  void Close() override {
    if (state_->closed.exchange(true)) return;
    // The descriptor is closed on its executor, where the wait handler runs too, and the captured
    // state keeps it alive until then.
    asio::post(state_->descriptor.get_executor(), [state = state_] {
      error_code ignored;
      state->descriptor.close(ignored);
    });
  }

  static void refresh(const std::shared_ptr<State>& state) {
    // The lookup opens its own socket and may wait for the kernel, so it runs before the lock is
    // taken.
    auto found = lookupDefault(state->ignore);
    {
      std::lock_guard lock(state->mu);
      if (found == state->current) return;
      state->current = found;
    }
    // Called without the lock, so the callback can ask DefaultInterface. Start and Ignore come
    // through here directly, and the callback then runs on their caller's thread.
    if (state->changed && !state->closed) state->changed(found);
  }

  static void watch(std::shared_ptr<State> state) {
    // Taken before the call, since `state` is moved into the handler in the same expression.
    auto& descriptor = state->descriptor;
    descriptor.async_wait(asio::posix::descriptor_base::wait_read, [state = std::move(state)](error_code ec) {
      if (ec || state->closed) return;
      std::vector<std::uint8_t> drain(1 << 16);
      // The contents do not matter, only that something changed. Emptying the socket first merges
      // a burst into one lookup, while a message arriving during the lookup makes the next wait
      // fire.
      while (::recv(state->descriptor.native_handle(), drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
      }
      refresh(state);
      // Each wait fires once, so it is renewed here; after an error or Close the chain ends and
      // lets go of the state.
      watch(state);
    });
  }

 private:
  std::shared_ptr<State> state_;
};

// One queue of the adapter `name` (made by the first call): its descriptor. `name`
// becomes the name the system gave.
Result<int> openQueue(std::string& name, short flags) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failf("open /dev/net/tun: {}", errnoText(errno));
  ifreq ifr{};
  ifr.ifr_flags = flags;
  // The structure was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return failf("create tun interface {}: {}", name, errnoText(e));
  }
  // Further queues must attach by the name the kernel settled on, so the caller's copy is updated.
  name = ifr.ifr_name;
  return fd;
}

}  // namespace

bool validInterfaceName(std::string_view name) {
  // IFNAMSIZ is 16 and includes the terminator, so 15 characters are the longest name.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f;
  });
}

std::string freeInterfaceName() {
  for (int i = 0; i < 4096; ++i) {
    auto name = fmt::format("utun{}", i);
    if (::if_nametoindex(name.c_str()) == 0) return name;
  }
  return "utun";
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options, asio::any_io_executor executor) {
  int fd = options.fileDescriptor;
  std::string name = options.name;
  short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0) |
                                   (options.extraQueues.empty() ? 0 : IFF_MULTI_QUEUE));
  if (fd > 0) {
    // The caller keeps its own descriptor, and Close closes only this duplicate. Numbers from 3 on
    // stay clear of the standard streams.
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return failf("use tun file descriptor: {}", errnoText(errno));
    ifreq ifr{};
    // The adapter's real name replaces the configured one; if the query fails, the configured one
    // is used.
    if (::ioctl(fd, TUNGETIFF, &ifr) == 0) name = ifr.ifr_name;
  } else {
    auto opened = openQueue(name, flags);
    if (!opened && (flags & IFF_MULTI_QUEUE)) {
      // A kernel without multi-queue adapters still makes a single-queue one.
      flags = static_cast<short>(flags & ~IFF_MULTI_QUEUE);
      opened = openQueue(name, flags);
    }
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // With the header every packet carries one, whether or not the kernel then segments;
  // without its segmentation the adapter still works, packet by packet.
  const bool offload = options.offload && options.fileDescriptor <= 0;
  if (offload) {
    int headerSize = sizeof(OffloadHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0 ||
        ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
      log::warning("[TUN] segmentation offload not available: " + errnoText(errno));
  }
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) {
    ::close(fd);
    return failf("find tun interface {}: {}", name, errnoText(errno));
  }
  // From here the device owns `fd`, so later failures go through it and not through a bare close.
  auto device = std::make_unique<LinuxDevice>(std::move(executor), fd, name, index);
  device->setOffload(offload);
  if (options.fileDescriptor <= 0 && (flags & IFF_MULTI_QUEUE)) {
    for (const auto& queueExecutor : options.extraQueues) {
      auto queue = openQueue(name, flags);
      if (!queue) {
        log::warning("[TUN] another queue of the adapter: " + queue.error().message());
        // The adapter works on with the queues opened so far, and Queues() reports that number.
        break;
      }
      ::fcntl(*queue, F_SETFL, ::fcntl(*queue, F_GETFL) | O_NONBLOCK);
      device->addQueue(queueExecutor, *queue);
    }
  }
  if (auto configured = device->Configure(options); !configured) {
    // Takes back the rules and routes Configure managed to install before it failed.
    device->Close();
    return std::unexpected(configured.error());
  }
  return std::unique_ptr<Device>(std::move(device));
}

Result<std::unique_ptr<InterfaceMonitor>> InterfaceMonitor::Start(asio::any_io_executor executor,
                                                                  std::function<void(std::string)> changed) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return failf("open rtnetlink: {}", errnoText(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const int e = errno;
    ::close(fd);
    return failf("subscribe to route changes: {}", errnoText(e));
  }
  auto state = std::make_shared<LinuxMonitor::State>(std::move(executor), fd);
  state->changed = std::move(changed);
  // Records the present default before the first wait, so DefaultInterface has an answer as soon
  // as Start returns. The socket is already subscribed, so a change after the lookup is still
  // noticed.
  LinuxMonitor::refresh(state);
  LinuxMonitor::watch(state);
  return std::unique_ptr<InterfaceMonitor>(std::make_unique<LinuxMonitor>(std::move(state)));
}

}  // namespace velmora::engine::tun
