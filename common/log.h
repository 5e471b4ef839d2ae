// The process-wide logger: one key=value line per event,
//   time=<RFC 3339, nanoseconds, UTC> level=<level> msg="<text>" key=value ...
// written to standard output until a sink is installed.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::log {

enum class Level : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

std::string_view levelName(Level level);
// Accepts the five level names ("warn" too); anything else is nullopt.
std::optional<Level> parseLevel(std::string_view text);

// Receives whole lines, each ending in a line feed. Implementations synchronise
// themselves; the logger may call write() from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// One key=value pair. Values are quoted in the output when they need it.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, const velmora::Error& e) : key(k), value(e.message()) {}
};

void setLevel(Level level);
Level level();
inline bool enabled(Level l) { return l != Level::Silent && l >= level(); }

// nullptr sends output back to standard output.
void setSink(std::shared_ptr<Sink> sink);

std::string formatLine(std::chrono::system_clock::time_point at, Level level, std::string_view msg,
                       std::initializer_list<Field> fields);

void write(Level level, std::string_view msg, std::initializer_list<Field> fields = {});

inline void debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug)) write(Level::Debug, msg, fields);
}
inline void info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info)) write(Level::Info, msg, fields);
}
inline void warning(std::string_view msg, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warning)) write(Level::Warning, msg, fields);
}
inline void error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error)) write(Level::Error, msg, fields);
}

}  // namespace velmora::log
