#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velmora-core/banner.h"
#include "cmd/velmora-core/daemon.h"
#include "cmd/velmora-core/options.h"
#include "cmd/velmora-core/sys/platform.h"
#if defined(__linux__)
#include "engine/listener/tun/rule_keeper.h"
#endif

#if __has_include(<gnutls/gnutls.h>)
#include <gnutls/gnutls.h>
// GnuTLS would otherwise initialise itself (its CPU probing, crypto backend and PKCS#11
// trust modules) when the program is loaded, although only the engine's QUIC transport
// uses it. The daemon does that when it makes the engine host. The library looks the
// hook up by its C name.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}
#endif

int main(int argc, char** argv) {
#if defined(__linux__)
  // Before anything else runs: the keeper of a TUN adapter's rules is a fresh run of this
  // program that ends here, and must not carry the daemon's threads or memory.
  velmora::engine::tun::RunRuleKeeperIfAsked(argc, argv);
#endif
  velmora::core::sys::useBinaryStandardStreams();
#if !defined(_WIN32)
  // A reader that closed its end of a pipe must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  using velmora::core::ParseOutcome;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "velmora-core";
  const ParseOutcome parsed = velmora::core::parseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help: std::fputs(velmora::core::usageText(program).c_str(), stdout); return 0;
    case ParseOutcome::Kind::Error:
      std::fprintf(stderr, "%s\n%s", parsed.problem.c_str(), velmora::core::usageText(program).c_str());
      return 2;
    case ParseOutcome::Kind::Run: break;
  }
  if (parsed.options.version) {
    std::fputs(velmora::core::versionLine().c_str(), stdout);
    return 0;
  }
  return velmora::core::runDaemon(parsed.options);
}
