#include "cmd/velmora-core/options.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace velmora::core {
namespace {

// Text and Integer take their value after "=" or from the next argument. Switch takes one only
// after "=", so "-version false" sets it to true and "false" ends the options.
enum class FlagKind { Text, Integer, Switch };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  // Only printed in the usage text. The defaults in force are the initializers in Options, so the
  // two must be kept in step.
  std::string_view defaultText;
  std::string_view help;
};

constexpr FlagDef kFlags[] = {
    {"listen", FlagKind::Text, "127.0.0.1:0", "local control API listen address (127.0.0.1 only)"},
    {"token", FlagKind::Text, "", "control API authentication token (auto-generated if empty)"},
    {"home", FlagKind::Text, "", "nimbra runtime home directory"},
    {"ui-dir", FlagKind::Text, "", "optional static UI directory served at /ui/"},
    {"parent-pid", FlagKind::Integer, "0", "parent GUI process ID to monitor for crash cleanup"},
    {"app-exe", FlagKind::Text, "", "path to GUI executable for Windows autostart"},
    {"version", FlagKind::Switch, "", "print version and exit"},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Integers may carry a sign and a base prefix (0x, 0o, 0b, or a leading 0 for octal).
std::optional<std::int64_t> parseInteger(std::string_view s) {
  // The sign comes off first and the digits are read as unsigned, which leaves room for the
  // magnitude of the lowest negative value.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // "0x1F" gives 31, "0b101" gives 5 and "010" gives 8. The size tests keep a lone "0" decimal and
  // send a bare "0x" to the octal branch, where "x" fails to parse.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars stops at the first character that is not a digit, so "12ab" is refused by the end
  // check. Overflow and a second sign show up in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. Its lowest value is returned
    // directly, because its magnitude does not fit the signed type.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Accepts just these spellings; others, such as "yes" or an empty value, become an error in
// parseOptions.
std::optional<bool> parseSwitch(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

ParseOutcome problem(std::string text) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::Error;
  out.problem = std::move(text);
  return out;
}

}  // namespace

ParseOutcome parseOptions(std::span<const std::string> args) {
  ParseOutcome out;
  Options& o = out.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return problem(fmt::format("bad flag syntax: {}", arg));

    std::string_view name = body;
    std::optional<std::string_view> inlineValue;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }
    const FlagDef* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Kind::Help;
        return out;
      }
      return problem(fmt::format("flag provided but not defined: -{}", name));
    }

    if (flag->kind == FlagKind::Switch) {
      bool value = true;
      if (inlineValue) {
        auto parsed = parseSwitch(*inlineValue);
        if (!parsed)
          return problem(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *inlineValue, name));
        value = *parsed;
      }
      o.version = value;
      continue;
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return problem(fmt::format("flag needs an argument: -{}", name));
    }

    if (flag->kind == FlagKind::Integer) {
      auto parsed = parseInteger(value);
      if (!parsed) return problem(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
      o.parentPid = *parsed;
    } else if (name == "listen") {
      o.listen = value;
    } else if (name == "token") {
      o.token = value;
    } else if (name == "home") {
      o.home = value;
    } else if (name == "ui-dir") {
      o.uiDir = value;
    } else if (name == "app-exe") {
      o.appExe = value;
    }
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) {
    std::string_view kind = f.kind == FlagKind::Text ? " string" : f.kind == FlagKind::Integer ? " int" : "";
    text += fmt::format("  -{}{}\n    \t{}", f.name, kind, f.help);
    if (f.kind == FlagKind::Text && !f.defaultText.empty()) text += fmt::format(" (default \"{}\")", f.defaultText);
    text += '\n';
  }
  return text;
}

}  // namespace velmora::core
