// An index from domain names to the positions of the list entries that name them, either
// as the exact host or as a suffix (the domain itself and every name below it).
//
// The rule list asks "which is the first entry at or after position p that matches this
// host?", so every key keeps its positions sorted and a query is one hash probe per label
// of the host plus a binary search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::engine::trie {

class DomainIndex {
 public:
  enum class Kind : std::uint8_t { Exact, Suffix };

  // Entries may be added in any order; Build() must run before the first query.
  void Add(std::string_view domain, Kind kind, std::uint32_t position);
  void Build();

  // The smallest position >= from whose entry matches `host`: an Exact entry equal to the
  // host, or a Suffix entry equal to the host or to a tail of it that starts after a '.'.
  std::optional<std::uint32_t> FirstAtOrAfter(std::string_view host, std::uint32_t from) const;

  std::size_t size() const { return positions_.size(); }
  // Bytes held beyond the object itself (estimate that counts the hash table's nodes).
  std::size_t MemoryUsage() const;

 private:
  struct Span {
    std::uint32_t exactBegin = 0, exactEnd = 0, suffixBegin = 0, suffixEnd = 0;
  };
  struct Pending {
    std::string domain;
    Kind kind;
    std::uint32_t position;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::optional<std::uint32_t> firstIn(std::uint32_t begin, std::uint32_t end, std::uint32_t from) const;

  std::vector<Pending> pending_;
  std::string arena_;  // every key once; the map's views point into it
  std::unordered_map<std::string_view, Span, Hash, std::equal_to<>> map_;
  std::vector<std::uint32_t> positions_;
};

}  // namespace velmora::engine::trie
