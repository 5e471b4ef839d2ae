/*
 * Finds the lowest list position, at or after a given one, whose keyword occurs in a text. Build()
 * grows a trie with maps, flattens it into nodes_, edges_ and positions_, and links each node to
 * the longest shorter suffix that is also in the trie. A query follows those links instead of
 * going back in the text. Keywords stay in pending_, so a later Build() covers old and new ones
 * together.
 */
#include "engine/component/trie/keyword_index.h"

#include <algorithm>
#include <map>
#include <string>

namespace velmora::engine::trie {

namespace {
constexpr std::uint32_t kNone = 0xFFFFFFFF;
}

void KeywordIndex::Add(std::string_view keyword, std::uint32_t position) {
  // An empty keyword would end at the root, whose index 0 also means "no output".
  if (keyword.empty()) return;
  pending_.emplace_back(std::string(keyword), position);
}

void KeywordIndex::Build() {
  // Keep what an earlier Build() indexed: rebuild from every keyword seen.
  count_ = pending_.size();
  std::sort(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  // The trie first, with ordered children; then flattened into edge ranges.
  struct BuildNode {
    // The map keeps characters in the order of char's own <, the order child() needs for its
    // binary search.
    std::map<char, std::uint32_t> children;
    std::vector<std::uint32_t> positions;
  };
  std::vector<BuildNode> trie(1);
  for (const auto& [keyword, position] : pending_) {
    std::uint32_t node = 0;
    for (char c : keyword) {
      auto it = trie[node].children.find(c);
      if (it == trie[node].children.end()) {
        auto next = static_cast<std::uint32_t>(trie.size());
        trie[node].children.emplace(c, next);
        trie.emplace_back();
        node = next;
      } else {
        node = it->second;
      }
    }
    trie[node].positions.push_back(position);  // ascending: pending_ is sorted by position
  }

  nodes_.assign(trie.size(), Node{});
  edges_.clear();
  positions_.clear();
  for (std::uint32_t n = 0; n < trie.size(); ++n) {
    nodes_[n].edgeBegin = static_cast<std::uint32_t>(edges_.size());
    for (const auto& [c, target] : trie[n].children) edges_.push_back({c, target});
    nodes_[n].edgeEnd = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].positionBegin = static_cast<std::uint32_t>(positions_.size());
    positions_.insert(positions_.end(), trie[n].positions.begin(), trie[n].positions.end());
    nodes_[n].positionEnd = static_cast<std::uint32_t>(positions_.size());
  }

  // Failure and output links, breadth first.
  std::vector<std::uint32_t> queue;
  // Nodes at depth one fall back to the root. The walk is breadth first because a failure link
  // leads to a shallower node, whose fail and output must be final before they are read.
  for (auto e = nodes_[0].edgeBegin; e < nodes_[0].edgeEnd; ++e) {
    auto target = edges_[e].target;
    nodes_[target].fail = 0;
    queue.push_back(target);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    auto node = queue[head];
    Node& n = nodes_[node];
    auto failNode = n.fail;
    n.output = n.positionBegin != n.positionEnd ? node : nodes_[failNode].output;
    for (auto e = n.edgeBegin; e < n.edgeEnd; ++e) {
      auto target = edges_[e].target;
      char c = edges_[e].label;
      auto f = failNode;
      std::uint32_t next = kNone;
      // With the keywords "she" and "he", node "sh" fails to "h"; the search for 'e' from there
      // finds "he", which becomes the failure link of "she".
      while (true) {
        next = child(f, c);
        if (next != kNone || f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[target].fail = next != kNone && next != target ? next : 0;
      queue.push_back(target);
    }
  }
  nodes_.shrink_to_fit();
  edges_.shrink_to_fit();
  positions_.shrink_to_fit();
}

std::uint32_t KeywordIndex::child(std::uint32_t node, char c) const {
  const Node& n = nodes_[node];
  auto first = edges_.begin() + n.edgeBegin, last = edges_.begin() + n.edgeEnd;
  auto it = std::lower_bound(first, last, c, [](const Edge& e, char v) { return e.label < v; });
  return it != last && it->label == c ? it->target : kNone;
}

std::optional<std::uint32_t> KeywordIndex::FirstAtOrAfter(std::string_view text, std::uint32_t from) const {
  if (count_ == 0) return std::nullopt;
  std::optional<std::uint32_t> best;
  std::uint32_t state = 0;
  for (char c : text) {
    // Falls back to ever shorter suffixes until one continues with c. At the root without an edge,
    // c is simply passed over.
    while (true) {
      auto next = child(state, c);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = nodes_[state].fail;
    }
    // Visits the keywords that end at this character, longest first: at the end of "she" it checks
    // "she" and then "he". The step goes through the failure node because the output of a node
    // that ends a keyword is the node itself.
    for (auto out = nodes_[state].output; out != 0; out = nodes_[nodes_[out].fail].output) {
      const Node& n = nodes_[out];
      auto first = positions_.begin() + n.positionBegin, last = positions_.begin() + n.positionEnd;
      auto it = std::lower_bound(first, last, from);
      if (it != last && (!best || *it < *best)) {
        best = *it;
        if (*best == from) return best;
      }
    }
  }
  return best;
}

std::size_t KeywordIndex::MemoryUsage() const {
  return nodes_.capacity() * sizeof(Node) + edges_.capacity() * sizeof(Edge) +
         positions_.capacity() * sizeof(std::uint32_t) + pending_.capacity() * sizeof(pending_[0]);
}

}  // namespace velmora::engine::trie
