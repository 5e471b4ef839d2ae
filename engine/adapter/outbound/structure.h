// The lenient decoder that turns a configuration entry (a YAML map) into an option
// record, field by field. Keys are matched after every '_' became '-', so "interface_name"
// reads as "interface-name". Values convert weakly: the text "443" fills an integer, a
// number or a bool fills a text, a single value fills a list. Absent and null keys leave
// the field at its default; keys no field asks for are ignored.
//
// Errors read "cannot parse '<key>' as <kind>: <reason>" when a text does not parse, and
// "'<key>' expected type '<type>', got unconvertible type '<type>'" when the value is of
// a kind that does not convert (a list for a number, say).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace velmora::engine::outbound {

class StructDecoder {
 public:
  // `map` must be a YAML map (mapOk() tells); its keys are read as texts.
  explicit StructDecoder(const YAML::Node& map);

  bool mapOk() const { return isMap_; }
  // The value under `key` (matched as described above), or nullopt.
  std::optional<YAML::Node> find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key).has_value(); }

  Result<> field(std::string_view key, std::string& out) const;
  Result<> field(std::string_view key, bool& out) const;
  Result<> field(std::string_view key, int& out) const;
  Result<> field(std::string_view key, std::int64_t& out) const;
  Result<> field(std::string_view key, std::uint16_t& out) const;
  Result<> field(std::string_view key, std::uint32_t& out) const;
  Result<> field(std::string_view key, std::uint64_t& out) const;
  Result<> field(std::string_view key, double& out) const;
  Result<> field(std::string_view key, std::vector<std::string>& out) const;
  // A nested map, handed over as it is (decode it with its own StructDecoder).
  Result<> field(std::string_view key, YAML::Node& out) const;

 private:
  template <class T>
  Result<> integer(std::string_view key, T& out, std::string_view typeName) const;

  bool isMap_ = false;
  std::vector<std::pair<std::string, YAML::Node>> entries_;  // normalised key, value
};

// The kind a YAML value resolves to under the core schema: what a plain scalar such as
// 443, 4.5, true or ~ means, and "string" for quoted texts.
enum class ValueKind { Null, Bool, Int, Float, String, Sequence, Map };
ValueKind kindOf(const YAML::Node& node);
std::string_view kindName(ValueKind kind);

// Integer text with an optional sign and a base prefix (0x, 0o, 0b); '_' separators are
// allowed between digits. nullopt with the reason ("invalid syntax", "value out of range").
Result<std::int64_t> parseInteger(std::string_view text);
Result<std::uint64_t> parseUnsigned(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> parseBool(std::string_view text);

}  // namespace velmora::engine::outbound
