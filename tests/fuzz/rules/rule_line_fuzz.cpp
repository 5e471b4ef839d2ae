// Rule lines, one per line of the input: split, built, and matched against a few
// connections through the wrappers and the indexed list, which must agree with the plain walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/rule_list.h"
#include "engine/rules/wrapper/wrapper.h"

using namespace velmora::engine;

namespace {

Metadata connection(int variant) {
  Metadata m;
  switch (variant) {
    case 0:
      m.Host = "www.example.com";
      m.DstPort = 443;
      break;
    case 1:
      m.DstIP = asio::ip::make_address("10.1.2.3");
      m.DstPort = 53;
      m.NetWork = NetWork::UDP;
      break;
    default:
      m.Host = "a.b";
      m.DstIP = asio::ip::make_address("2001:db8::1");
      m.SrcIP = asio::ip::make_address("192.168.1.2");
      m.Type = Type::Socks5;
      break;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::setLevel(velmora::log::Level::Silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto subRules = std::make_shared<rules::SubRuleMap>();
  std::vector<RulePtr> list;
  // Up to 16 lines, each built on its own; the ones that build form a list.
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    auto parts = rules::ParseRulePayload(line, true);
    (void)rules::ParseRulePayload(line, false);
    auto rule =
        rules::ParseRule(parts.type, parts.payload, parts.target.empty() ? "T" : parts.target, parts.params, subRules);
    if (!rule) continue;
    (*subRules)[(*rule)->Adapter()].push_back(*rule);  // sub-rule lists that may name themselves
    (void)(*rule)->Payload();
    (void)(*rule)->ProviderNames();
    list.push_back(std::make_shared<rules::RuleWrapper>(*rule));
  }
  if (list.empty()) return 0;

  rules::RuleList indexed(list, 1);
  for (int variant = 0; variant < 3; ++variant) {
    auto a = connection(variant), b = connection(variant);
    RuleMatchHelper helper;
    helper.Resolve = [] {};
    helper.FindProcess = [] {};
    helper.CheckPass = [](const std::string& target) { return target == "PASS"; };
    for (std::size_t from = 0; from <= list.size(); ++from) {
      auto linear = rules::LinearMatchFrom(list, from, a, helper);
      auto fast = indexed.MatchFrom(from, b, helper);
      if (linear.status != fast.status || linear.index != fast.index || linear.target != fast.target) std::abort();
    }
  }
  return 0;
}
