/*
 * Decides whether a download request may proceed, maps its name to a file, and writes the header
 * that offers it. The name is checked as text first and the resolved path afterwards, because a
 * harmless-looking name can still be a link.
 */
#include "host/download_route.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace velnor::host {

namespace {
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // A '\\' is a character of file names here, as downloads keep the server's names.
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // The bare suffix is refused as well, since the size test includes equality.
  return !(name.size() >= kPartSuffix.size() && name.substr(name.size() - kPartSuffix.size()) == kPartSuffix);
}
}  // namespace

bool downloadAllowed(const AccessPolicy& access, std::string_view target, std::string_view origin,
                     std::string_view fetchSite) {
  if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") return false;
  // A request without an Origin is given our own, which leaves the token as the deciding check in
  // allows().
  return access.allows(target, origin.empty() ? std::string_view(access.origin()) : origin);
}

DownloadLookup resolveDownload(const fs::path& downloads, std::string_view target) {
  using Outcome = DownloadLookup::Outcome;
  const auto name = queryValue(target, "name");
  if (!name || !plainName(*name)) return {Outcome::forbidden, {}, {}};
  std::error_code ec;
  // Resolved too, so the parent comparison below holds even when the downloads folder is itself
  // reached through a link.
  const fs::path folder = fs::canonical(downloads, ec);
  if (ec) return {Outcome::notFound, {}, {}};
  fs::path file = fs::canonical(folder / *name, ec);
  if (ec) return {Outcome::notFound, {}, {}};
  // A link inside the folder may point anywhere: only a file that really lies here counts.
  if (file.parent_path() != folder) return {Outcome::forbidden, {}, {}};
  // A directory passes the parent check and is turned away here.
  if (!fs::is_regular_file(file, ec)) return {Outcome::notFound, {}, {}};
  return {Outcome::found, std::move(file), *name};
}

std::string attachmentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ascii;
  std::string escaped;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_' || c == '~';
    // Works per byte, so the two UTF-8 bytes of "é" become "__" here and "%C3%A9" in the escaped
    // form, where 0xC3 splits into 12 and 3.
    ascii += c < 0x80 && c != '"' && c != '\\' && c >= 0x20 ? ch : '_';
    if (safe) {
      escaped += ch;
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + escaped;
}

}  // namespace velnor::host
