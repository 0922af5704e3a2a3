#pragma once
// File helpers: whole-file atomic writes and reads.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velnor::platform {

// Writes `bytes` to `path` whole: a temporary file in the same folder, fsync, rename, fsync of
// the folder. The file gets `mode` (e.g. 0600) before any byte is written. Errors carry the
// system's text. Thread safety: any thread; concurrent writers of one path each land whole.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 unsigned mode = 0644);
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole file. Errors carry the system's text ("No such file or directory").
Result<std::string> readFile(const std::filesystem::path& path);

// The system's description of an errno value.
std::string errnoText(int err);

// Best effort: marks a file as not to be backed up (a user xattr); failures are ignored.
void excludeFromBackup(const std::filesystem::path& path);

}  // namespace velnor::platform
