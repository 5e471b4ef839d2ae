#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velmora-core/banner.h"
#include "cmd/velmora-core/daemon.h"
#include "cmd/velmora-core/options.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // A reader that closed its end of a pipe must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  using velmora::core::ParseOutcome;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "velmora-core";
  const ParseOutcome parsed = velmora::core::parseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::Help:
      std::fputs(velmora::core::usageText(program).c_str(), stdout);
      return 0;
    case ParseOutcome::Kind::Error:
      std::fprintf(stderr, "%s\n%s", parsed.problem.c_str(), velmora::core::usageText(program).c_str());
      return 2;
    case ParseOutcome::Kind::Run:
      break;
  }
  if (parsed.options.version) {
    std::fputs(velmora::core::versionLine().c_str(), stdout);
    return 0;
  }
  return velmora::core::runDaemon(parsed.options);
}
