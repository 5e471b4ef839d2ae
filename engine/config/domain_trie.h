// Domain patterns as the document writes them, looked up by host name:
//   "example.com"    the name itself
//   "*.example.com"  one label in place of the '*' (a '*' may stand for any whole label)
//   "+.example.com"  the name and every name below it
//   ".example.com"   every name below it, not the name itself
// At each label an exact label beats '*', which beats the "below it" form.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace velmora::engine::config {

inline constexpr std::size_t kMaxDomainLength = 253;

// The pattern lower-cased, or an error for one no host could match.
inline Result<std::string> normaliseDomainPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kMaxDomainLength) return failf("invalid domain: {}", pattern);
  std::string out(pattern);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view body = out;
  if (body.starts_with("+."))
    body.remove_prefix(2);
  else if (body.starts_with("."))
    body.remove_prefix(1);
  if (body.empty()) return failf("invalid domain: {}", pattern);
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('.', start);
    if (end == std::string_view::npos) end = body.size();
    auto label = body.substr(start, end - start);
    if (label.empty() || label.size() > 63) return failf("invalid domain: {}", pattern);
    for (unsigned char c : label)
      if (c <= ' ' || c == '/' || c == '\\' || c == ':' || c == '@' || c == ',' || c == 0x7F)
        return failf("invalid domain: {}", pattern);
    start = end + 1;
  }
  return out;
}

template <class T>
class DomainTrie {
 public:
  Result<> Insert(std::string_view pattern, T value) {
    auto normal = normaliseDomainPattern(pattern);
    if (!normal) return std::unexpected(normal.error());
    std::string_view p = *normal;
    if (p.starts_with("+.")) {
      p.remove_prefix(2);
      insert(p, false, value);
      insert(p, true, std::move(value));
    } else if (p.starts_with(".")) {
      p.remove_prefix(1);
      insert(p, true, std::move(value));
    } else {
      insert(p, false, std::move(value));
    }
    ++size_;
    return {};
  }

  // The value of the best pattern for `host` (case and a trailing dot ignored).
  const T* Search(std::string_view host) const {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > kMaxDomainLength) return nullptr;
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string_view> labels;
    std::string_view rest = lowered;
    while (true) {
      auto dot = rest.rfind('.');
      if (dot == std::string_view::npos) {
        labels.push_back(rest);
        break;
      }
      labels.push_back(rest.substr(dot + 1));
      rest = rest.substr(0, dot);
    }
    for (auto l : labels)
      if (l.empty()) return nullptr;
    return search(root_, labels, 0);
  }

  std::size_t size() const { return size_; }

  // Compacts the tables once every pattern is in.
  void Optimize() { optimize(root_); }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::unique_ptr<Node> wildcard;  // '*'
    std::optional<T> value;
    std::optional<T> below;  // every name under this node
  };

  void insert(std::string_view domain, bool below, T value) {
    Node* node = &root_;
    while (true) {
      auto dot = domain.rfind('.');
      std::string_view label = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
      std::unique_ptr<Node>* slot;
      if (label == "*") {
        slot = &node->wildcard;
      } else {
        slot = &node->children[std::string(label)];
      }
      if (!*slot) *slot = std::make_unique<Node>();
      node = slot->get();
      if (dot == std::string_view::npos) break;
      domain = domain.substr(0, dot);
    }
    // The first pattern for a name wins, as the document reads top to bottom.
    auto& target = below ? node->below : node->value;
    if (!target) target = std::move(value);
  }

  static const T* search(const Node& node, const std::vector<std::string_view>& labels, std::size_t i) {
    if (i == labels.size()) return node.value ? &*node.value : nullptr;
    if (!node.children.empty()) {
      if (auto it = node.children.find(std::string(labels[i])); it != node.children.end())
        if (const T* found = search(*it->second, labels, i + 1)) return found;
    }
    if (node.wildcard)
      if (const T* found = search(*node.wildcard, labels, i + 1)) return found;
    if (node.below) return &*node.below;
    return nullptr;
  }

  static void optimize(Node& node) {
    node.children.rehash(0);
    for (auto& [label, child] : node.children) optimize(*child);
    if (node.wildcard) optimize(*node.wildcard);
  }

  Node root_;
  std::size_t size_ = 0;
};

}  // namespace velmora::engine::config
