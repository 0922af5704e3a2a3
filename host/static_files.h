#pragma once
// The page's files: request targets mapped into the web root, never out of it.

#include <filesystem>
#include <string_view>

namespace velnor::host {

struct StaticLookup {
  enum class Outcome { found, notFound, forbidden };
  Outcome outcome = Outcome::notFound;
  std::filesystem::path file;  // found: the resolved file, inside the web root
};

// Thread safety: immutable after construction.
class StaticFiles {
 public:
  // `webRoot` is resolved once; a root that does not exist serves nothing.
  explicit StaticFiles(const std::filesystem::path& webRoot);

  const std::filesystem::path& root() const { return root_; }

  // "/" and folders give their index.html. ".." parts, NUL, bad escapes, and anything whose
  // resolved path (symbolic links followed) lies outside the root are forbidden.
  StaticLookup resolve(std::string_view target) const;

  // The Content-Type for a file, by its extension; "application/octet-stream" when unknown.
  static std::string_view contentType(const std::filesystem::path& file);

 private:
  bool inside(const std::filesystem::path& resolved) const;
  std::filesystem::path root_;
};

}  // namespace velnor::host
