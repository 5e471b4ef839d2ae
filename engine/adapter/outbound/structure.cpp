/*
 * Turns the scalars, lists and maps of a YAML entry into typed option fields. A StructDecoder
 * gathers the entry's key and value pairs once; each field() call then looks its key up with
 * find(), classes the value with kindOf() and converts by that kind. Absent and null keys succeed
 * without writing, and a failed conversion leaves the output as it was. parseInteger() and
 * parseUnsigned() share one digit reader, which also decides in kindOf() whether a plain scalar
 * counts as an integer.
 */
#include "engine/adapter/outbound/structure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace velmora::engine::outbound {

namespace {

std::string normalise(std::string key) {
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// Accepts "1.", ".5" and "-2e3"; "." fails for want of a digit and "1e" for want of an exponent
// digit. Bare digits pass too, so an integer too long for 64 bits still counts as a float.
// Infinity may carry a sign, NaN may not.
bool isFloatText(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') ++i;
  const auto rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i == 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) return true;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, exp = true;
    if (!exp) return false;
  }
  return i == s.size();
}

// strtod does not know the dotted spellings and would read ".inf" as 0, so they are picked out
// before it runs.
double floatValue(std::string_view s) {
  std::string text(s);
  const bool negative = !text.empty() && text[0] == '-';
  const auto rest = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? text.substr(1) : text;
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(text.c_str(), nullptr);
}

std::string syntaxError(std::string_view text) { return fmt::format("parsing \"{}\": invalid syntax", text); }
std::string rangeError(std::string_view text) { return fmt::format("parsing \"{}\": value out of range", text); }

// Digits after an optional base prefix into a magnitude; the reason on failure.
Result<std::uint64_t> magnitude(std::string_view original, std::string_view digits) {
  int base = 10;
  // A lone "0" stays decimal, and so does "012", which reads as 12: a leading zero without a
  // letter does not mean octal.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  std::string clean;
  clean.reserve(digits.size());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      // Only between digits.
      if (i == 0 || i + 1 == digits.size() || digits[i + 1] == '_') return fail(syntaxError(original));
      continue;
    }
    clean.push_back(digits[i]);
  }
  // Reached by "", "+" and "0x", where no digit is left after the sign or the prefix.
  if (clean.empty()) return fail(syntaxError(original));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, base);
  if (ec == std::errc::result_out_of_range) return fail(rangeError(original));
  // from_chars stops at the first character that is no digit of the base, so the end check is what
  // rejects "12ab". A second sign, as in "--5", fails here too, because an unsigned target takes
  // no minus.
  if (ec != std::errc{} || end != clean.data() + clean.size()) return fail(syntaxError(original));
  return value;
}

Error unconvertible(std::string_view key, std::string_view want, ValueKind got) {
  return Error(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", key, want, kindName(got)));
}

Error cannotParse(std::string_view key, std::string_view as, const Error& reason) {
  return Error(fmt::format("cannot parse '{}' as {}: {}", key, as, reason.message()));
}

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto m = magnitude(text, digits);
  if (!m) return std::unexpected(m.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
    // valid only with a minus. It is returned as the minimum directly, since it does not fit a
    // signed value that could then be negated.
    if (*m > kMax + 1) return fail(rangeError(text));
    return *m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
  }
  if (*m > kMax) return fail(rangeError(text));
  return static_cast<std::int64_t>(*m);
}

Result<std::uint64_t> parseUnsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Rejects "-0" as well as "-1", and also "+-1", whose plus has already been removed.
  if (!digits.empty() && digits[0] == '-') return fail(syntaxError(text));
  return magnitude(text, digits);
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

