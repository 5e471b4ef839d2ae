// A YAML document from outside (the configuration, a proxy provider's list) read into a
// compact tree in one pass of libyaml's event parser. The loader decodes the record
// straight from this tree; only the entries that other components read as YAML nodes
// (proxies, groups, providers, ...) are turned into yaml-cpp nodes, with the tags and null
// handling yaml-cpp gives them when it reads text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace velmora::engine::config::yaml {

enum class Kind : std::uint8_t { Null, Scalar, Sequence, Map };

struct Node {
  Kind kind = Kind::Null;
  bool plain = true;       // a scalar written without quotes or block style
  bool aliased = false;    // some alias refers to this node
  std::uint32_t line = 0;  // 0-based line of the node's start
  std::string tag;         // explicit tag, resolved ("tag:yaml.org,2002:str"); empty when none
  std::string scalar;
  // Sequence items; for a mapping keys and values alternate (key 0, value 0, key 1, ...).
  std::vector<const Node*> children;
  // Nodes below and including this one with every alias expanded; bounds what a decoder
  // walking the tree can be made to do.
  std::uint64_t expanded = 1;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMap() const { return kind == Kind::Map; }
  std::size_t size() const { return kind == Kind::Map ? children.size() / 2 : children.size(); }
  // The value of the first key written as exactly `key`; null when absent or not a map.
  const Node* find(std::string_view key) const;
};

// Deeper nesting is refused; nothing a configuration holds comes near it.
inline constexpr int kMaxDepth = 512;
// Aliases may repeat nodes, but what a walk of the whole document meets is bounded by the
// size of its text: this many nodes per byte, plus a fixed allowance for short documents.
// A document without aliases stays far below it (every node takes at least a byte).
inline constexpr std::uint64_t kExpandedNodesPerByte = 16;
inline constexpr std::uint64_t kExpandedNodesAllowance = 65'536;
inline constexpr std::uint64_t maxExpandedNodes(std::size_t textBytes) {
  return kExpandedNodesAllowance + kExpandedNodesPerByte * textBytes;
}

class Document {
 public:
  // Reads the first document of the stream. Errors read "yaml: line N: <problem>";
  // `syntaxError`, when given, tells whether libyaml itself refused the text (rather than
  // the limits above or an unknown alias).
  static Result<Document> Parse(std::string_view text, bool* syntaxError = nullptr);
  // The same tree read by yaml-cpp's parser, for the few texts libyaml refuses and yaml-cpp
  // reads (such as ::1 inside a flow collection). An alias shares its anchor's node here
  // too, under the same limits, so the tree never grows with what the aliases repeat.
  // `syntaxError` tells whether yaml-cpp refused the text.
  static Result<Document> ParseYamlCpp(std::string_view text, bool* syntaxError = nullptr);
  // libyaml's reading, or yaml-cpp's for a text libyaml refuses for its syntax alone
  // (libyaml reads YAML 1.1 and refuses a few texts yaml-cpp has always read: ::1 inside a
  // flow collection, "{a:, b: 1}"). Refused by both for its syntax, libyaml's report
  // stands; refused by the limits, that is the error. Every document read from outside
  // goes through here.
  static Result<Document> Read(std::string_view text);

  // Null for an empty stream.
  const Node* root() const { return root_; }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

 private:
  friend class TreeBuilder;
  Document() = default;
  std::unique_ptr<std::deque<Node>> nodes_ = std::make_unique<std::deque<Node>>();
  const Node* root_ = nullptr;
};

// yaml-cpp nodes of a subtree, as yaml-cpp would have read them from the same text:
// plain scalars tagged "?", quoted and block scalars "!", explicit tags kept; an alias
// gives the very node its anchor gave.
class YamlCppBuilder {
 public:
  YAML::Node Build(const Node* node);

 private:
  std::unordered_map<const Node*, YAML::Node> shared_;
};

// The items of one sequence of a document, handed out as yaml-cpp nodes one at a time. A
// long list (a subscription's `proxies`) stays in the compact tree, about a tenth of
// yaml-cpp's size, and each item exists in yaml-cpp's form only while it is read: a new
// node on every read, with the aliases inside the item shared as yaml-cpp shares them.
// The list keeps its document alive; copies share it.
class NodeList {
 public:
  NodeList() = default;
  NodeList(std::shared_ptr<const Document> document, const Node* sequence);

  std::size_t size() const { return sequence_ ? sequence_->children.size() : 0; }
  bool empty() const { return size() == 0; }
  const Node& item(std::size_t i) const { return *sequence_->children[i]; }
  YAML::Node operator[](std::size_t i) const { return YamlCppBuilder().Build(&item(i)); }

  class iterator {
   public:
    using value_type = YAML::Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const NodeList* list, std::size_t i) : list_(list), i_(i) {}
    YAML::Node operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const NodeList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<const Document> document_;
  const Node* sequence_ = nullptr;
};

}  // namespace velmora::engine::config::yaml
