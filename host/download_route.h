#pragma once
// GET /download?token=T&name=NAME: a finished download handed to the browser. Only a plain file
// name directly inside Documents/Downloads is served, never a part file, never through a link
// that leads elsewhere.

#include <filesystem>
#include <string_view>

#include "host/access.h"

namespace velnor::host {

// What a download is called while it arrives, behind its name.
inline constexpr std::string_view kPartSuffix = ".velnor-part";

struct DownloadLookup {
  enum class Outcome { found, notFound, forbidden };
  Outcome outcome = Outcome::notFound;
  std::filesystem::path file;  // found: the resolved file
  std::string name;            // found: the name to offer it under
};

// Token as for the bridge; an `Origin` or `Sec-Fetch-Site` that a browser sends for a request
// from another page is refused (a plain navigation sends neither, or "same-origin"/"none").
bool downloadAllowed(const AccessPolicy& access, std::string_view target, std::string_view origin,
                     std::string_view fetchSite);

// Maps the target's `name` to a file of `downloads`.
DownloadLookup resolveDownload(const std::filesystem::path& downloads, std::string_view target);

// `attachment; filename="ascii"; filename*=UTF-8''escaped` for `name`.
std::string attachmentDisposition(std::string_view name);

}  // namespace velnor::host
