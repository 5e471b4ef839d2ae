// The daemon's command line: one or two leading dashes, the value after "=" or as the
// next argument, and a few switches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string token;
  std::string home;
  std::string uiDir;
  std::int64_t parentPid = 0;
  std::string appExe;
  bool version = false;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  Options options;
  std::string problem;  // for Kind::Error, one line without the usage text
};

// `args` excludes the program name. Parsing stops at the first argument that is not an
// option, and after "--".
ParseOutcome parseOptions(std::span<const std::string> args);

std::string usageText(std::string_view program);

}  // namespace velmora::core
