/*
 * Hands out the addresses of a prefix in order and remembers which name each one stands for, in a
 * store that keeps the two directions separately. Lookup first asks the store for the name's
 * address; failing that, it moves the position on by one and drops the name that held that address
 * before. Operations on the position or store of a finished pool take its lock, which MemoryStore
 * relies on. Counting and masking are done on 128-bit numbers that are turned back into addresses
 * for storage.
 */
#include "engine/component/fakeip/pool.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "engine/common/text.h"

namespace velmora::engine::fakeip {

namespace {

// The prefix keeps the compiler from warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 U128;

// An address as a number in its family, so the pool can count through it.
U128 toNumber(const asio::ip::address& ip) {
  U128 n = 0;
  if (ip.is_v4()) return ip.to_v4().to_uint();
  for (auto byte : ip.to_v6().to_bytes()) n = (n << 8) | byte;
  return n;
}

asio::ip::address fromNumber(U128 n, bool v6) {
  if (!v6) return asio::ip::address_v4(static_cast<std::uint32_t>(n));
  asio::ip::address_v6::bytes_type bytes{};
  // Filled from the end, because the lowest byte of the number is the last byte of the address, as
  // in toNumber.
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  return asio::ip::address_v6(bytes);
}

int familyBits(const asio::ip::address& ip) { return ip.is_v4() ? 32 : 128; }

// Ones in the host part: 32 and 16 give 0xFFFF. A full 128 host bits are handled apart, since
// shifting by the whole width is undefined.
U128 hostMask(int familyBits, int bits) {
  int hostBits = familyBits - bits;
  if (hostBits <= 0) return 0;
  if (hostBits >= 128) return ~U128(0);
  return (U128(1) << hostBits) - 1;
}

asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

std::size_t AddressHash::operator()(const asio::ip::address& address) const noexcept {
  U128 n = toNumber(address);
  auto lo = static_cast<std::uint64_t>(n), hi = static_cast<std::uint64_t>(n >> 64);
  // The family bit makes an IPv4 and an IPv6 address with the same number feed different values to
  // the hash.
  return std::hash<std::uint64_t>()(lo ^ (hi * 0x9E3779B97F4A7C15ull) ^ (address.is_v6() ? 1u : 0u));
}

std::optional<asio::ip::address> MemoryStore::GetByHost(const std::string& host) {
  auto ip = byHost_.Get(host);
  // A hit refreshes both directions, so neither is evicted before the other.
  if (ip) byIP_.Get(*ip);
  return ip;
}

void MemoryStore::PutByHost(const std::string& host, const asio::ip::address& ip) { byHost_.Set(host, ip); }

std::optional<std::string> MemoryStore::GetByIP(const asio::ip::address& ip) {
  auto host = byIP_.Get(ip);
  if (host) byHost_.Get(*host);
  return host;
}

void MemoryStore::PutByIP(const asio::ip::address& ip, const std::string& host) { byIP_.Set(ip, host); }

void MemoryStore::DelByIP(const asio::ip::address& ip) {
  // The name is known only through the address entry, so it is read before that entry goes.
  if (auto host = byIP_.Get(ip)) byHost_.Delete(*host);
  byIP_.Delete(ip);
}

bool MemoryStore::Exist(const asio::ip::address& ip) { return byIP_.Exist(ip); }

void MemoryStore::CloneTo(Store& other) {
  // Going oldest first leaves a receiving MemoryStore with the same order of eviction.
  byIP_.ForEach([&](const asio::ip::address& ip, const std::string& host) {
    other.PutByIP(ip, host);
    other.PutByHost(host, ip);
  });
}

Result<> MemoryStore::FlushFakeIP() {
  byHost_.Clear();
  byIP_.Clear();
  return {};
}

Result<Network> Network::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return failf("invalid CIDR address: {}", text);
  boost::system::error_code ec;
  auto base = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec || (base.is_v6() && base.to_v6().scope_id() != 0)) return failf("invalid CIDR address: {}", text);
  auto bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [ptr, err] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must fill the rest of the text: "16x" stops short of the end, and "-1" parses but
  // is out of range.
  if (bitsText.empty() || err != std::errc() || ptr != bitsText.data() + bitsText.size() || bits < 0 ||
      bits > familyBits(base))
    return failf("invalid CIDR address: {}", text);
  return Network{base, bits};
}

