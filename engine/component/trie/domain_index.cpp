/*
 * Looks up list positions by domain name through a string arena, an entry table and a hash table
 * over it. Add() only queues; Build() sorts the queue, lays out arena, entries and positions, and
 * then hashes each entry into slots_. FirstAtOrAfter() extends one hash backwards over the host
 * and probes at label boundaries, which finds keys only because Build() hashes them with the same
 * steps.
 */
#include "engine/component/trie/domain_index.h"

#include <algorithm>
#include <bit>

namespace velmora::engine::trie {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// One step of the backwards hash: the hash of c + tail from the hash of tail.
inline std::uint64_t step(std::uint64_t hash, char c) { return (hash ^ static_cast<std::uint8_t>(c)) * kMultiplier; }

// A multiplication carries changes only towards higher bits, so the shifts bring them back down to
// the low bits that choose the slot.
inline std::uint64_t finish(std::uint64_t hash, std::size_t length) {
  hash ^= length;
  hash ^= hash >> 31;
  hash *= 0xBF58476D1CE4E5B9ull;
  return hash ^ (hash >> 29);
}

std::uint64_t hashKey(std::string_view key) {
  std::uint64_t h = 0;
  for (std::size_t i = key.size(); i-- > 0;) h = step(h, key[i]);
  return finish(h, key.size());
}

// A hash whose upper half is 0 gets tag 1, or its slot would read as empty. Sharing a tag is
// allowed, because find() compares the key as well.
inline std::uint32_t tagOf(std::uint64_t hash) {
  auto tag = static_cast<std::uint32_t>(hash >> 32);
  return tag == 0 ? 1 : tag;
}

}  // namespace

void DomainIndex::Add(std::string_view domain, Kind kind, std::uint32_t position) {
  pending_.push_back({std::string(domain), kind, position});
}

void DomainIndex::Build() {
  // Fold what is already built back in, so Build() may be called again after more Add()s.
  for (const auto& e : entries_) {
    // Copied out of the arena, which is cleared before the queue is laid out again.
    std::string key = arena_.substr(e.keyOffset, e.keyLength);
    for (auto i = e.exactBegin; i < e.exactEnd; ++i) pending_.push_back({key, Kind::Exact, positions_[i]});
    for (auto i = e.suffixBegin; i < e.suffixEnd; ++i) pending_.push_back({key, Kind::Suffix, positions_[i]});
  }
  arena_.clear();
  entries_.clear();
  positions_.clear();
  // Exact sorts before Suffix because Kind declares it first. The two loops below rely on that
  // order, and firstIn() relies on ascending positions.
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.position < b.position;
  });

  std::size_t i = 0;
  while (i < pending_.size()) {
    const std::string& domain = pending_[i].domain;
    Entry e;
    e.keyOffset = static_cast<std::uint32_t>(arena_.size());
    e.keyLength = static_cast<std::uint32_t>(domain.size());
    arena_.append(domain);
    e.exactBegin = static_cast<std::uint32_t>(positions_.size());
    // Duplicates are kept: one name added as Exact at 3 and 7 gives a single entry with the range
    // 3, 7.
    while (i < pending_.size() && pending_[i].domain == domain && pending_[i].kind == Kind::Exact)
      positions_.push_back(pending_[i++].position);
    e.exactEnd = e.suffixBegin = static_cast<std::uint32_t>(positions_.size());
    while (i < pending_.size() && pending_[i].domain == domain) positions_.push_back(pending_[i++].position);
    e.suffixEnd = static_cast<std::uint32_t>(positions_.size());
    entries_.push_back(e);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  arena_.shrink_to_fit();
  entries_.shrink_to_fit();
  positions_.shrink_to_fit();

  // At most about two thirds full, so probe runs stay short.
  std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, entries_.size() + entries_.size() / 2 + 1));
  // Eight entries ask for 8 + 4 + 1 = 13 and get 16 slots. Capacity exceeds the number of entries,
  // so an empty slot is left to end the probe loops here and in find().
  slots_.assign(capacity, Slot{});
  for (std::uint32_t index = 0; index < entries_.size(); ++index) {
    const Entry& e = entries_[index];
    auto hash = hashKey(std::string_view(arena_).substr(e.keyOffset, e.keyLength));
    std::size_t slot = hash & (capacity - 1);
    while (slots_[slot].tag != 0) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = {tagOf(hash), index};
  }
}

// Needs a table that is not empty, or the mask would be wrong; FirstAtOrAfter() returns early when
// there are no entries. The first equal key is the answer, since each key has one entry.
const DomainIndex::Entry* DomainIndex::find(std::uint64_t hash, std::string_view key) const {
  std::size_t mask = slots_.size() - 1;
  auto tag = tagOf(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& s = slots_[slot];
    if (s.tag == 0) return nullptr;
    if (s.tag != tag) continue;
    const Entry& e = entries_[s.entry];
    if (e.keyLength == key.size() && std::string_view(arena_).substr(e.keyOffset, e.keyLength) == key) return &e;
  }
}

std::optional<std::uint32_t> DomainIndex::firstIn(std::uint32_t begin, std::uint32_t end, std::uint32_t from) const {
  auto first = positions_.begin() + begin, last = positions_.begin() + end;
  auto it = std::lower_bound(first, last, from);
  if (it == last) return std::nullopt;
  return *it;
}

// Bytes are compared as they stand, so keys and hosts must already agree on letter case.
std::optional<std::uint32_t> DomainIndex::FirstAtOrAfter(std::string_view host, std::uint32_t from) const {
  if (entries_.empty() || host.empty()) return std::nullopt;
  std::optional<std::uint32_t> best;
  auto consider = [&](std::optional<std::uint32_t> p) {
    if (p && (!best || *p < *best)) best = p;
  };
  std::uint64_t h = 0;
  for (std::size_t k = host.size(); k-- > 0;) {
    h = step(h, host[k]);
    if (k != 0 && host[k - 1] != '.') continue;
    auto tail = host.substr(k);
    const Entry* e = find(finish(h, tail.size()), tail);
    if (!e) continue;
    consider(firstIn(e->suffixBegin, e->suffixEnd, from));
    if (k == 0) consider(firstIn(e->exactBegin, e->exactEnd, from));
    if (best && *best == from) break;  // nothing can come earlier
  }
  return best;
}

std::size_t DomainIndex::MemoryUsage() const {
  return arena_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(Slot) +
         positions_.capacity() * sizeof(std::uint32_t);
}

}  // namespace velmora::engine::trie