ValueKind kindOf(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return ValueKind::Null;
  if (node.IsSequence()) return ValueKind::Sequence;
  if (node.IsMap()) return ValueKind::Map;
  // A tag settles the kind before the text is looked at. yaml-cpp marks quoted scalars with "!",
  // so "443" in quotes is a string while plain 443 goes on to the checks below.
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return ValueKind::String;
  if (tag == "tag:yaml.org,2002:int" || tag == "!!int") return ValueKind::Int;
  if (tag == "tag:yaml.org,2002:float" || tag == "!!float") return ValueKind::Float;
  if (tag == "tag:yaml.org,2002:bool" || tag == "!!bool") return ValueKind::Bool;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return ValueKind::Bool;
  // Integer text starts with a digit or a sign, so the first character spares other texts two
  // parses. parseUnsigned() covers values above the signed maximum, such as 18446744073709551615.
  // This has to come before the float check, which accepts bare digits as well.
  if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+') &&
      (parseInteger(s) || parseUnsigned(s))) {
    return ValueKind::Int;
  }
  if (isFloatText(s)) return ValueKind::Float;
  return ValueKind::String;
}

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Sequence: return "sequence";
    case ValueKind::Map: return "map";
  }
  return "unknown";
}

// A node that is not a map leaves the decoder empty, and field() calls then succeed without
// changing anything, so callers have to ask mapOk(). Keys are kept as written, since find()
// compares the exact spelling first.
StructDecoder::StructDecoder(const YAML::Node& map) {
  if (!map.IsDefined() || !map.IsMap()) return;
  isMap_ = true;
  for (const auto& item : map) {
    if (!item.first.IsScalar()) continue;
    entries_.emplace_back(item.first.Scalar(), item.second);
  }
}

std::optional<YAML::Node> StructDecoder::find(std::string_view key) const {
  // A key written exactly as the field's name wins over one that only matches after the
  // '_' to '-' replacement.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  const std::string wanted = normalise(std::string(key));
  // Several spellings of one key can match here; the one stored first wins.
  for (const auto& [k, v] : entries_) {
    if (normalise(k) == wanted) return v;
  }
  return std::nullopt;
}

Result<> StructDecoder::field(std::string_view key, std::string& out) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  switch (kind) {
    case ValueKind::Null: return {};
    case ValueKind::Sequence:
    case ValueKind::Map: return std::unexpected(unconvertible(key, "string", kind));
    default:
      // The text as written: an unquoted 012345 stays "012345" rather than becoming a number.
      out = node->Scalar();
      return {};
  }
}

// The kind matters as much as the text: plain 2 is an integer and gives true, while a quoted "2"
// goes through parseBool() and fails.
Result<> StructDecoder::field(std::string_view key, bool& out) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  switch (kind) {
    case ValueKind::Null: return {};
    case ValueKind::Sequence:
    case ValueKind::Map: return std::unexpected(unconvertible(key, "bool", kind));
    case ValueKind::Int: {
      auto v = parseInteger(node->Scalar());
      out = v ? *v != 0 : true;  // only huge unsigned values fail here, and they are not zero
      return {};
    }
    case ValueKind::Float: out = floatValue(node->Scalar()) != 0; return {};
    case ValueKind::Bool:
    case ValueKind::String: {
      const auto& text = node->Scalar();
      // An empty quoted text means false and overwrites the default, unlike null, which keeps it.
      if (text.empty()) {
        out = false;
        return {};
      }
      auto v = parseBool(text);
      if (!v) return std::unexpected(cannotParse(key, "bool", Error(syntaxError(text))));
      out = *v;
      return {};
    }
  }
  return {};
}

// Shared body of the integer overloads. Numbers are checked against the range of T before they are
// stored: 65536 for a uint16 field named port gives "cannot parse 'port' as uint: parsing "65536":
// value out of range".
template <class T>
Result<> StructDecoder::integer(std::string_view key, T& out, std::string_view typeName) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  const std::string_view as = kSigned ? "int" : "uint";
  const auto& text = node->Scalar();
  auto store = [&](auto value) -> Result<> {
    if (!std::in_range<T>(value)) return std::unexpected(cannotParse(key, as, Error(rangeError(text))));
    out = static_cast<T>(value);
    return {};
  };
  switch (kind) {
    case ValueKind::Null: return {};
    case ValueKind::Sequence:
    case ValueKind::Map: return std::unexpected(unconvertible(key, typeName, kind));
    case ValueKind::Bool: out = static_cast<T>(text == "true" || text == "True" || text == "TRUE"); return {};
    case ValueKind::Float: {
      const double v = floatValue(text);
      // The upper bound is the power of two just above the maximum, which a double holds exactly:
      // 65536 for uint16, so 65535.9 passes and truncates to 65535. The 64-bit maximums themselves
      // round up when converted, and comparing with them using <= would let through a value whose
      // cast is undefined.
      if (!std::isfinite(v) || v < static_cast<double>(std::numeric_limits<T>::min()) ||
          v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
        return std::unexpected(cannotParse(key, as, Error(rangeError(text))));
      }
      out = static_cast<T>(v);  // truncated, as a number cast would
      return {};
    }
    case ValueKind::Int:
    case ValueKind::String: {
      if (text.empty()) {
        out = 0;
        return {};
      }
      // The signed parse comes first so that "-1" for an unsigned field is read and then refused
      // as out of range. What the second parse adds is values above the signed 64-bit maximum,
      // which only a uint64 field can hold. A quoted "4.5" fails both, although plain 4.5 is
      // truncated to 4.
      if (auto v = parseInteger(text)) return store(*v);
      auto u = parseUnsigned(text);
      if (u) return store(*u);
      return std::unexpected(cannotParse(key, as, u.error()));
    }
  }
  return {};
}

