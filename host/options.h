#pragma once
// The host's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor::host {

struct HostOptions {
  std::uint16_t port = 0;
  bool portGiven = false;         // --port given: that port (0: any free one), not the remembered one
  std::filesystem::path dataDir;  // the data folder (always set after parsing)
  std::filesystem::path webRoot;  // the page's folder (always set after parsing)
  bool stdio = false;
  bool noBrowser = false;         // do not open the page in the desktop's browser
  std::vector<std::string> urls;  // opened URLs, for the first scene
};

// Exit status of a command line that does not parse (1 is a failure to start).
inline constexpr int kUsageError = 2;

// Parses argv. On --help (0), a usage error (kUsageError) or no data folder to default to (1),
// prints to stdout/stderr and returns the exit code through `exitCode` with no options.
std::optional<HostOptions> parseOptions(int argc, char** argv, int& exitCode);

}  // namespace velnor::host
