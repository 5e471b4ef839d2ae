// Any document through the whole loader: it must end in an error or a configuration, and
// what a configuration holds must answer lookups without failing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "engine/config/config.h"
#include "engine/config/home.h"

using namespace velmora::engine;

// Runs once before the first input. A home directory that does not exist keeps files on the
// machine from influencing the results.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::setLevel(velmora::log::Level::Silent);
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  config::SetHomeDir("/nonexistent-velmora-fuzz-home");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs above 1 MiB (1048576 bytes) are skipped to keep single runs short.
  if (size > (1u << 20)) return 0;
  std::string_view document(reinterpret_cast<const char*>(data), size);
  auto raw = config::UnmarshalRawConfig(document);
  if (!raw) {
    // Being rejected is a fine outcome, but an error without a message counts as a failure.
    if (raw.error().message().empty()) std::abort();
    return 0;
  }
  boost::asio::io_context io;
  auto cfg = config::ParseRawConfig(*raw, io.get_executor());
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  const auto& c = **cfg;
  // Both names must be present whatever the document defines.
  if (!c.Proxies.contains("DIRECT") || !c.Proxies.contains("GLOBAL")) std::abort();
  auto hosts = c.HostsFunction();
  // The answers are ignored; the lookups only have to return.
  for (const auto& [key, values] : raw->Hosts) (void)hosts(key, true);
  (void)hosts("localhost", false);
  if (c.DNS.FakeIPSkipper) (void)c.DNS.FakeIPSkipper->ShouldSkipped("www.example.com");
  if (c.DNS.FakeIPRange) {
    auto address = c.DNS.FakeIPRange->Lookup("fuzz.example");
    // A name's fake address must lead back to the same name.
    if (c.DNS.FakeIPRange->LookBack(address) != "fuzz.example") std::abort();
  }
  for (const auto& policy : c.DNS.NameServerPolicy) (void)policy.Matcher("www.example.com");
  return 0;
}
