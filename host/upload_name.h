#pragma once

#include <string>
#include <string_view>

namespace velnor::host {

// The file name for a file the browser uploads, from the name the browser sent (outside input):
// made valid UTF-8 (each invalid sequence becomes U+FFFD), control characters (C0, DEL, C1) and
// NUL removed, only the last path component kept (split at '/', empty pieces dropped; a '\'
// is part of the name), at most 255 bytes; empty, "." or ".." become "file". The result never
// leaves the folder it is placed in.
std::string uploadFileName(std::string_view browserName);

}  // namespace velnor::host
