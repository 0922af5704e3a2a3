/*
 * Builds the content security policy from the served origin and picks the cache rule from a file's
 * extension.
 */
#include "host/answer_headers.h"

#include <algorithm>
#include <cctype>

namespace velnor::host {

std::string contentSecurityPolicy(std::string_view origin) {
  std::string ws(origin);
  if (ws.rfind("http://", 0) == 0) ws.replace(0, 4, "ws");
  std::string self(origin);
  return "default-src 'none'; script-src " + self + "; style-src " + self + " 'unsafe-inline'; img-src " + self +
         " data: blob:; font-src " + self + "; connect-src " + self + " " + ws +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string_view cacheControlFor(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // Lower-cased so ".HTML" counts as a page too; tolower needs the unsigned char, since negative
  // values are undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".html" || ext == ".htm" ? "no-store" : "no-cache";
}

}  // namespace velnor::host
