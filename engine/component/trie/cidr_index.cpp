/*
 * Parses address prefixes and finds the first list entry, at or after a given position, whose
 * prefix holds an address. Add() turns a prefix into a path of bits in the trie of its family and
 * queues its position there. Build() lays both queues out in the shared positions_ array, where
 * each node owns a range. Queries read those ranges and not the queues, so a new prefix stays
 * invisible until Build() has run.
 */
#include "engine/component/trie/cidr_index.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velmora::engine::trie {

namespace ip = boost::asio::ip;

// An IPv4 address leaves the last twelve bytes zero, so the family flag is what keeps it apart
// from an IPv6 address with the same bytes.
AddressBytes AddressBytes::Of(const ip::address& address) {
  AddressBytes out;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    out.bytes = address.to_v6().to_bytes();
  }
  return out;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failf("invalid prefix: {}", text);
  auto addrText = text.substr(0, slash);
  auto bitsText = text.substr(slash + 1);
  unsigned bits = 0;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops at the first character that is no digit, so the end pointer is compared to
  // refuse "24x". A leading zero as in "08" is refused, while "0" alone passes.
  if (bitsText.empty() || ec != std::errc() || ptr != bitsText.data() + bitsText.size() ||
      (bitsText.size() > 1 && bitsText[0] == '0'))
    return failf("invalid prefix: {}", text);
  if (addrText.find('%') != std::string_view::npos) return failf("invalid prefix: {}", text);
  boost::system::error_code err;
  auto address = ip::make_address(std::string(addrText), err);
  if (err) return failf("invalid prefix: {}", text);
  Prefix out;
  auto ab = AddressBytes::Of(address);
  out.v6 = ab.v6;
  out.bytes = ab.bytes;
  // Checked while bits is still wide: cast to eight bits, 256 would become 0 and the prefix would
  // hold the whole family.
  if (bits > (out.v6 ? 128u : 32u)) return failf("invalid prefix: {}", text);
  out.bits = static_cast<std::uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {
    if (i * 8 >= bits)
      out.bytes[i] = 0;
    else if (i * 8 + 8 > bits)
      out.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (bits - i * 8)));
  }
  return out;
}

bool Prefix::Contains(const ip::address& address) const {
  auto ab = AddressBytes::Of(address);
  if (ab.v6 != v6) return false;
  unsigned full = bits / 8;
  for (unsigned i = 0; i < full; ++i)
    if (ab.bytes[i] != bytes[i]) return false;
  // Skipped when bits is a multiple of 8; for a /128, full is 16 and would index past the array.
  if (unsigned rest = bits % 8) {
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((ab.bytes[full] & mask) != bytes[full]) return false;
  }
  return true;
}

std::string Prefix::ToString() const {
  if (v6) return fmt::format("{}/{}", ip::address_v6(bytes).to_string(), bits);
  return fmt::format("{}.{}.{}.{}/{}", bytes[0], bytes[1], bytes[2], bytes[3], bits);
}

// A prefix of 0 bits ends at the root, node 0, and so matches each address of its family.
void CidrIndex::insert(Tree& tree, const Prefix& prefix, std::uint32_t position) {
  if (tree.nodes.empty()) tree.nodes.emplace_back();
  std::int32_t node = 0;
  for (unsigned i = 0; i < prefix.bits; ++i) {
    int bit = (prefix.bytes[i / 8] >> (7 - i % 8)) & 1;
    if (tree.nodes[node].child[bit] < 0) {
      // The new node's index is stored before the vector grows. Nodes refer to each other by index
      // because growth may move them.
      tree.nodes[node].child[bit] = static_cast<std::int32_t>(tree.nodes.size());
      tree.nodes.emplace_back();
    }
    node = tree.nodes[node].child[bit];
  }
  tree.pending.emplace_back(node, position);
}

void CidrIndex::Add(const Prefix& prefix, std::uint32_t position) {
  insert(prefix.v6 ? v6_ : v4_, prefix, position);
  ++count_;
}

// Puts the positions laid out by an earlier Build() back into the queue, then sorts by node and
// position.
void CidrIndex::build(Tree& tree) {
  for (auto& node : tree.nodes)
    for (auto i = node.begin; i < node.end; ++i)
      tree.pending.emplace_back(static_cast<std::int32_t>(&node - tree.nodes.data()), positions_[i]);
  std::sort(tree.pending.begin(), tree.pending.end());
  for (auto& node : tree.nodes) node.begin = node.end = 0;
}

void CidrIndex::Build() {
  // Rebuild both trees' position lists from scratch so Build() may follow later Add()s.
  build(v4_);
  build(v6_);
  // Cleared only after both build() calls, since each of them reads its tree's old ranges from it.
  positions_.clear();
  for (Tree* tree : {&v4_, &v6_}) {
    std::size_t i = 0;
    while (i < tree->pending.size()) {
      auto node = tree->pending[i].first;
      tree->nodes[node].begin = static_cast<std::uint32_t>(positions_.size());
      while (i < tree->pending.size() && tree->pending[i].first == node)
        positions_.push_back(tree->pending[i++].second);
      tree->nodes[node].end = static_cast<std::uint32_t>(positions_.size());
    }
    tree->pending.clear();
    tree->pending.shrink_to_fit();
    tree->nodes.shrink_to_fit();
  }
  positions_.shrink_to_fit();
}

// Nodes passed on the way down are prefixes of the address, so the lowest position wins and not
// the longest match: a /8 at position 2 beats a /24 at position 5.
std::optional<std::uint32_t> CidrIndex::query(const Tree& tree, const std::uint8_t* bytes, int maxBits,
                                              std::uint32_t from) const {
  if (tree.nodes.empty()) return std::nullopt;
  std::optional<std::uint32_t> best;
  std::int32_t node = 0;
  for (int i = 0;; ++i) {
    const Node& n = tree.nodes[node];
    if (n.begin != n.end) {
      auto first = positions_.begin() + n.begin, last = positions_.begin() + n.end;
      auto it = std::lower_bound(first, last, from);
      if (it != last && (!best || *it < *best)) {
        best = *it;
        if (*best == from) return best;  // nothing can come earlier
      }
    }
    // Tested after the node at full depth was examined, so /32 and /128 prefixes count, and before
    // a bit past the address is read.
    if (i == maxBits) break;
    int bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
    node = n.child[bit];
    if (node < 0) break;
  }
  return best;
}

std::optional<std::uint32_t> CidrIndex::FirstAtOrAfter(const ip::address& address, std::uint32_t from) const {
  auto ab = AddressBytes::Of(address);
  return ab.v6 ? query(v6_, ab.bytes.data(), 128, from) : query(v4_, ab.bytes.data(), 32, from);
}

std::size_t CidrIndex::MemoryUsage() const {
  return (v4_.nodes.capacity() + v6_.nodes.capacity()) * sizeof(Node) + positions_.capacity() * sizeof(std::uint32_t);
}

}  // namespace velmora::engine::trie
