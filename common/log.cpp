/*
 * Builds one line of text for an event and hands it to the installed sink, or to standard output
 * when there is none. The level check sits in the header's inline wrappers, which test enabled()
 * before they call write(); a direct call to write() goes out whatever the level. The level and
 * the sink are atomics, so either can be replaced while other threads are logging, and the mutex
 * covers the standard output path alone.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace velmora::log {
namespace {

std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::atomic<std::shared_ptr<Sink>> gSink;
std::mutex gStdoutMu;

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // The byte is unsigned so that UTF-8 bytes from 0x80 up compare above the space and stay bare;
    // as a signed char they would be negative and force quotes.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control bytes become two hex digits, so 0x1b is written as \x1b and an event
          // cannot spread over several lines.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Silent: return "silent";
  }
  return "unknown";
}

std::optional<Level> parseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warning" || text == "warn") return Level::Warning;
  if (text == "error") return Level::Error;
  if (text == "silent") return Level::Silent;
  return std::nullopt;
}

void setLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level level() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void setSink(std::shared_ptr<Sink> sink) { gSink.store(std::move(sink)); }

std::string formatLine(std::chrono::system_clock::time_point at, Level level, std::string_view msg,
                       std::initializer_list<Field> fields) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder: -1 ns
  // gives secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  std::string line = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z level={} msg=", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, levelName(level));
  appendQuoted(line, msg);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    if (needsQuotes(f.value)) {
      appendQuoted(line, f.value);
    } else {
      line.append(f.value);
    }
  }
  line.push_back('\n');
  return line;
}

void write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  const std::string line = formatLine(std::chrono::system_clock::now(), level, msg, fields);
  // The loaded shared_ptr keeps the sink alive through this write even if setSink() replaces it
  // meanwhile.
  if (auto sink = gSink.load()) {
    sink->write(line);
    return;
  }
  std::lock_guard lock(gStdoutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora::log
