/*
 * Maps a request target to a file below the web root and names its content type. The constructor
 * fixes the root in canonical form, and resolve depends on that: it decodes the target, rebuilds a
 * relative path part by part, lets the file system follow links, and compares the result with the
 * root through inside.
 */
#include "host/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

#include "host/access.h"

namespace fs = std::filesystem;

namespace velnor::host {

StaticFiles::StaticFiles(const fs::path& webRoot) {
  std::error_code ec;
  root_ = fs::canonical(webRoot, ec);
  // An empty root marks a folder that could not be resolved; resolve then answers notFound to
  // every target.
  if (ec) root_.clear();
}

bool StaticFiles::inside(const fs::path& resolved) const {
  // Compared by path component, not by character: with root /srv/web, /srv/web2/a differs at the
  // second name and is outside, though the text begins alike.
  auto [rootEnd, _] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
  return rootEnd == root_.end();
}

StaticLookup StaticFiles::resolve(std::string_view target) const {
  using Outcome = StaticLookup::Outcome;
  if (root_.empty()) return {Outcome::notFound, {}};
  const std::string_view rawPath = targetPath(target);
  if (rawPath.empty() || rawPath.front() != '/') return {Outcome::forbidden, {}};
  const auto decoded = percentDecode(rawPath);
  // A zero byte would end the name early in system calls, so the file opened would not be the one
  // checked.
  if (!decoded || decoded->find('\0') != std::string::npos) return {Outcome::forbidden, {}};

  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // The split runs on decoded text, so a ".." written with percent escapes is caught here too.
    if (part == "..") return {Outcome::forbidden, {}};
    // No part holds a slash, so each one appends and cannot replace the path: "/a//./b" becomes
    // a/b.
    relative /= fs::path(std::string(part));
  }

  std::error_code ec;
  fs::path resolved = fs::canonical(root_ / relative, ec);
  if (ec) return {Outcome::notFound, {}};
  // A symbolic link may point anywhere: only where it finally leads counts.
  if (!inside(resolved)) return {Outcome::forbidden, {}};
  if (fs::is_directory(resolved, ec)) {
    // index.html may itself be a link, hence a second resolution and check.
    resolved = fs::canonical(resolved / "index.html", ec);
    if (ec) return {Outcome::notFound, {}};
    if (!inside(resolved)) return {Outcome::forbidden, {}};
  }
  if (!fs::is_regular_file(resolved, ec)) return {Outcome::notFound, {}};
  return {Outcome::found, std::move(resolved)};
}

std::string_view StaticFiles::contentType(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  std::string ext = file.extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace velnor::host