bool Network::Contains(const asio::ip::address& raw) const {
  // A dual-stack socket reports IPv4 peers in mapped form; without this they would fail the family
  // check.
  auto ip = base.is_v4() ? unmapped(raw) : raw;
  if (ip.is_v4() != base.is_v4()) return false;
  U128 mask = ~hostMask(familyBits(base), bits);
  return (toNumber(ip) & mask) == (toNumber(base) & mask);
}

std::string Network::ToString() const {
  U128 network = toNumber(base) & ~hostMask(familyBits(base), bits);
  return fmt::format("{}/{}", fromNumber(network, base.is_v6()).to_string(), bits);
}

Result<std::shared_ptr<Pool>> Pool::New(const PoolOptions& options) {
  const auto& net = options.ipNet;
  const bool v6 = net.base.is_v6();
  const int width = familyBits(net.base);
  const U128 mask = hostMask(width, net.bits);
  const U128 network = toNumber(net.base) & ~mask;
  const U128 last = network | mask;
  // Gateway and the two addresses after it are kept back; a prefix too small to hand
  // out anything beyond them (or beyond its last address) is no pool.
  if (mask < 4 || network + 4 >= last) return fail("ipnet don't have valid ip");
  std::shared_ptr<Pool> pool(new Pool());
  pool->ipNet_ = net;
  pool->gateway_ = fromNumber(network + 1, v6);
  pool->first_ = fromNumber(network + 4, v6);
  pool->last_ = fromNumber(last, v6);
  pool->offset_ = fromNumber(network + 3, v6);
  if (options.persistent) {
    pool->store_ = options.persistent;
    // A saved position outside this prefix, or relations without any position, cannot
    // be trusted to continue from: start the pool afresh.
    const auto saved = pool->store_->LoadState();
    pool->cycle_ = saved.cycle;
    if (saved.offset && net.Contains(*saved.offset)) {
      pool->offset_ = *saved.offset;
    } else if (saved.offset || pool->store_->Exist(pool->first_)) {
      if (auto flushed = pool->store_->FlushFakeIP(); !flushed) return std::unexpected(flushed.error());
      // The flag loaded above belonged to the relations just flushed.
      pool->cycle_ = false;
    }
  } else {
    pool->store_ = std::make_shared<MemoryStore>(options.size);
  }
  return pool;
}

asio::ip::address Pool::Lookup(std::string_view hostText) {
  std::lock_guard lock(mu_);
  auto host = asciiLower(hostText);
  if (auto ip = store_->GetByHost(host)) return *ip;
  return allocateLocked(host);
}

asio::ip::address Pool::allocateLocked(const std::string& host) {
  const bool v6 = ipNet_.base.is_v6();
  U128 next = toNumber(offset_) + 1;
  if (next >= toNumber(last_)) {
    cycle_ = true;
    next = toNumber(first_);
  }
  offset_ = fromNumber(next, v6);
  // After a full round the address is assumed taken. Before that it can still hold a relation, for
  // instance one copied by CloneFrom without the position. Deleting it also removes the old name's
  // entry, which would otherwise still lead to an address that now belongs to another name.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  store_->PutByHost(host, offset_);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const asio::ip::address& raw) {
  std::lock_guard lock(mu_);
  auto ip = ipNet_.base.is_v4() ? unmapped(raw) : raw;
  if (!ipNet_.Contains(ip)) return std::nullopt;
  return store_->GetByIP(ip);
}

bool Pool::Exist(const asio::ip::address& raw) {
  std::lock_guard lock(mu_);
  auto ip = ipNet_.base.is_v4() ? unmapped(raw) : raw;
  if (!ipNet_.Contains(ip)) return false;
  return store_->Exist(ip);
}

Result<> Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  auto flushed = store_->FlushFakeIP();
  // A failed flush keeps the position, so relations that may have survived aren't overwritten from
  // the start.
  if (flushed) {
    cycle_ = false;
    offset_ = fromNumber(toNumber(first_) - 1, ipNet_.base.is_v6());
  }
  return flushed;
}

void Pool::CloneFrom(Pool& old) {
  // Locking the same mutex twice is undefined, so cloning from itself must stop here.
  if (&old == this) return;
  // Takes both locks without deadlock, even if two pools clone from each other at once.
  std::scoped_lock lock(mu_, old.mu_);
  old.store_->CloneTo(*store_);
  if (old.first_ == first_ && old.last_ == last_) {
    offset_ = old.offset_;
    cycle_ = old.cycle_;
  }
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (store_->Persistent()) store_->StoreState(offset_, cycle_);
}

asio::ip::address Pool::Offset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

bool Pool::Cycled() const {
  std::lock_guard lock(mu_);
  return cycle_;
}

}  // namespace velmora::engine::fakeip
