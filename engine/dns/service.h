// The query handler chain: hosts, fake addresses, mapping, resolver. Used by the DNS
// listener and the TUN adapter's hijacked queries.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/dns/enhancer.h"
#include "engine/dns/message.h"
#include "engine/dns/resolver.h"
#include "engine/dns/wire.h"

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
  // HandleWire for a query AnswerLocally left to the upstream servers.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> HandleUpstream(std::span<const std::uint8_t> bytes,
                                                                           bool udp);

  // What HandleWire does, for a query that can be answered from what is at hand (hosts,
  // fake addresses, the answer cache) without waiting: the reply goes to `out` (its
  // capacity is reused). NeedsUpstream leaves the query to HandleUpstream. Background work
  // (refreshing a stale cache entry) runs on `executor`.
  enum class Local { Answered, Dropped, NeedsUpstream };
  Local AnswerLocally(std::span<const std::uint8_t> bytes, bool udp, std::vector<std::uint8_t>& out,
                      const asio::any_io_executor& executor);

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  const std::shared_ptr<Enhancer>& enhancer() const { return enhancer_; }

 private:
  // The chain down to the resolver, which is `terminal`: it gives the resolver's answer,
  // or nothing when that needs an upstream exchange, and then the chain gives nothing.
  template <class Terminal>
  std::optional<Result<Message>> chain(QueryContext& ctx, const Message& query, Terminal& terminal);
  template <class Terminal>
  std::optional<Result<Message>> fakeIPStage(QueryContext& ctx, const Message& query, const Question& q,
                                             Terminal& terminal);
  template <class Terminal>
  std::optional<Result<Message>> mappingStage(QueryContext& ctx, const Message& query, const Question& q,
                                              Terminal& terminal);
  std::optional<Result<Message>> resolverLocal(QueryContext& ctx, const Message& query, const Question& q,
                                               const asio::any_io_executor& executor);
  // The answer of the whole chain; local answers without suspending.
  asio::awaitable<Result<Message>> serve(QueryContext& ctx, const Message& query);
  enum class Plain { Answered, Upstream, Codec };
  Plain answerPlain(std::span<const std::uint8_t> bytes, const wire::Query& q, bool udp,
                    std::vector<std::uint8_t>& out);
  Result<std::vector<std::uint8_t>> reply(const Message& query, Result<Message> answer, bool udp) const;

  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Enhancer> enhancer_;
  std::shared_ptr<const config::Hosts> hosts_;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace velmora::engine::dns
