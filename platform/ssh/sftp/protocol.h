#pragma once
// SFTP version 3 wire constants (draft-ietf-secsh-filexfer-02) and our size limits.

#include <cstddef>
#include <cstdint>

namespace velnor::ssh::sftp {

inline constexpr std::uint32_t kVersion = 3;

enum class PacketType : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  read = 5,
  write = 6,
  lstat = 7,
  fstat = 8,
  setstat = 9,
  fsetstat = 10,
  opendir = 11,
  readdir = 12,
  remove = 13,
  mkdir = 14,
  rmdir = 15,
  realpath = 16,
  stat = 17,
  rename = 18,
  readlink = 19,
  symlink = 20,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
  extended = 200,
  extendedReply = 201,
};

// Open flags (SSH_FXF_*), combined with |.
enum OpenFlags : std::uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};
inline constexpr std::uint32_t kOpenWriteCreateTruncate = kOpenWrite | kOpenCreate | kOpenTruncate;

// Attribute flags (SSH_FILEXFER_ATTR_*).
inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

inline constexpr char kLimitsExtension[] = "limits@openssh.com";
inline constexpr char kPosixRenameExtension[] = "posix-rename@openssh.com";

// Largest packet body (after the length field) we accept from a server: 256 KiB of data plus
// room for the header. OpenSSH caps its own messages at 256 KiB.
inline constexpr std::size_t kMaxIncomingPacket = 256 * 1024 + 1024;
// Largest data we ask for in one READ or send in one WRITE, whatever a server advertises.
inline constexpr std::uint32_t kMaxTransferLength = 256 * 1024;
// What every server must accept when it advertises no limits.
inline constexpr std::uint32_t kDefaultTransferLength = 32 * 1024;
// Handles are at most 256 bytes in version 3.
inline constexpr std::size_t kMaxHandleLength = 256;

}  // namespace velnor::ssh::sftp
