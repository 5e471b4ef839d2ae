#include "engine/component/trie/domain_index.h"

#include <algorithm>

namespace velmora::engine::trie {

void DomainIndex::Add(std::string_view domain, Kind kind, std::uint32_t position) {
  pending_.push_back({std::string(domain), kind, position});
}

void DomainIndex::Build() {
  // Fold what is already built back in, so Build() may be called again after more Add()s.
  for (const auto& [key, span] : map_) {
    for (auto i = span.exactBegin; i < span.exactEnd; ++i) pending_.push_back({std::string(key), Kind::Exact, positions_[i]});
    for (auto i = span.suffixBegin; i < span.suffixEnd; ++i) pending_.push_back({std::string(key), Kind::Suffix, positions_[i]});
  }
  map_.clear();
  positions_.clear();
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.position < b.position;
  });

  std::size_t keyBytes = 0;
  std::size_t keys = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (i == 0 || pending_[i].domain != pending_[i - 1].domain) keyBytes += pending_[i].domain.size(), ++keys;
  arena_.clear();
  arena_.reserve(keyBytes);  // no reallocation below, so the views stay valid
  positions_.reserve(pending_.size());
  map_.reserve(keys);

  std::size_t i = 0;
  while (i < pending_.size()) {
    const std::string& domain = pending_[i].domain;
    std::size_t offset = arena_.size();
    arena_.append(domain);
    Span span;
    span.exactBegin = static_cast<std::uint32_t>(positions_.size());
    while (i < pending_.size() && pending_[i].domain == domain && pending_[i].kind == Kind::Exact)
      positions_.push_back(pending_[i++].position);
    span.exactEnd = span.suffixBegin = static_cast<std::uint32_t>(positions_.size());
    while (i < pending_.size() && pending_[i].domain == domain) positions_.push_back(pending_[i++].position);
    span.suffixEnd = static_cast<std::uint32_t>(positions_.size());
    map_.emplace(std::string_view(arena_).substr(offset, domain.size()), span);
  }
  pending_.clear();
  pending_.shrink_to_fit();
}

std::optional<std::uint32_t> DomainIndex::firstIn(std::uint32_t begin, std::uint32_t end, std::uint32_t from) const {
  auto first = positions_.begin() + begin, last = positions_.begin() + end;
  auto it = std::lower_bound(first, last, from);
  if (it == last) return std::nullopt;
  return *it;
}

std::optional<std::uint32_t> DomainIndex::FirstAtOrAfter(std::string_view host, std::uint32_t from) const {
  if (map_.empty()) return std::nullopt;
  std::optional<std::uint32_t> best;
  auto consider = [&](std::optional<std::uint32_t> p) {
    if (p && (!best || *p < *best)) best = p;
  };
  if (auto it = map_.find(host); it != map_.end()) {
    consider(firstIn(it->second.exactBegin, it->second.exactEnd, from));
    consider(firstIn(it->second.suffixBegin, it->second.suffixEnd, from));
  }
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    auto tail = host.substr(dot + 1);
    if (auto it = map_.find(tail); it != map_.end()) consider(firstIn(it->second.suffixBegin, it->second.suffixEnd, from));
  }
  return best;
}

std::size_t DomainIndex::MemoryUsage() const {
  // A node of the standard library's hash map holds the value, its cached hash and a link.
  constexpr std::size_t kNode = sizeof(std::pair<const std::string_view, Span>) + 2 * sizeof(void*);
  return arena_.capacity() + positions_.capacity() * sizeof(std::uint32_t) + map_.size() * kNode +
         map_.bucket_count() * sizeof(void*);
}

}  // namespace velmora::engine::trie
