// An index from address prefixes to the positions of the list entries that hold them: a
// binary trie per address family whose nodes carry the sorted positions of the prefixes
// ending there. A query walks the address's bits once and keeps the smallest position at or
// after the one asked for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace velmora::engine::trie {

// An address prefix with the host bits cleared. IPv4 uses the first 4 bytes.
struct Prefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t bits = 0;

  // "a.b.c.d/n" or "x::y/n"; a zone is refused, host bits are cleared.
  static Result<Prefix> Parse(std::string_view text);
  // The address compared without a zone; an IPv4 prefix never holds an IPv6 address and
  // the other way round (mapped addresses are unmapped before rules run).
  bool Contains(const boost::asio::ip::address& address) const;
  std::string ToString() const;
  bool operator==(const Prefix&) const = default;
};

// The address's bytes (4 or 16) and family.
struct AddressBytes {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  static AddressBytes Of(const boost::asio::ip::address& address);
};

class CidrIndex {
 public:
  void Add(const Prefix& prefix, std::uint32_t position);
  void Build();

  std::optional<std::uint32_t> FirstAtOrAfter(const boost::asio::ip::address& address, std::uint32_t from) const;

  std::size_t size() const { return count_; }
  std::size_t MemoryUsage() const;

 private:
  struct Node {
    std::int32_t child[2] = {-1, -1};
    std::uint32_t begin = 0, end = 0;  // into positions_
  };
  struct Tree {
    std::vector<Node> nodes;
    std::vector<std::pair<std::int32_t, std::uint32_t>> pending;  // node, position
  };

  void insert(Tree& tree, const Prefix& prefix, std::uint32_t position);
  void build(Tree& tree);
  std::optional<std::uint32_t> query(const Tree& tree, const std::uint8_t* bytes, int maxBits,
                                     std::uint32_t from) const;

  Tree v4_, v6_;
  std::vector<std::uint32_t> positions_;
  std::size_t count_ = 0;
};

}  // namespace velmora::engine::trie
