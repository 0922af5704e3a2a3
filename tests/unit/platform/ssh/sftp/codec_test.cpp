// Encoding and decoding of SFTP packets, with hand-made server packets.

#include <gtest/gtest.h>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/protocol.h"

namespace velnor::ssh::sftp {
namespace {

using namespace std::string_literals;

// Big-endian, built without PacketWriter, so the expected bytes do not depend on the code under
// test. u32(0x1a) gives the bytes 00 00 00 1a.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The high half goes first.
std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
// An SFTP string: its length in four bytes, then the raw bytes, which may include NUL.
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string type(PacketType t) { return std::string(1, static_cast<char>(t)); }
// A packet body: type, request id 7, fields.
std::string body(PacketType t, std::string_view fields) { return type(t) + u32(7) + std::string(fields); }

TEST(SftpPacketWriter, EncodesInitAndRequests) {
  // INIT has no request id, so its length is 1 for the type plus 4 for the version.
  EXPECT_EQ(PacketWriter(PacketType::init).u32(3).finish(), u32(5) + "\x01"s + u32(3));
  // The length leaves out its own four bytes: type 1, id 4, path 4 + 2, open flags 4 and attribute
  // flags 4 make 19.
  EXPECT_EQ(PacketWriter(PacketType::open, 9).string("/a").u32(kOpenWriteCreateTruncate).attributes({}).finish(),
            u32(19) + "\x03"s + u32(9) + str("/a") + u32(0x1a) + u32(0));

  Attributes a;
  // Needs more than 32 bits: the high word is 1 and the low word 2, so a lost or swapped half
  // would show.
  a.size = 0x100000002ull;
  a.permissions = 0100644;
  a.atime = std::chrono::sys_seconds(std::chrono::seconds(1));
  a.mtime = std::chrono::sys_seconds(std::chrono::seconds(2));
  std::string packet = PacketWriter(PacketType::setstat, 1).attributes(a).finish();
  // Skips the length, type and id, which take 4 + 1 + 4 = 9 bytes. The owner is not set, so
  // neither its flag nor its fields may appear.
  EXPECT_EQ(packet.substr(9),
            u32(kAttrSize | kAttrPermissions | kAttrAcModTime) + u64(0x100000002ull) + u32(0100644) + u32(1) + u32(2));
  // What the writer encodes, the reader decodes.
  ByteReader r(std::string_view(packet).substr(9));
  Attributes back;
  ASSERT_TRUE(r.attributes(back));
  EXPECT_EQ(back, a);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SftpPacketReader, ParsesValidReplies) {
  auto status = parseReply(body(PacketType::status, u32(2) + str("No such file") + str("en")));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->id, 7u);
  EXPECT_EQ(std::get<StatusReply>(status->body).code, 2u);
  EXPECT_EQ(std::get<StatusReply>(status->body).message, "No such file");

  // Older servers send the code alone.
  auto bare = parseReply(body(PacketType::status, u32(4)));
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<StatusReply>(bare->body).message, "");

  auto handle = parseReply(body(PacketType::handle, str("h1")));
  ASSERT_TRUE(handle);
  EXPECT_EQ(std::get<HandleReply>(handle->body).handle, "h1");

