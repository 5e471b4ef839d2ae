// Rules on the destination address (or the source address for the "src" forms). A
// destination rule without no-resolve asks the tunnel to resolve the host first, so a
// named destination is resolved once, by the first such rule reached.
#pragma once

#include <memory>
#include <string>

#include "engine/component/geodata/geodata.h"
#include "engine/component/trie/cidr_index.h"
#include "engine/rules/common/base.h"

namespace velmora::engine::rules {

// The address the rule tests, or null when it is unknown or the resolve callback deferred.
const asio::ip::address* ruleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool source, bool noResolve);

class IPRuleBase : public RuleBase {
 public:
  IPRuleBase(engine::RuleType type, std::string payload, std::string adapter, bool source, bool noResolve)
      : RuleBase(type, std::move(payload), std::move(adapter)), source_(source), noResolve_(source || noResolve) {}
  bool Source() const { return source_; }
  bool NoResolve() const { return noResolve_; }

 protected:
  const asio::ip::address* address(Metadata& metadata, const RuleMatchHelper& helper) const {
    return ruleAddress(metadata, helper, source_, noResolve_);
  }

 private:
  bool source_;
  bool noResolve_;
};

// IP-CIDR, IP-CIDR6, SRC-IP-CIDR.
class IPCIDRRule final : public IPRuleBase {
 public:
  IPCIDRRule(std::string payload, std::string adapter, const trie::Prefix& prefix, bool source, bool noResolve);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  const trie::Prefix& Prefix() const { return prefix_; }

 private:
  trie::Prefix prefix_;
};

// IP-SUFFIX, SRC-IP-SUFFIX: the last `bits` bits of the address equal those of the payload.
class IPSuffixRule final : public IPRuleBase {
 public:
  IPSuffixRule(std::string payload, std::string adapter, const trie::AddressBytes& address, unsigned bits, bool source,
               bool noResolve);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  trie::AddressBytes address_;
  unsigned bits_;
};

// GEOIP, SRC-GEOIP. "lan" needs no database; otherwise either the country database or, in
// geodata mode, the address list of the code.
class GeoIPRule final : public IPRuleBase {
 public:
  GeoIPRule(std::string payload, std::string adapter, bool source, bool noResolve,
            std::shared_ptr<const geodata::CountryReader> reader, std::shared_ptr<const geodata::GeoIPMatcher> list);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::string code_;  // lower-cased
  std::shared_ptr<const geodata::CountryReader> reader_;
  std::shared_ptr<const geodata::GeoIPMatcher> list_;
};

// IP-ASN, SRC-IP-ASN.
class IPASNRule final : public IPRuleBase {
 public:
  IPASNRule(std::string payload, std::string adapter, bool source, bool noResolve,
            std::shared_ptr<const geodata::AsnReader> reader);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::shared_ptr<const geodata::AsnReader> reader_;
};

// Private, loopback, multicast, link-local unicast or unspecified.
bool isLanAddress(const asio::ip::address& address);

}  // namespace velmora::engine::rules
