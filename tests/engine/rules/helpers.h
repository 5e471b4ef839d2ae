// Shared pieces of the rule tests: metadata builders and callbacks that count their calls.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "engine/constant/rule.h"
#include "engine/rules/parser.h"

namespace velmora::engine::rules::testing {

inline asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

inline Metadata hostMeta(std::string host, std::uint16_t port = 443) {
  Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

inline Metadata ipMeta(const char* dst, std::uint16_t port = 443) {
  Metadata m;
  m.DstIP = ip(dst);
  m.DstPort = port;
  return m;
}

inline RulePtr rule(std::string_view line, const std::shared_ptr<const SubRuleMap>& subRules = nullptr) {
  auto parsed = ParseRuleLine(line, subRules);
  if (!parsed) throw std::runtime_error(std::string(line) + ": " + parsed.error().message());
  return *parsed;
}

// Callbacks as the tunnel provides them: resolution happens at most once per connection,
// from a table of names; the process lookup likewise.
struct Callbacks {
  std::map<std::string, std::string> names;
  int resolves = 0;
  int processLookups = 0;
  bool resolved = false, looked = false;
  std::string process = "curl", processPath = "/usr/bin/curl";

  RuleMatchHelper helper(Metadata& m) {
    RuleMatchHelper h;
    h.Resolve = [this, &m] {
      if (resolved || m.Host.empty() || isValidIP(m.DstIP)) return;
      resolved = true;
      ++resolves;
      if (auto it = names.find(m.Host); it != names.end()) m.DstIP = ip(it->second.c_str());
    };
    h.FindProcess = [this, &m] {
      if (looked) return;
      looked = true;
      ++processLookups;
      m.Process = process;
      m.ProcessPath = processPath;
    };
    return h;
  }
};

}  // namespace velmora::engine::rules::testing
