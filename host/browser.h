#pragma once
// Opening the page in the desktop's browser.

#include <filesystem>
#include <string>

namespace velnor::host {

// True when a graphical session is there to show a browser in (DISPLAY or WAYLAND_DISPLAY set).
bool hasDisplay();

// Asks the desktop (xdg-open) to open `pageUrl`, without waiting for it. The address holds the
// token, and a command line is visible to every local user: xdg-open is given an owner-only
// page in `tmp` (tmp/open.html) that leads the browser on to the address instead. False when
// that page cannot be written or xdg-open cannot be started.
bool openInBrowser(const std::filesystem::path& tmp, const std::string& pageUrl);

}  // namespace velnor::host
