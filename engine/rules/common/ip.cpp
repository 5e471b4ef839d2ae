/*
 * Decides whether a connection's source or destination address fits a rule's prefix, suffix,
 * country code or network number. Every Match first gets its address through ruleAddress, which
 * may trigger name resolution for a destination, and misses when that gives null. The country and
 * network number rules also write their findings into the metadata, where later country rules for
 * the same connection reuse the codes.
 */
#include "engine/rules/common/ip.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::engine::rules {

const asio::ip::address* ruleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool source, bool noResolve) {
  if (source) return isValidIP(metadata.SrcIP) ? &metadata.SrcIP : nullptr;
  // Resolution has to run before DstIP is read. When it is deferred, the null becomes an ordinary
  // miss, and only helper.Deferred tells it from an unknown address.
  if (!noResolve && helper.Resolve) {
    helper.Resolve();
    if (helper.Deferred) return nullptr;
  }
  return isValidIP(metadata.DstIP) ? &metadata.DstIP : nullptr;
}

IPCIDRRule::IPCIDRRule(std::string payload, std::string adapter, const trie::Prefix& prefix, bool source,
                       bool noResolve)
    : IPRuleBase(source ? engine::RuleType::SrcIPCIDR : engine::RuleType::IPCIDR, std::move(payload),
                 std::move(adapter), source, noResolve),
      prefix_(prefix) {}

std::pair<bool, std::string> IPCIDRRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  const auto* ip = address(metadata, helper);
  return ip && prefix_.Contains(*ip) ? hit() : miss();
}

IPSuffixRule::IPSuffixRule(std::string payload, std::string adapter, const trie::AddressBytes& address, unsigned bits,
                           bool source, bool noResolve)
    : IPRuleBase(source ? engine::RuleType::SrcIPSuffix : engine::RuleType::IPSuffix, std::move(payload),
                 std::move(adapter), source, noResolve),
      address_(address),
      bits_(bits) {}

std::pair<bool, std::string> IPSuffixRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  const auto* ip = address(metadata, helper);
  if (!ip) return miss();
  auto ab = trie::AddressBytes::Of(*ip);
  // Addresses of different families never match, which also keeps the byte indexes below valid for
  // both arrays.
  if (ab.v6 != address_.v6) return miss();
  int size = ab.v6 ? 16 : 4;
  unsigned whole = bits_ / 8, rest = bits_ % 8;
  for (unsigned i = 0; i < whole; ++i)
    if (ab.bytes[size - 1 - i] != address_.bytes[size - 1 - i]) return miss();
  if (rest) {
    // The remaining bits are the low-order bits of the next byte from the end.
    auto mask = static_cast<std::uint8_t>(0xFF >> (8 - rest));
    int at = size - 1 - static_cast<int>(whole);
    if ((ab.bytes[at] & mask) != (address_.bytes[at] & mask)) return miss();
  }
  return hit();
}

bool isLanAddress(const asio::ip::address& address) {
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return true;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    // The mask on the second byte covers 172.16 to 172.31: 20 & 0xF0 is 16, while 32 stays 32 and
    // fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = address.to_v6().to_bytes();
  // The masks keep the first 7 bits for fc00::/7 and the first 10 for fe80::/10.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

GeoIPRule::GeoIPRule(std::string payload, std::string adapter, bool source, bool noResolve,
                     std::shared_ptr<const geodata::CountryReader> reader,
                     std::shared_ptr<const geodata::GeoIPMatcher> list)
    : IPRuleBase(source ? engine::RuleType::SrcGeoIP : engine::RuleType::GeoIP, payload, std::move(adapter), source,
                 noResolve),
      code_(toLower(payload)),
      reader_(std::move(reader)),
      list_(std::move(list)) {}

std::pair<bool, std::string> GeoIPRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  const auto* ip = address(metadata, helper);
  if (!ip) return miss();
  if (code_ == "lan") return isLanAddress(*ip) ? hit() : miss();
  // The codes belong to the connection, separately for each direction, and are compared exactly
  // with the lower-cased code_, so entries must be lower-case to hit.
  auto& codes = Source() ? metadata.SrcGeoIP : metadata.DstGeoIP;
  auto known = [&] { return std::find(codes.begin(), codes.end(), code_) != codes.end(); };
  if (list_) {
    if (known()) return hit();
    if (!list_->Match(*ip)) return miss();
    // Recording the code lets a later rule with the same code hit without searching its list
    // again.
    codes.push_back(code_);
    return hit();
  }
  if (!reader_) return miss();
  // Rules for other countries reuse a non-empty result; an address without codes is looked up
  // again by each such rule.
  if (codes.empty()) codes = reader_->LookupCodes(*ip);
  return known() ? hit() : miss();
}

IPASNRule::IPASNRule(std::string payload, std::string adapter, bool source, bool noResolve,
                     std::shared_ptr<const geodata::AsnReader> reader)
    : IPRuleBase(source ? engine::RuleType::SrcIPASN : engine::RuleType::IPASN, std::move(payload), std::move(adapter),
                 source, noResolve),
      reader_(std::move(reader)) {}

std::pair<bool, std::string> IPASNRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  const auto* ip = address(metadata, helper);
  if (!ip || !reader_) return miss();
  auto record = reader_->Lookup(*ip);
  if (!record) return miss();
  // The number is compared as text, so a payload of "64500" hits but "AS64500" does not. The
  // metadata is filled before the comparison and therefore keeps the number and organization even
  // on a miss.
  auto number = std::to_string(record->number);
  (Source() ? metadata.SrcIPASN : metadata.DstIPASN) = fmt::format("{} {}", number, record->organization);
  return number == Payload() ? hit() : miss();
}

}  // namespace velmora::engine::rules
