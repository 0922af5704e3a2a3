#pragma once
// File helpers: whole-file atomic writes and reads, and a local file streamed in chunks.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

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

// A local file opened for streaming one way, closed with the object. Errors carry the system's
// text and errno. Thread safety: one thread at a time; move-only.
class LocalFile {
 public:
  static Result<LocalFile> openForReading(const std::filesystem::path& path);
  // Created or emptied with `mode` (before the umask); never through a link left at `path`.
  static Result<LocalFile> createNoFollow(const std::filesystem::path& path, unsigned mode = 0644);

  // The size in bytes; 0 when it cannot be told.
  std::uint64_t size() const;
  // Fills `buffer`, fewer bytes only at the end of the file: 0 there.
  Result<std::size_t> readUpTo(std::span<char> buffer);
  // All of `bytes` (a full disk among the errors).
  Result<void> writeAll(std::string_view bytes);
  void close() { fd_.reset(); }

 private:
  explicit LocalFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Best effort: marks a file as not to be backed up (a user xattr); failures are ignored.
void excludeFromBackup(const std::filesystem::path& path);

}  // namespace velnor::platform
