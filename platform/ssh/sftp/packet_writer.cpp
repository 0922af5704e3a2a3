/*
 * Assembles one SFTP packet in a single string. The constructor leaves room for the length and
 * writes the type, the chained calls append big-endian fields, and finish() fills in the length
 * and moves the string out, so it comes last and only once.
 */
#include "platform/ssh/sftp/packet_writer.h"

#include <cassert>

namespace velnor::ssh::sftp {

PacketWriter::PacketWriter(PacketType type) {
  buf_.reserve(64);
  buf_.append(4, '\0');
  u8(static_cast<std::uint8_t>(type));
}

PacketWriter::PacketWriter(PacketType type, std::uint32_t id) : PacketWriter(type) { u32(id); }

PacketWriter& PacketWriter::reserve(std::size_t bytes) {
  buf_.reserve(buf_.size() + bytes);
  return *this;
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  buf_.append(b, 4);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::string(std::string_view v) {
  assert(v.size() <= UINT32_MAX);
  u32(static_cast<std::uint32_t>(v.size()));
  buf_.append(v);
  return *this;
}

PacketWriter& PacketWriter::attributes(const Attributes& a) {
  std::uint32_t flags = 0;
  // An owner or time pair goes out only when both halves are set, since one flag covers both: a
  // lone uid is left out.
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  // The flags tell the receiver which fields follow, so the fields keep this fixed order.
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) {
    u32(static_cast<std::uint32_t>(a.atime->time_since_epoch().count()));
    u32(static_cast<std::uint32_t>(a.mtime->time_since_epoch().count()));
  }
  return *this;
}

std::string PacketWriter::finish() {
  // The length leaves out its own four bytes: INIT takes 4 + 1 + 4 = 9 bytes and says 5.
  std::uint32_t len = static_cast<std::uint32_t>(buf_.size() - 4);
  buf_[0] = static_cast<char>(len >> 24);
  buf_[1] = static_cast<char>(len >> 16);
  buf_[2] = static_cast<char>(len >> 8);
  buf_[3] = static_cast<char>(len);
  return std::move(buf_);
}

}  // namespace velnor::ssh::sftp
