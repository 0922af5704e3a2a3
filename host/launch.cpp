/*
 * Settles, before anything is served, whether this process keeps going or leaves its URLs to the
 * host that has the data folder, and then which port to use. The start runs handOffToRunningHost,
 * claimDataFolder, serverConfig and, once the server is up, announce. In the first two an empty
 * optional means go on, while a value is the status to exit with.
 */
#include "host/launch.h"

#include <chrono>
#include <thread>

#include "host/browser.h"
#include "host/port_memory.h"
#include "host/url_handoff.h"

namespace velnor::host {

namespace {
// How long a second host waits for the first, which holds the folder but may still be starting,
// to listen for URLs.
constexpr auto kOwnerStartWait = std::chrono::seconds(5);
constexpr auto kOwnerPoll = std::chrono::milliseconds(50);

// Exit status of a hand-over that reached a host; none when none listens.
std::optional<int> tryHandOff(const HostOptions& options, std::ostream& out, std::ostream& err) {
  auto handed = handOffUrls(handoffSocketPath(options.dataDir), options.urls);
  if (!handed) {
    err << "velnor: " << handed.error().message << "\n";
    return 1;
  }
  if (*handed == HandOff::noHost) return std::nullopt;
  out << "velnor: handed to the running host" << std::endl;
  return 0;
}
}  // namespace

std::optional<int> handOffToRunningHost(const HostOptions& options, std::ostream& out, std::ostream& err) {
  // All URLs are checked before one is sent, so a single refused URL stops the start with none
  // delivered, with --stdio too.
  for (const auto& url : options.urls) {
    if (auto why = urlRefusal(url)) {
      err << "velnor: URL refused: " << *why << "\n";
      return 1;
    }
  }
  if (options.stdio || options.urls.empty()) return std::nullopt;
  return tryHandOff(options, out, err);
}

std::optional<int> claimDataFolder(FolderOwner& owner, const HostOptions& options, const platform::Container& container,
                                   std::ostream& out, std::ostream& err) {
  auto claimed = owner.claim(options.dataDir);
  if (!claimed) {
    err << "velnor: " << claimed.error().message << "\n";
    return 1;
  }
  if (*claimed) {
    clearLeftovers(container);
    return std::nullopt;
  }
  if (options.stdio) return std::nullopt;
  if (!options.urls.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kOwnerStartWait;
    // Only noHost leads to another try, at most about 100 of them (5 s at 50 ms each); a failed
    // hand-over returns 1 at once.
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = tryHandOff(options, out, err)) return status;
      std::this_thread::sleep_for(kOwnerPoll);
    }
  }
  err << "velnor: another velnor already serves this data folder: " << options.dataDir.string()
      << " (its page is at the address it printed)\n";
  return 1;
}

ServerConfig serverConfig(const HostOptions& options, const platform::Container& container) {
  ServerConfig config{options.port, options.webRoot};
  if (!options.portGiven) {
    config.port = rememberedPort(container).value_or(0);
    config.freePortIfTaken = true;
  }
  return config;
}

void announce(const HostOptions& options, const platform::Container& container, const HttpServer& server) {
  // The port is asked of the server, as the configured one may be 0 or have been taken.
  if (!options.portGiven) rememberPort(container, server.port());
  if (!options.noBrowser && hasDisplay()) openInBrowser(container.tmp(), server.pageUrl());
}

}  // namespace velnor::host
