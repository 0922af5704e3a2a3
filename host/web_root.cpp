/*
 * Finds the page's folder from where the program itself lies, preferring an installed copy to the
 * source tree. defaultWebRoot() reads the executable's path from /proc and hands it to
 * webRootFor(), with the build's two folders when they were compiled in.
 */
#include "host/web_root.h"

#include <system_error>

namespace velnor::host {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path relative = path.lexically_relative(base);
  // Whole path parts are compared: with base /a/build, the path /a/build2/x gives ../build2/x and
  // is outside, though it shares the prefix.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

fs::path webRootFor(const fs::path& executable, const fs::path& buildDir, const fs::path& sourceWebRoot) {
  // The same relative place under any prefix, so a package unpacked elsewhere finds its page too.
  fs::path installed = (executable.parent_path() / VELNOR_WEB_ROOT_FROM_BIN).lexically_normal();
  std::error_code ec;
  if (fs::is_regular_file(installed / "index.html", ec)) return installed;
  if (!sourceWebRoot.empty() && inside(executable, buildDir)) return sourceWebRoot;
  return installed;
}

fs::path defaultWebRoot() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return {};
#if defined(VELNOR_BUILD_DIR) && defined(VELNOR_SOURCE_WEB_ROOT)
  return webRootFor(executable, VELNOR_BUILD_DIR, VELNOR_SOURCE_WEB_ROOT);
#else
  return webRootFor(executable, {}, {});
#endif
}

}  // namespace velnor::host
