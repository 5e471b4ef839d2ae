/*
 * Builds a tree of Node objects either from libyaml's event stream or from a yaml-cpp node, and
 * turns such a tree back into yaml-cpp nodes. Parse creates nodes in the document's node store and
 * hangs each finished one on the innermost open collection; a map keeps keys and values
 * alternately in one children list. An alias adds a second pointer to the anchored node instead of
 * a copy, so limits on nesting and on the expanded size bound what a full walk can cost.
 * YamlCppBuilder keeps that sharing in its output.
 */
#include "engine/config/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace velmora::engine::config::yaml {

namespace {

// Clamps instead of wrapping, because a wrapped sum could come out small and pass the aliasing
// limit. With b = 1 and a = UINT64_MAX the test holds and the result stays UINT64_MAX.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// yaml-cpp reads these plain, untagged scalars as null.
bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

class Parser {
 public:
  // libyaml keeps a pointer to the text rather than a copy, so the text must outlive the parser.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  // A copy would hold the same libyaml buffers, and both destructors would free them.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; false with the parser's error.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  Error error() const {
    switch (parser_.error) {
      case YAML_MEMORY_ERROR: return Error("yaml: out of memory");
      case YAML_READER_ERROR:
        return Error(fmt::format("yaml: input error: {} at byte {}", parser_.problem ? parser_.problem : "invalid input",
                                 parser_.problem_offset));
      default: break;
    }
    const std::string problem = parser_.problem ? parser_.problem : "invalid document";
    // libyaml counts lines from zero, hence the added 1; the messages in Parse do the same.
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

std::string anchorOf(const yaml_char_t* anchor) { return anchor ? reinterpret_cast<const char*>(anchor) : std::string(); }

}  // namespace

// Scans the pairs in order, so the first of several equal keys wins. A null key has kind Null and
// is passed over: neither "~" nor "" finds it. Returns nullptr for anything but a map.
const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const Node* k = children[i];
    if (k->kind == Kind::Scalar && k->scalar == key) return children[i + 1];
  }
  return nullptr;
}

// Sets syntaxError to true only when libyaml rejects the text. Excess depth, excess aliasing and
// an unknown anchor return an error with the flag left false.
Result<Document> Document::Parse(std::string_view text, bool* syntaxError) {
  if (syntaxError) *syntaxError = false;
  Document doc;
  Parser parser(text);
  std::vector<Node*> open;  // collections not yet closed, innermost last
  // Runs parallel to the open stack: one entry per open collection, empty when it has no anchor.
  // Both must be pushed and popped together.
  std::vector<std::string> openAnchors;
  std::unordered_map<std::string, Node*> anchors;

  // A finished node goes into the collection around it, or becomes the root.
  auto attach = [&](Node* node) {
    if (open.empty()) {
      doc.root_ = node;
    } else {
      open.back()->children.push_back(node);
    }
  };

  for (;;) {
    yaml_event_t event;
    if (!parser.next(event)) {
      if (syntaxError) *syntaxError = true;
      return std::unexpected(parser.error());
    }
    // Made only once next has succeeded. The event's strings die with the guard at the end of each
    // turn, so whatever a node needs must be copied out before then.
    EventGuard guard{event};
    const std::uint32_t line = static_cast<std::uint32_t>(event.start_mark.line);
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        // The tree, the anchors and the open stack keep pointers to this node, so the store must
        // not move its elements as it grows.
        Node& node = doc.nodes_->emplace_back();
        node.line = line;
        const auto& s = event.data.scalar;
        if (s.tag) node.tag = reinterpret_cast<const char*>(s.tag);
        node.plain = s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE;
        node.scalar.assign(reinterpret_cast<const char*>(s.value), s.length);
        // Plain ~ becomes Null, while a quoted "~" or !!str ~ stays a scalar with its text.
        node.kind = node.plain && node.tag.empty() && isNullText(node.scalar) ? Kind::Null : Kind::Scalar;
        if (node.kind == Kind::Null) node.scalar.clear();
        // A repeated anchor name replaces the earlier one for later aliases; aliases already
        // attached keep their node.
        if (s.anchor) anchors[anchorOf(s.anchor)] = &node;
        attach(&node);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= static_cast<std::size_t>(kMaxDepth))
          return failf("yaml: line {}: exceeded max depth of {}", line + 1, kMaxDepth);
        Node& node = doc.nodes_->emplace_back();
        node.line = line;
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        node.kind = sequence ? Kind::Sequence : Kind::Map;
        const yaml_char_t* tag = sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        if (tag) node.tag = reinterpret_cast<const char*>(tag);
        open.push_back(&node);
        // Registered when the collection closes, so that it can never contain itself.
        openAnchors.push_back(anchorOf(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node* node = open.back();
        open.pop_back();
        // Children are finished before their parent closes, so their counts are final. An aliased
        // child counts at each place it appears: one with a count of 1000 listed ten times adds
        // 10000.
        for (const Node* child : node->children) node->expanded = saturatingAdd(node->expanded, child->expanded);
        // Aliases create no nodes, so the bound grows only with what the text really spells out:
        // after 1000000 nodes it is at least 2000000.
        if (node->expanded > std::max<std::uint64_t>(kMaxExpandedNodes, 2 * doc.nodes_->size()))
          return failf("yaml: line {}: document contains excessive aliasing", line + 1);
        if (!openAnchors.back().empty()) anchors[openAnchors.back()] = node;
        openAnchors.pop_back();
        attach(node);
        break;
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = anchorOf(event.data.alias.anchor);
        auto it = anchors.find(name);
        // An alias inside the very collection it names ends here too, as in &a [*a], unless an
        // earlier node had the same anchor.
        if (it == anchors.end()) return failf("yaml: line {}: unknown anchor '{}' referenced", line + 1, name);
        it->second->aliased = true;
        attach(it->second);
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Only the first document counts; whatever follows is never read.
        return doc;
      default: break;
    }
  }
}

