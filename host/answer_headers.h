#pragma once
// The headers every static answer carries: what the page may load, and how it is cached.

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::host {

// Scripts, styles, fonts and images only from `origin` ("http://127.0.0.1:PORT"), the bridge's
// WebSocket only on it, no inline script, no framing. Inline styles stay allowed: the terminal
// writes its renderer's styles into <style> elements at run time.
std::string contentSecurityPolicy(std::string_view origin);

// "no-store" for pages (the token must not linger in a cache), "no-cache" for the rest.
std::string_view cacheControlFor(const std::filesystem::path& file);

}  // namespace velnor::host
