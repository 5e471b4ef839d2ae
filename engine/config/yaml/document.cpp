#include "engine/config/yaml/document.h"

#include <yaml.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace velmora::engine::config::yaml {

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// yaml-cpp reads these plain, untagged scalars as null.
bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; false with the parser's error.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  Error error() const {
    switch (parser_.error) {
      case YAML_MEMORY_ERROR: return Error("yaml: out of memory");
      case YAML_READER_ERROR:
        return Error(fmt::format("yaml: input error: {} at byte {}",
                                 parser_.problem ? parser_.problem : "invalid input", parser_.problem_offset));
      default: break;
    }
    const std::string problem = parser_.problem ? parser_.problem : "invalid document";
    return Error(fmt::format("yaml: line {}: {}", parser_.problem_mark.line + 1, problem));
  }

 private:
  yaml_parser_t parser_;
};

// Frees an event however the loop below is left.
struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

std::string anchorOf(const yaml_char_t* anchor) {
  return anchor ? reinterpret_cast<const char*>(anchor) : std::string();
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node* k = children[i];
    if (k->kind == Kind::Scalar && k->scalar == key) return children[i + 1];
  }
  return nullptr;
}

// Builds the tree from either reader's events. An alias attaches the very node of its
// anchor; a collection's anchor counts only once the collection is closed, so that it can
// never contain itself.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t textBytes) : limit_(maxExpandedNodes(textBytes)) {}

  Result<> scalar(std::uint32_t line, std::string tag, bool plain, std::string value, const std::string& anchor) {
    Node& node = doc_.nodes_->emplace_back();
    node.line = line;
    node.tag = std::move(tag);
    node.plain = plain;
    node.scalar = std::move(value);
    node.kind = node.plain && node.tag.empty() && isNullText(node.scalar) ? Kind::Null : Kind::Scalar;
    if (node.kind == Kind::Null) node.scalar.clear();
    if (!anchor.empty()) anchors_[anchor] = &node;
    return attach(&node);
  }

  Result<> start(std::uint32_t line, Kind kind, std::string tag, std::string anchor) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
      return failf("yaml: line {}: exceeded max depth of {}", line + 1, kMaxDepth);
    Node& node = doc_.nodes_->emplace_back();
    node.line = line;
    node.kind = kind;
    node.tag = std::move(tag);
    open_.push_back(&node);
    openAnchors_.push_back(std::move(anchor));
    return {};
  }

  Result<> end(std::uint32_t line) {
    if (open_.empty()) return failf("yaml: line {}: unbalanced collection end", line + 1);
    Node* node = open_.back();
    open_.pop_back();
    for (const Node* child : node->children) node->expanded = saturatingAdd(node->expanded, child->expanded);
    if (node->expanded > limit_) return failf("yaml: line {}: document contains excessive aliasing", line + 1);
    if (!openAnchors_.back().empty()) anchors_[openAnchors_.back()] = node;
    openAnchors_.pop_back();
    return attach(node);
  }

  Result<> alias(std::uint32_t line, const std::string& name) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return failf("yaml: line {}: unknown anchor '{}' referenced", line + 1, name);
    it->second->aliased = true;
    return attach(it->second);
  }

  Document finish() && { return std::move(doc_); }

 private:
  // A finished node goes into the collection around it, or becomes the root.
  Result<> attach(Node* node) {
    if (open_.empty()) {
      doc_.root_ = node;
    } else {
      open_.back()->children.push_back(node);
    }
    return {};
  }

  Document doc_;
  const std::uint64_t limit_;
  std::vector<Node*> open_;  // collections not yet closed, innermost last
  std::vector<std::string> openAnchors_;
  std::unordered_map<std::string, Node*> anchors_;
};

