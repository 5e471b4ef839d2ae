// What every rule kind shares: its type, the payload as written and the target.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/constant/rule.h"

namespace velmora::engine::rules {

class RuleBase : public Rule {
 public:
  RuleBase(engine::RuleType type, std::string payload, std::string adapter)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)) {}

  engine::RuleType RuleType() const override { return type_; }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }

 protected:
  std::pair<bool, std::string> hit() const { return {true, adapter_}; }
  static std::pair<bool, std::string> miss() { return {false, {}}; }

 private:
  engine::RuleType type_;
  std::string payload_;
  std::string adapter_;
};

std::string toLower(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);
// "*" matches any run of characters (dots included), "?" exactly one, over the whole text.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace velmora::engine::rules
