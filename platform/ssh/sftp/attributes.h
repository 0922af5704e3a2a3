#pragma once
// File attributes as an SFTP v3 server reports them; each member may be missing.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velnor::ssh::sftp {

// Thread safety: a plain value type.
struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;  // uid and gid come as a pair
  std::optional<std::uint32_t> gid;
  // The POSIX mode word including the file-type bits.
  std::optional<std::uint32_t> permissions;
  // Access and modification time come as a pair.
  std::optional<std::chrono::sys_seconds> atime;
  std::optional<std::chrono::sys_seconds> mtime;

  // False when the mode is missing.
  bool isDirectory() const { return permissions && (*permissions & 0xF000U) == 0x4000U; }

  bool operator==(const Attributes&) const = default;
};

}  // namespace velnor::ssh::sftp
