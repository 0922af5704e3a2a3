#pragma once
// Decoding of SFTP packets from a server: framing of the byte stream and parsing of each
// reply. Everything here treats its input as hostile: it is bounds-checked, lengths are
// capped, and a malformed packet gives an Error, never an overread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/sftp/attributes.h"

namespace velnor::ssh::sftp {

// Reads big-endian fields from one packet body. Each getter returns false, and leaves the
// output untouched, when the field does not fit in what is left. Thread safety: a plain value.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  bool u8(std::uint8_t& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  // A length-prefixed string of at most `maxLength` bytes; the view points into the packet.
  bool string(std::string_view& out, std::size_t maxLength = SIZE_MAX);
  bool attributes(Attributes& out);
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct StatusReply {
  std::uint32_t code = 0;
  std::string message;  // may be empty: some servers omit it
};
struct HandleReply {
  std::string handle;
};
struct DataReply {
  std::string data;
};
struct NameEntry {
  std::string name;  // the server's `longname` is skipped: nothing shows it
  Attributes attributes;
};
struct NameReply {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attributes attributes;
};
struct ExtendedReply {
  std::string data;  // the extension's own payload
};
using ReplyBody = std::variant<StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

struct Reply {
  std::uint32_t id = 0;
  ReplyBody body;
};

struct VersionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data; in server order
};

// What limits@openssh.com reports; 0 means "no limit given".
struct Limits {
  std::uint64_t maxPacketLength = 0;
  std::uint64_t maxReadLength = 0;
  std::uint64_t maxWriteLength = 0;
  std::uint64_t maxOpenHandles = 0;
};

// A reply packet body (type byte onward, without the length field). VERSION is not a reply.
platform::Result<Reply> parseReply(std::string_view body);
// The body of the VERSION packet that answers INIT.
platform::Result<VersionReply> parseVersion(std::string_view body);
// The payload of the EXTENDED_REPLY to a limits@openssh.com request.
platform::Result<Limits> parseLimits(std::string_view data);

// Cuts a byte stream into packet bodies. Thread safety: one thread at a time.
class PacketFramer {
 public:
  void append(std::string_view bytes);
  // The next complete packet body (valid until the next call of append or next), nullopt when
  // more bytes are needed, or an Error when the length field is out of range; after an Error
  // the stream cannot be resynchronised.
  platform::Result<std::optional<std::string_view>> next();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace velnor::ssh::sftp
