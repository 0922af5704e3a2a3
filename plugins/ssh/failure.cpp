#include "plugins/ssh/failure.h"

#include <algorithm>
#include <cctype>

namespace velnor::plugins {

std::string classify(const Failure& error, bool ready) {
  std::string lower = error.description;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("passphrase") != std::string::npos || lower.find("decrypt") != std::string::npos) return "auth-failed";
  return ready ? "connection-closed" : "network-error";
}

bool isChannelRejected(const Failure& error) {
  return error.description.find("channelSetupRejected") != std::string::npos ||
         error.description.find("administrativelyProhibited") != std::string::npos;
}

}  // namespace velnor::plugins