// Copies recursively and does not recognise shared yaml-cpp nodes: each occurrence becomes a node
// of its own and counts towards the limit. An undefined or null root gives a document whose root
// is never set.
Result<Document> Document::FromYamlCpp(const YAML::Node& root) {
  Document doc;
  if (!root.IsDefined() || root.IsNull()) return doc;
  std::uint64_t made = 0;
  std::optional<Error> error;
  std::function<Node*(const YAML::Node&, int)> copy = [&](const YAML::Node& from, int depth) -> Node* {
    if (error) return nullptr;
    // yaml-cpp gives nodes without a source position a negative line, which would become huge when
    // cast.
    const std::uint32_t line = from.Mark().line > 0 ? static_cast<std::uint32_t>(from.Mark().line) : 0;
    if (depth > kMaxDepth) {
      error = Error(fmt::format("yaml: line {}: exceeded max depth of {}", line + 1, kMaxDepth));
      return nullptr;
    }
    if (++made > kMaxExpandedNodes) {
      error = Error(fmt::format("yaml: line {}: document contains excessive aliasing", line + 1));
      return nullptr;
    }
    Node& node = doc.nodes_->emplace_back();
    node.line = line;
    const std::string& tag = from.Tag();
    switch (from.Type()) {
      case YAML::NodeType::Scalar:
        node.kind = Kind::Scalar;
        node.scalar = from.Scalar();
        // yaml-cpp marks quoted scalars with the tag "!" and plain ones with "?". Both become the
        // plain flag; only a real tag is stored.
        node.plain = tag != "!";
        if (tag != "!" && tag != "?") node.tag = tag;
        break;
      case YAML::NodeType::Sequence:
        node.kind = Kind::Sequence;
        if (tag != "?" && tag != "!") node.tag = tag;
        for (const auto& item : from) {
          Node* child = copy(item, depth + 1);
          if (!child) return nullptr;
          node.children.push_back(child);
        }
        break;
      case YAML::NodeType::Map:
        node.kind = Kind::Map;
        if (tag != "?" && tag != "!") node.tag = tag;
        for (const auto& item : from) {
          Node* key = copy(item.first, depth + 1);
          Node* value = key ? copy(item.second, depth + 1) : nullptr;
          if (!value) return nullptr;
          node.children.push_back(key);
          node.children.push_back(value);
        }
        break;
      default: break;  // null
    }
    return &node;
  };
  doc.root_ = copy(root, 0);
  // Each nullptr that copy returns goes back to a recorded error, so testing the error is enough.
  if (error) return std::unexpected(*error);
  return doc;
}

// A yaml-cpp node is a handle, so returning the remembered one for an aliased node makes all its
// places share the same content. It is remembered only after its children are built, which relies
// on the tree having no cycles.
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
      // force_insert appends without looking for an equal key, so duplicate keys and their order
      // survive.
      for (std::size_t i = 0; i + 1 < node->children.size(); i += 2)
        out.force_insert(Build(node->children[i]), Build(node->children[i + 1]));
      break;
  }
  if (node->aliased) shared_.emplace(node, out);
  return out;
}

}  // namespace velmora::engine::config::yaml
