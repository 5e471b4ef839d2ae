// Any bytes as a query to the handler chain (fake-ip mode, a hosts table, an upstream
// that always fails): an answer or a drop, never a crash. Answers must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/config/domain_trie.h"
#include "engine/config/hosts.h"
#include "engine/dns/service.h"

namespace dns = velmora::engine::dns;
namespace config = velmora::engine::config;
namespace fakeip = velmora::engine::fakeip;

namespace {

// Answers every question with one address, so repeated names come from the cache.
class Answering final : public dns::Client {
 public:
  std::string Address() const override { return "answering"; }
  boost::asio::awaitable<velmora::Result<dns::Message>> Exchange(const dns::Message& query) override {
    dns::Message m = dns::EmptyReply(query);
    if (auto q = query.FirstQuestion(); q && q->type == dns::kTypeA) {
      m.AddAnswerToQuestion(300, boost::asio::ip::make_address("93.184.0.1"));
    }
    co_return m;
  }
};

class Down final : public dns::Client {
 public:
  std::string Address() const override { return "down"; }
  boost::asio::awaitable<velmora::Result<dns::Message>> Exchange(const dns::Message&) override {
    co_return velmora::fail("down");
  }
};

dns::ServicePtr makeService() {
  fakeip::PoolOptions options;
  options.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
  dns::EnhancerOptions e;
  e.mode = velmora::engine::DNSMode::FakeIP;
  e.pool4 = *fakeip::Pool::New(options);
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->hosts.push_back([](std::string_view h) { return h.ends_with("real.test"); });
  e.skipper = skipper;
  config::DomainTrie<config::HostValue> trie;
  (void)trie.Insert("box.test", *config::NewHostValue({"10.0.0.1", "fd00::1"}));
  (void)trie.Insert("alias.test", *config::NewHostValue({"box.test"}));
  dns::ResolverOptions r;
  r.main = {std::make_shared<Down>()};
  return std::make_shared<dns::Service>(dns::Resolver::New(std::move(r)), std::make_shared<dns::Enhancer>(e),
                                        std::make_shared<config::Hosts>(std::move(trie)));
}

// Normal mode with a working upstream: the answer cache and its wire path.
dns::ServicePtr makeCachingService() {
  dns::ResolverOptions r;
  r.main = {std::make_shared<Answering>()};
  return std::make_shared<dns::Service>(dns::Resolver::New(std::move(r)), nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto service = makeService();
  static auto caching = makeCachingService();
  boost::asio::io_context io;
  for (const auto& [svc, udp] : {std::pair{service, true}, std::pair{service, false}, std::pair{caching, true}}) {
    auto future = boost::asio::co_spawn(io, svc->HandleWire(std::span(data, size), udp), boost::asio::use_future);
    io.restart();
    io.run();
    auto reply = future.get();
    if (reply) {
      if (udp && reply->size() > 65535) std::abort();
      if (!dns::Message::Parse(*reply)) std::abort();
    }
  }
  return 0;
}