  // Starts with a NUL, so code that treated the data as a C string would return nothing.
  auto data = parseReply(body(PacketType::data, str("\0\1\2"s)));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<DataReply>(data->body).data, "\0\1\2"s);

  // Fields follow in the fixed order of the protocol, whatever order the flags are written in:
  // size, uid, gid, permissions, access time, modification time, then the count of extended pairs
  // and the pairs.
  std::string attrs = u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended) + u64(42) +
                      u32(1000) + u32(100) + u32(040755) + u32(10) + u32(20) + u32(1) + str("x@y") + str("v");
  auto name = parseReply(
      body(PacketType::name, u32(2) + str("a") + str("-rw a") + u32(0) + str("dir") + str("drwx dir") + attrs));
  ASSERT_TRUE(name);
  const auto& entries = std::get<NameReply>(name->body).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  // Flags of zero leave the fields unset, which is different from set to zero.
  EXPECT_EQ(entries[0].attributes, Attributes{});
  EXPECT_EQ(entries[1].name, "dir");
  EXPECT_EQ(entries[1].attributes.size, 42u);
  EXPECT_EQ(entries[1].attributes.uid, 1000u);
  EXPECT_EQ(entries[1].attributes.permissions, 040755u);
  EXPECT_EQ(entries[1].attributes.atime->time_since_epoch().count(), 10);
  EXPECT_EQ(entries[1].attributes.mtime->time_since_epoch().count(), 20);

  // Four different values, so that fields read in the wrong order would show.
  auto ext = parseReply(body(PacketType::extendedReply, u64(1) + u64(2) + u64(3) + u64(4)));
  ASSERT_TRUE(ext);
  auto limits = parseLimits(std::get<ExtendedReply>(ext->body).data);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->maxPacketLength, 1u);
  EXPECT_EQ(limits->maxWriteLength, 3u);
  EXPECT_EQ(limits->maxOpenHandles, 4u);

  // VERSION carries no request id, so it is built without body() and has its own parser.
  auto version = parseVersion(type(PacketType::version) + u32(3) + str(kLimitsExtension) + str("1") +
                              str(kPosixRenameExtension) + str("1"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 3u);
  ASSERT_EQ(version->extensions.size(), 2u);
  EXPECT_EQ(version->extensions[1].first, kPosixRenameExtension);
}

TEST(SftpPacketReader, RefusesMalformedReplies) {
  // Claims 4294967295 entries where one follows. The reader has to notice that the bytes run out
  // and must not trust the number, for example to reserve memory.
  const std::string lyingCount = u32(0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string body;
  };
  // Most cases cut a packet in the middle of a field or state a length beyond its end. A data
  // length of 0xFFFFFFFF would come to 3 if the four length bytes were added to it in 32 bits, and
  // so pass a careless bounds check. The last case is a well-formed packet of a type that only a
  // client sends.
  const Case cases[] = {
      {"empty", ""},
      {"no request id", type(PacketType::status) + "\0\0"s},
      {"status without code", body(PacketType::status, "")},
      {"status message beyond packet", body(PacketType::status, u32(2) + u32(100) + "abc")},
      {"handle longer than 256 bytes", body(PacketType::handle, str(std::string(257, 'h')))},
      {"handle length beyond packet", body(PacketType::handle, u32(10) + "abc")},
      {"data length beyond packet", body(PacketType::data, u32(0x7FFFFFFF) + "abc")},
      {"data length wraps", body(PacketType::data, u32(0xFFFFFFFF))},
      {"name count lies", body(PacketType::name, lyingCount + str("a") + str("a") + u32(0))},
      {"name entry cut", body(PacketType::name, u32(1) + str("a") + str("a"))},
      {"name attrs cut", body(PacketType::name, u32(1) + str("a") + str("a") + u32(kAttrSize) + u32(0))},
      {"attrs size cut", body(PacketType::attrs, u32(kAttrSize) + u32(1))},
      {"attrs uid without gid", body(PacketType::attrs, u32(kAttrUidGid) + u32(1))},
      {"attrs permissions missing", body(PacketType::attrs, u32(kAttrPermissions))},
      {"attrs mtime missing", body(PacketType::attrs, u32(kAttrAcModTime) + u32(1))},
      {"attrs extended count lies", body(PacketType::attrs, u32(kAttrExtended) + lyingCount + str("a") + str("b"))},
      {"attrs extended data cut", body(PacketType::attrs, u32(kAttrExtended) + u32(1) + str("a") + u32(5))},
      {"unknown type", body(static_cast<PacketType>(99), "")},
      {"request type from server", body(PacketType::open, str("/etc/passwd"))},
  };
  for (const auto& c : cases) {
    auto r = parseReply(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, static_cast<int>(StatusCode::badMessage)) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("SFTP protocol error: ")) << c.name;
  }

  // Reuses Case, but these go to parseVersion, which expects the version number directly after the
  // type.
  const Case versions[] = {
      {"empty", ""},
      {"not VERSION", type(PacketType::status) + u32(3)},
      {"no version number", type(PacketType::version) + "\0"s},
      {"extension without data", type(PacketType::version) + u32(3) + str("a")},
      {"extension name cut", type(PacketType::version) + u32(3) + u32(9) + "ab"},
  };
  for (const auto& c : versions) EXPECT_FALSE(parseVersion(c.body)) << c.name;
  // One of the four numbers is missing; a partial set of limits is refused as a whole.
  EXPECT_FALSE(parseLimits(u64(1) + u64(2) + u64(3)));
}

