// The one line the daemon prints when it is ready to serve.
#pragma once

#include <string>

namespace velmora::core {

struct ReadyBanner {
  int port = 0;
  std::string token;
  int pid = 0;
  bool isAdmin = false;
  bool autostartEnabled = false;
};

// Compact JSON with the members in their fixed order, followed by a line feed.
std::string readyBannerLine(const ReadyBanner& banner);

// "velmora-core <version> (<platform>/<arch>)" and a line feed.
std::string versionLine();

}  // namespace velmora::core
