// An index from domain names to the positions of the list entries that name them, either
// as the exact host or as a suffix (the domain itself and every name below it).
//
// The rule list asks "which is the first entry at or after position p that matches this
// host?", so every key keeps its positions sorted and a query is one probe per label of the
// host plus a binary search. Keys are hashed from their last character backwards, so one
// pass over the host yields the hash of every tail that starts after a '.'; the table is
// open-addressed and compact because subscriptions bring tens of thousands of names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // Bytes held beyond the object itself.
  std::size_t MemoryUsage() const;

 private:
  struct Entry {
    std::uint32_t keyOffset = 0, keyLength = 0;
    std::uint32_t exactBegin = 0, exactEnd = 0, suffixBegin = 0, suffixEnd = 0;
  };
  struct Slot {
    std::uint32_t tag = 0;    // upper hash bits; 0 marks an empty slot
    std::uint32_t entry = 0;  // into entries_
  };
  struct Pending {
    std::string domain;
    Kind kind;
    std::uint32_t position;
  };

  const Entry* find(std::uint64_t hash, std::string_view key) const;
  std::optional<std::uint32_t> firstIn(std::uint32_t begin, std::uint32_t end, std::uint32_t from) const;

  std::vector<Pending> pending_;
  std::string arena_;  // every key once
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // power-of-two size
  std::vector<std::uint32_t> positions_;
};

}  // namespace velmora::engine::trie
