// An index from keywords to the positions of the list entries that hold them: which is the
// first entry at or after position p whose keyword occurs somewhere in a text? One pass over
// the text with a keyword automaton (goto, failure and output links) answers it for all
// keywords at once, where testing them one by one costs a search per keyword.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::engine::trie {

class KeywordIndex {
 public:
  // Keywords must not be empty. Build() must run before the first query.
  void Add(std::string_view keyword, std::uint32_t position);
  void Build();

  std::optional<std::uint32_t> FirstAtOrAfter(std::string_view text, std::uint32_t from) const;

  bool empty() const { return count_ == 0; }
  std::size_t MemoryUsage() const;

 private:
  struct Node {
    std::uint32_t fail = 0;
    std::uint32_t output = 0;  // nearest node on the failure chain (or this) that ends keywords; 0 = none
    std::uint32_t edgeBegin = 0, edgeEnd = 0;
    std::uint32_t positionBegin = 0, positionEnd = 0;
  };
  struct Edge {
    char label;
    std::uint32_t target;
  };

  std::uint32_t child(std::uint32_t node, char c) const;

  std::vector<std::pair<std::string, std::uint32_t>> pending_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> positions_;
  std::size_t count_ = 0;
};

}  // namespace velmora::engine::trie
