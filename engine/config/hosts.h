// The static name table (`hosts`): a name maps to addresses or is an alias of another name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "engine/config/domain_trie.h"
#include "engine/config/raw_config.h"

namespace velmora::engine::config {

struct HostValue {
  bool IsDomain = false;
  std::vector<boost::asio::ip::address> IPs;
  std::string Domain;
};

// Addresses, or one domain name; "%s is not a valid value" otherwise.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);

// Aliases followed at most this many times: a longer chain answers nothing.
inline constexpr int kMaxAliasHops = 16;

class Hosts {
 public:
  explicit Hosts(DomainTrie<HostValue> trie) : trie_(std::move(trie)) {}

  const HostValue* Search(std::string_view host) const { return trie_.Search(host); }

  // What the table says about `host`. With `followAlias` an alias is followed to the
  // addresses of its target, or to the last alias when the chain leaves the table (a
  // chain longer than kMaxAliasHops answers nothing); without it an alias entry answers
  // with the alias.
  std::optional<HostValue> Lookup(std::string_view host, bool followAlias) const;

  std::size_t size() const { return trie_.size(); }

 private:
  DomainTrie<HostValue> trie_;
};

// The table of the document with "localhost" first; "lan" values become the local
// interface addresses. Refused keys only log.
Result<std::shared_ptr<const Hosts>> parseHosts(const RawConfig& raw);

}  // namespace velmora::engine::config
