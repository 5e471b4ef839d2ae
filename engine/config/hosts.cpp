/*
 * Builds the static name table from the document and answers lookups in it. parseHosts turns each
 * entry into a HostValue, either addresses or one lower-cased alias, and inserts it into a trie
 * that ends up in a const Hosts. Lookup then only reads that trie, going from alias to alias until
 * it meets addresses or a name the table does not hold.
 */
#include "engine/config/hosts.h"

#include <fmt/format.h>

#include "common/log.h"
#include "engine/config/interfaces.h"

namespace velmora::engine::config {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool isLinkLocal(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
  return a.to_v6().is_link_local();
}

Result<std::vector<std::string>> lanAddresses() {
  auto list = ListInterfaceAddresses();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  for (const auto& entry : *list) {
    if (entry.loopback || entry.address.is_loopback() || isLinkLocal(entry.address)) continue;
    out.push_back(entry.address.to_string());
  }
  return out;
}

}  // namespace

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  HostValue value;
  if (values.empty()) return fail("[] is not a valid value");
  if (values.size() == 1) {
    if (auto ip = parseAddress(values[0])) {
      value.IPs.push_back(*ip);
      return value;
    }
    // normaliseDomainPattern accepts wildcard patterns, but an alias must name one concrete host,
    // so '*' and a leading '.' or '+' are refused as well. It also rejects empty text first, which
    // keeps front() off an empty string.
    if (!normaliseDomainPattern(values[0]) || values[0].find('*') != std::string::npos || values[0].front() == '.' ||
        values[0].front() == '+')
      return failf("{} is not a valid value", values[0]);
    value.IsDomain = true;
    value.Domain = values[0];
    std::transform(value.Domain.begin(), value.Domain.end(), value.Domain.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return value;
  }
  for (const auto& text : values) {
    auto ip = parseAddress(text);
    if (!ip) return failf("{} is not a valid value", text);
    value.IPs.push_back(*ip);
  }
  return value;
}

std::optional<HostValue> Hosts::Lookup(std::string_view host, bool followAlias) const {
  const HostValue* value = trie_.Search(host);
  if (!value) return std::nullopt;
  if (!value->IsDomain || !followAlias) return *value;
  for (int hop = 0; hop < kMaxAliasHops; ++hop) {
    const HostValue* next = trie_.Search(value->Domain);
    // The chain leaves the table: the caller resolves the last alias itself.
    if (!next) return *value;
    if (!next->IsDomain) return *next;
    value = next;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const Hosts>> parseHosts(const RawConfig& raw) {
  DomainTrie<HostValue> trie;
  HostValue localhost;
  localhost.IPs.push_back(asio::ip::address_v4::loopback());
  // Goes in before the document's entries: the trie keeps the first value for a name, so a later
  // `localhost` key leaves this one in place.
  if (auto inserted = trie.Insert("localhost", localhost); !inserted)
    log::error(fmt::format("insert localhost to host error: {}", inserted.error().message()));

  for (const auto& [key, values] : raw.Hosts) {
    std::vector<std::string> texts = values;
    if (texts.size() == 1 && texts[0] == "lan") {
      auto lan = lanAddresses();
      if (!lan) {
        log::error(fmt::format("insert lan to host error: {}", lan.error().message()));
        continue;
      }
      texts = std::move(*lan);
      // NewHostValue fails on an empty list, so without this a machine with no usable address
      // would fail the whole load.
      if (texts.empty()) continue;
    }
    auto value = NewHostValue(texts);
    if (!value) return std::unexpected(value.error());
    // Copied now because the insert below moves the value away.
    const bool alias = value->IsDomain;
    std::string domain = value->Domain;
    if (auto inserted = trie.Insert(key, std::move(*value)); !inserted) {
      log::warning(fmt::format("skip invalid hosts entry: {}", key));
      continue;
    }
    if (alias) {
      // The entry is in the table by now, so a name that is its own alias finds itself.
      const HostValue* target = trie.Search(domain);
      std::string lowered = key;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
      // With `a: b` in the table, adding `b: a` finds a's alias equal to the key b and fails the
      // load.
      if (target && target->IsDomain && target->Domain == lowered)
        return failf("{}, there is a cycle in domain name mapping", key);
    }
  }
  trie.Optimize();
  return std::make_shared<const Hosts>(std::move(trie));
}

}  // namespace velmora::engine::config
