#include "platform/ssh/sftp/packet_reader.h"

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/protocol.h"

namespace velnor::ssh::sftp {

using platform::Result;

bool ByteReader::u8(std::uint8_t& out) {
  if (remaining() < 1) return false;
  out = static_cast<std::uint8_t>(data_[pos_]);
  pos_ += 1;
  return true;
}

bool ByteReader::u32(std::uint32_t& out) {
  if (remaining() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  out = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  pos_ += 4;
  return true;
}

bool ByteReader::u64(std::uint64_t& out) {
  if (remaining() < 8) return false;
  std::uint32_t hi = 0, lo = 0;
  u32(hi);
  u32(lo);
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool ByteReader::string(std::string_view& out, std::size_t maxLength) {
  std::size_t start = pos_;
  std::uint32_t len = 0;
  if (!u32(len) || len > remaining() || len > maxLength) {
    pos_ = start;
    return false;
  }
  out = data_.substr(pos_, len);
  pos_ += len;
  return true;
}

bool ByteReader::attributes(Attributes& out) {
  Attributes a;
  std::uint32_t flags = 0;
  if (!u32(flags)) return false;
  if (flags & kAttrSize) {
    std::uint64_t size = 0;
    if (!u64(size)) return false;
    a.size = size;
  }
  if (flags & kAttrUidGid) {
    std::uint32_t uid = 0, gid = 0;
    if (!u32(uid) || !u32(gid)) return false;
    a.uid = uid;
    a.gid = gid;
  }
  if (flags & kAttrPermissions) {
    std::uint32_t perms = 0;
    if (!u32(perms)) return false;
    a.permissions = perms;
  }
  if (flags & kAttrAcModTime) {
    std::uint32_t atime = 0, mtime = 0;
    if (!u32(atime) || !u32(mtime)) return false;
    a.atime = std::chrono::sys_seconds(std::chrono::seconds(atime));
    a.mtime = std::chrono::sys_seconds(std::chrono::seconds(mtime));
  }
  if (flags & kAttrExtended) {
    std::uint32_t count = 0;
    if (!u32(count)) return false;
    // Each pair takes at least 8 bytes, so a count beyond that is a lie, not a long loop.
    if (count > remaining() / 8) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view type, data;
      if (!string(type) || !string(data)) return false;
    }
  }
  out = a;
  return true;
}

namespace {

Result<Reply> parseName(std::uint32_t id, ByteReader& r) {
  std::uint32_t count = 0;
  if (!r.u32(count)) return protocolError("truncated NAME");
  // An entry is at least two empty strings and an attribute flag word.
  if (count > r.remaining() / 12) return protocolError("NAME count exceeds the packet");
  NameReply reply;
  reply.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, longname;
    NameEntry entry;
    if (!r.string(name) || !r.string(longname) || !r.attributes(entry.attributes)) {
      return protocolError("truncated NAME entry");
    }
    entry.name.assign(name);
    reply.entries.push_back(std::move(entry));
  }
  return Reply{id, std::move(reply)};
}

}  // namespace

Result<Reply> parseReply(std::string_view body) {
  ByteReader r(body);
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  if (!r.u8(type) || !r.u32(id)) return protocolError("truncated packet header");
  switch (static_cast<PacketType>(type)) {
    case PacketType::status: {
      StatusReply s;
      if (!r.u32(s.code)) return protocolError("truncated STATUS");
      // Message and language tag are optional in practice (older servers leave them out).
      std::string_view message;
      if (r.remaining() > 0) {
        if (!r.string(message)) return protocolError("truncated STATUS message");
        s.message.assign(message);
      }
      return Reply{id, std::move(s)};
    }
    case PacketType::handle: {
      std::string_view handle;
      if (!r.string(handle, kMaxHandleLength)) return protocolError("malformed HANDLE");
      return Reply{id, HandleReply{std::string(handle)}};
    }
    case PacketType::data: {
      std::string_view data;
      if (!r.string(data)) return protocolError("truncated DATA");
      return Reply{id, DataReply{std::string(data)}};
    }
    case PacketType::name:
      return parseName(id, r);
    case PacketType::attrs: {
      AttrsReply a;
      if (!r.attributes(a.attributes)) return protocolError("truncated ATTRS");
      return Reply{id, a};
    }
    case PacketType::extendedReply:
      return Reply{id, ExtendedReply{std::string(body.substr(5))}};
    default:
      return protocolError("unexpected packet type " + std::to_string(type));
  }
}

Result<VersionReply> parseVersion(std::string_view body) {
  ByteReader r(body);
  std::uint8_t type = 0;
  VersionReply v;
  if (!r.u8(type) || type != static_cast<std::uint8_t>(PacketType::version)) {
    return protocolError("expected VERSION");
  }
  if (!r.u32(v.version)) return protocolError("truncated VERSION");
  while (r.remaining() > 0) {
    std::string_view name, data;
    if (!r.string(name) || !r.string(data)) return protocolError("truncated VERSION extension");
    v.extensions.emplace_back(std::string(name), std::string(data));
  }
  return v;
}

Result<Limits> parseLimits(std::string_view data) {
  ByteReader r(data);
  Limits l;
  if (!r.u64(l.maxPacketLength) || !r.u64(l.maxReadLength) || !r.u64(l.maxWriteLength) || !r.u64(l.maxOpenHandles)) {
    return protocolError("truncated limits reply");
  }
  return l;
}

void PacketFramer::append(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer stays near one packet in size.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::string_view>> PacketFramer::next() {
  if (buffered() < 4) return std::optional<std::string_view>();
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  // Smallest packet: a type byte and a 32-bit field (VERSION, or a reply's id).
  if (len < 5) return protocolError("packet too short");
  if (len > kMaxIncomingPacket) return protocolError("packet of " + std::to_string(len) + " bytes is too large");
  if (buffered() - 4 < len) return std::optional<std::string_view>();
  std::string_view body(buf_.data() + pos_ + 4, len);
  pos_ += 4 + std::size_t{len};
  return std::optional<std::string_view>(body);
}

}  // namespace velnor::ssh::sftp