TEST(SftpPacketFramer, CutsStreamIntoPackets) {
  const std::string a = PacketWriter(PacketType::handle, 1).string("h").finish();
  // Larger than the packets around it, so that the last packet is found only if the framer
  // consumes exactly the right number of bytes.
  const std::string b = PacketWriter(PacketType::data, 2).string(std::string(70'000, 'd')).finish();
  const std::string stream = a + b + a;

  // Byte by byte, and all at once, give the same packets.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    PacketFramer framer;
    std::vector<std::string> got;
    for (std::size_t pos = 0; pos < stream.size(); pos += step) {
      framer.append(std::string_view(stream).substr(pos, step));
      // One append may complete several packets: with the whole stream at once, all three come out
      // here. With a step of 1 most appends complete none, and even the length arrives in pieces.
      for (;;) {
        auto next = framer.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        // Copied into a string of its own before the framer is used again.
        got.emplace_back(**next);
      }
    }
    ASSERT_EQ(got.size(), 3u) << step;
    // The framer hands out packets without their four length bytes.
    EXPECT_EQ(got[0], a.substr(4));
    EXPECT_EQ(got[1], b.substr(4));
    EXPECT_EQ(got[2], a.substr(4));
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

TEST(SftpPacketFramer, RefusesLengthsOutOfRange) {
  struct Case {
    const char* name;
    std::uint32_t length;
  };
  // A type and a request id take five bytes, so 4 is too short.
  const Case cases[] = {
      {"zero", 0},
      {"shorter than a header", 4},
      {"above 256 KiB plus header", static_cast<std::uint32_t>(kMaxIncomingPacket + 1)},
      {"4 GiB", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    PacketFramer framer;
    // No body follows the length: the framer must refuse on the length alone and not buffer
    // towards it.
    framer.append(u32(c.length));
    auto next = framer.next();
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error().code, static_cast<int>(StatusCode::badMessage)) << c.name;
  }
  // The largest allowed length just waits for its bytes.
  PacketFramer framer;
  framer.append(u32(static_cast<std::uint32_t>(kMaxIncomingPacket)));
  auto next = framer.next();
  ASSERT_TRUE(next);
  // A result without a packet means that more bytes are needed, which is neither a packet nor an
  // error.
  EXPECT_FALSE(*next);
}

TEST(SftpErrors, StatusTextPrefersServerMessage) {
  EXPECT_EQ(statusError(2, "").message, "No such file");
  EXPECT_EQ(statusError(3, "").message, "Permission denied");
  EXPECT_EQ(statusError(2, "nope").message, "nope");
  EXPECT_EQ(statusError(2, "nope").code, 2);
  // A code without a text of its own still gives a message that names the number.
  EXPECT_EQ(statusError(77, "").message, "SFTP error 77");
  // A code that would collide with the client's own keeps a generic one.
  EXPECT_EQ(statusError(kErrorTimedOut, "").code, static_cast<int>(StatusCode::failure));
}

}  // namespace
}  // namespace velnor::ssh::sftp
