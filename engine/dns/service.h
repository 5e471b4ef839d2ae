// The query handler chain: hosts, fake addresses, mapping, resolver. Used by the DNS
// listener and the TUN adapter's hijacked queries.
#pragma once

#include <memory>
#include <string>

#include "engine/dns/enhancer.h"
#include "engine/dns/message.h"
#include "engine/dns/resolver.h"

namespace velmora::engine::config {
class Hosts;
}

namespace velmora::engine::dns {

inline constexpr std::uint32_t kHostsTTL = 10;

struct QueryContext {
  std::string id;    // a random UUID per query
  std::string type;  // "host", "fakeip" or "raw" once answered
};

class Service {
 public:
  Service(std::shared_ptr<Resolver> resolver, std::shared_ptr<Enhancer> enhancer,
          std::shared_ptr<const config::Hosts> hosts);

  // The answer for one query; fails with "at least one question is required" for a
  // query without a question.
  asio::awaitable<Result<Message>> ServeDNS(const Message& query, QueryContext* context = nullptr);
  // Wire bytes in, wire bytes out (nothing for bytes that are no query). UDP answers are
  // cut to the client's EDNS0 size.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> HandleWire(std::span<const std::uint8_t> bytes, bool udp);

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  const std::shared_ptr<Enhancer>& enhancer() const { return enhancer_; }

 private:
  asio::awaitable<Result<Message>> hostsStage(QueryContext& ctx, const Message& query);
  asio::awaitable<Result<Message>> fakeIPStage(QueryContext& ctx, const Message& query);
  asio::awaitable<Result<Message>> mappingStage(QueryContext& ctx, const Message& query);
  asio::awaitable<Result<Message>> resolverStage(QueryContext& ctx, const Message& query);

  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Enhancer> enhancer_;
  std::shared_ptr<const config::Hosts> hosts_;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace velmora::engine::dns
