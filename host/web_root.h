#pragma once
// Where the page is when no --web-root is given.

#include <filesystem>

namespace velnor::host {

// The page for the program at `executable`: PREFIX/share/velnor/web beside an installed
// PREFIX/bin/velnor when it holds index.html; else, for a program inside `buildDir`, the source
// tree's `sourceWebRoot`; else the installed place (so a missing page is named where expected).
std::filesystem::path webRootFor(const std::filesystem::path& executable, const std::filesystem::path& buildDir,
                                 const std::filesystem::path& sourceWebRoot);

// webRootFor() of this process's own executable; empty when the system does not tell where it is.
std::filesystem::path defaultWebRoot();

}  // namespace velnor::host