Result<Document> Document::Parse(std::string_view text, bool* syntaxError) {
  if (syntaxError) *syntaxError = false;
  TreeBuilder tree(text.size());
  Parser parser(text);
  for (;;) {
    yaml_event_t event;
    if (!parser.next(event)) {
      if (syntaxError) *syntaxError = true;
      return std::unexpected(parser.error());
    }
    EventGuard guard{event};
    const std::uint32_t line = static_cast<std::uint32_t>(event.start_mark.line);
    Result<> step;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        step = tree.scalar(line, s.tag ? reinterpret_cast<const char*>(s.tag) : std::string(),
                           s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE,
                           std::string(reinterpret_cast<const char*>(s.value), s.length), anchorOf(s.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& s = event.data.sequence_start;
        step = tree.start(line, Kind::Sequence, s.tag ? reinterpret_cast<const char*>(s.tag) : std::string(),
                          anchorOf(s.anchor));
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& m = event.data.mapping_start;
        step = tree.start(line, Kind::Map, m.tag ? reinterpret_cast<const char*>(m.tag) : std::string(),
                          anchorOf(m.anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: step = tree.end(line); break;
      case YAML_ALIAS_EVENT: step = tree.alias(line, anchorOf(event.data.alias.anchor)); break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Only the first document counts; whatever follows is never read.
        return std::move(tree).finish();
      default: break;
    }
    if (!step) return std::unexpected(step.error());
  }
}

namespace {

// yaml-cpp's parser events onto the tree, with tags and nulls as its own node builder
// reads them: "?" marks a plain scalar, "!" a quoted or block one. A refusal of the tree
// leaves the parser by an exception, the only way its callbacks can stop it.
class YamlCppEvents final : public YAML::EventHandler {
 public:
  struct Refused {
    Error error;
  };

  explicit YamlCppEvents(TreeBuilder& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingName_ = name; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    check(tree_.scalar(lineOf(mark), std::string(), true, std::string(), nameFor(anchor)));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = names_.find(anchor);
    check(tree_.alias(lineOf(mark), it != names_.end() ? it->second : std::string()));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check(
        tree_.scalar(lineOf(mark), tag == "!" || tag == "?" ? std::string() : tag, tag != "!", value, nameFor(anchor)));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check(tree_.start(lineOf(mark), Kind::Sequence, collectionTag(tag), nameFor(anchor)));
  }
  void OnSequenceEnd() override { check(tree_.end(lastLine_)); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check(tree_.start(lineOf(mark), Kind::Map, collectionTag(tag), nameFor(anchor)));
  }
  void OnMapEnd() override { check(tree_.end(lastLine_)); }

 private:
  static std::string collectionTag(const std::string& tag) { return tag == "?" || tag == "!" ? std::string() : tag; }
  std::uint32_t lineOf(const YAML::Mark& mark) {
    lastLine_ = mark.line > 0 ? static_cast<std::uint32_t>(mark.line) : 0;
    return lastLine_;
  }
  // yaml-cpp numbers anchors and names them just before the node that carries one.
  std::string nameFor(YAML::anchor_t anchor) {
    if (anchor == YAML::NullAnchor) return {};
    std::string name = pendingName_.empty() ? fmt::format("#{}", anchor) : std::move(pendingName_);
    pendingName_.clear();
    names_[anchor] = name;
    return name;
  }
  static void check(Result<> step) {
    if (!step) throw Refused{step.error()};
  }

  TreeBuilder& tree_;
  std::string pendingName_;
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::uint32_t lastLine_ = 0;
};

}  // namespace

Result<Document> Document::ParseYamlCpp(std::string_view text, bool* syntaxError) {
  if (syntaxError) *syntaxError = false;
  TreeBuilder tree(text.size());
  YamlCppEvents events(tree);
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);
  } catch (const YamlCppEvents::Refused& refused) {
    return std::unexpected(refused.error);
  } catch (const YAML::Exception& e) {
    if (syntaxError) *syntaxError = true;
    return std::unexpected(Error(fmt::format("yaml: {}", e.what())));
  }
  return std::move(tree).finish();
}

Result<Document> Document::Read(std::string_view text) {
  bool syntaxError = false;
  auto doc = Parse(text, &syntaxError);
  if (!doc && syntaxError) {
    bool fallbackSyntaxError = false;
    auto fallback = ParseYamlCpp(text, &fallbackSyntaxError);
    if (fallback || !fallbackSyntaxError) doc = std::move(fallback);
  }
  return doc;
}

YAML::Node YamlCppBuilder::Build(const Node* node) {
  if (node->aliased) {
    if (auto it = shared_.find(node); it != shared_.end()) return it->second;
  }
  YAML::Node out;
  switch (node->kind) {
    case Kind::Null: out = YAML::Node(YAML::NodeType::Null); break;
    case Kind::Scalar:
      out = YAML::Node(node->scalar);
      out.SetTag(!node->tag.empty() ? node->tag : node->plain ? "?" : "!");
      break;
    case Kind::Sequence:
      out = YAML::Node(YAML::NodeType::Sequence);
      out.SetTag(node->tag.empty() ? "?" : node->tag);
      for (const Node* child : node->children) out.push_back(Build(child));
      break;
    case Kind::Map:
      out = YAML::Node(YAML::NodeType::Map);
      out.SetTag(node->tag.empty() ? "?" : node->tag);
      for (std::size_t i = 0; i + 1 < node->children.size(); i += 2)
        out.force_insert(Build(node->children[i]), Build(node->children[i + 1]));
      break;
  }
  if (node->aliased) shared_.emplace(node, out);
  return out;
}

NodeList::NodeList(std::shared_ptr<const Document> document, const Node* sequence)
    : document_(std::move(document)), sequence_(sequence) {}

}  // namespace velmora::engine::config::yaml
