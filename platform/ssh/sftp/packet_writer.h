#pragma once
// Encoding of outgoing SFTP packets.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ssh/sftp/attributes.h"
#include "platform/ssh/sftp/protocol.h"

namespace velnor::ssh::sftp {

// Builds one packet: length, type, request id (except INIT), then the fields in call order.
// Thread safety: a plain value; one thread at a time.
class PacketWriter {
 public:
  explicit PacketWriter(PacketType type);
  PacketWriter(PacketType type, std::uint32_t id);

  // Room for `bytes` more, so that a large field is copied once.
  PacketWriter& reserve(std::size_t bytes);
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view v);
  PacketWriter& attributes(const Attributes& a);
  // The finished packet, its length field filled in.
  std::string finish();

 private:
  std::string buf_;
};

}  // namespace velnor::ssh::sftp