// The type name passed on appears only when the value's kind does not convert; parse errors say
// "int" or "uint".
Result<> StructDecoder::field(std::string_view key, int& out) const { return integer(key, out, "int"); }
Result<> StructDecoder::field(std::string_view key, std::int64_t& out) const { return integer(key, out, "int64"); }
Result<> StructDecoder::field(std::string_view key, std::uint16_t& out) const { return integer(key, out, "uint16"); }
Result<> StructDecoder::field(std::string_view key, std::uint32_t& out) const { return integer(key, out, "uint32"); }
Result<> StructDecoder::field(std::string_view key, std::uint64_t& out) const { return integer(key, out, "uint64"); }

Result<> StructDecoder::field(std::string_view key, double& out) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  const auto& text = node->Scalar();
  switch (kind) {
    case ValueKind::Null: return {};
    case ValueKind::Sequence:
    case ValueKind::Map: return std::unexpected(unconvertible(key, "float64", kind));
    case ValueKind::Bool: out = (text == "true" || text == "True" || text == "TRUE") ? 1 : 0; return {};
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::String:
      if (text.empty()) {
        out = 0;
        return {};
      }
      // Tried first because the float check knows no base prefixes or separators: "0x10" gives 16
      // and "1_000" gives 1000. Decimal integers beyond the signed range fail here and are read as
      // floats below.
      if (auto v = parseInteger(text)) {
        out = static_cast<double>(*v);
        return {};
      }
      if (!isFloatText(text)) return std::unexpected(cannotParse(key, "float", Error(syntaxError(text))));
      out = floatValue(text);
      return {};
  }
  return {};
}

Result<> StructDecoder::field(std::string_view key, std::vector<std::string>& out) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  if (kind == ValueKind::Null) return {};
  if (kind == ValueKind::Map) return std::unexpected(unconvertible(key, "[]string", kind));
  if (kind != ValueKind::Sequence) {
    // A single value stands for a list of one.
    out.clear();
    // An empty text gives an empty list, not a list holding one empty item.
    if (!node->Scalar().empty()) out.push_back(node->Scalar());
    return {};
  }
  // Filled aside, so that a bad element halfway through leaves the caller's list untouched.
  std::vector<std::string> items;
  std::size_t index = 0;
  for (const auto& element : *node) {
    const auto elementKind = kindOf(element);
    if (elementKind == ValueKind::Sequence || elementKind == ValueKind::Map) {
      // The index makes the message point at the element: the second one of "key" is named
      // "key[1]".
      return std::unexpected(unconvertible(fmt::format("{}[{}]", key, index), "string", elementKind));
    }
    // A null element keeps its place as an empty text.
    items.push_back(elementKind == ValueKind::Null ? std::string() : element.Scalar());
    ++index;
  }
  out = std::move(items);
  return {};
}

Result<> StructDecoder::field(std::string_view key, YAML::Node& out) const {
  auto node = find(key);
  if (!node) return {};
  const auto kind = kindOf(*node);
  if (kind == ValueKind::Null) return {};
  if (kind != ValueKind::Map) return std::unexpected(unconvertible(key, "map", kind));
  // Assigning a yaml-cpp node shares it instead of copying, so a change made through out also
  // shows in the entry.
  out = *node;
  return {};
}

}  // namespace velmora::engine::outbound
