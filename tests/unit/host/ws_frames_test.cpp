/*
 * Feeds byte streams to the frame reader and checks the events that come out. clientFrame() builds
 * the frames with the same header and mask functions the host code offers, and readAll() cuts the
 * joined stream into pieces, so one reader has to carry its state from one feed() to the next.
 * Covered are joined fragments, the size limit, closing, framing errors and the opposite masking
 * rules of the two roles.
 */
#include "host/ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::host {
namespace {

using Event = WsFrameReader::Event;
using Kind = Event::Kind;

// Four different bytes, so that a mask applied from the wrong offset gives a wrong payload.
constexpr std::uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};

// One frame as a page's browser sends it: masked, and as it comes, possibly not final.
std::string clientFrame(std::uint8_t firstByte, const std::string& payload, bool masked = true) {
  WsHeader header;
  std::size_t n = wsFrameHeader(header, WsOpcode::text, payload.size(), masked ? kMask : nullptr);
  // Replaces the final bit, reserved bits and opcode together, so tests can also build frames that
  // are not valid. 0x81 is a whole text, 0x01 a text to be continued and 0x80 its last part; 0x88,
  // 0x89 and 0x8a are close, ping and pong.
  header[0] = firstByte;
  std::string body = payload;
  if (masked) wsMask(body.data(), body.size(), kMask, 0);
  return std::string(reinterpret_cast<const char*>(header.data()), n) + body;
}

// The events of all pieces gather in one vector, so the result should not depend on the piece
// size. The last piece may be shorter.
std::vector<Event> readAll(const std::string& stream, std::size_t piece, std::size_t max = 1u << 20) {
  WsFrameReader reader(WsFrameReader::Role::server, max);
  std::vector<Event> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.data() + at, std::min(piece, stream.size() - at), events);
  }
  return events;
}

TEST(WsFrames, MessagesComeBackWholeHoweverTheStreamIsCut) {
  const std::string small = "{\"type\":\"call\"}";
  const std::string medium(300, 'm');   // 16-bit length
  const std::string large(70000, 'L');  // 64-bit length
  const std::string stream =
      clientFrame(0x81, small) + clientFrame(0x81, medium) + clientFrame(0x81, large) + clientFrame(0x81, "");
  // Pieces of one byte split the length field and the mask key as well; the largest size hands
  // over the whole stream in one call.
  for (std::size_t piece : {1u, 3u, 7u, 4096u, 1u << 20}) {
    auto events = readAll(stream, piece);
    ASSERT_EQ(events.size(), 4u) << piece;
    EXPECT_EQ(events[0].payload, small) << piece;
    EXPECT_EQ(events[1].payload, medium) << piece;
    EXPECT_EQ(events[2].payload, large) << piece;
    EXPECT_EQ(events[3].payload, "") << piece;
    for (const auto& e : events) EXPECT_EQ(e.kind, Kind::message);
  }
}

TEST(WsFrames, FragmentsJoinAroundControlFrames) {
  // text "Hel" (not final), a ping in between, continuation "lo" (final), then a pong.
  const std::string stream =
      clientFrame(0x01, "Hel") + clientFrame(0x89, "are you there") + clientFrame(0x80, "lo") + clientFrame(0x8a, "");
  auto events = readAll(stream, 5);
  ASSERT_EQ(events.size(), 3u);
  // The ping comes first although "Hel" was sent before it: a control frame is reported at once,
  // the message only when its final part is in.
  EXPECT_EQ(events[0].kind, Kind::ping);
  EXPECT_EQ(events[0].payload, "are you there");
  EXPECT_EQ(events[1].kind, Kind::message);
  EXPECT_EQ(events[1].payload, "Hello");
  EXPECT_EQ(events[2].kind, Kind::pong);
}

TEST(WsFrames, OversizedMessageIsSkippedAndTheNextOneRead) {
  // The limit holds for the joined message: each fragment of 60 fits into 100, but 120 together do
  // not. Both fragments give a single oversized event, and reading goes on with the next frame.
  const std::string stream = clientFrame(0x01, std::string(60, 'a')) + clientFrame(0x80, std::string(60, 'b')) +
                             clientFrame(0x81, std::string(100, 'c')) + clientFrame(0x81, "after");
  auto events = readAll(stream, 16, /*max=*/100);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::oversized);
  EXPECT_EQ(events[1].kind, Kind::message);  // exactly at the limit
  EXPECT_EQ(events[1].payload, std::string(100, 'c'));
  EXPECT_EQ(events[2].payload, "after");
}

TEST(WsFrames, CloseEndsTheStream) {
  // The first two payload bytes are the code, high byte first: 0x03e9 is 3 * 256 + 233 = 1001. The
  // rest is the reason, and the frame after the close gives no event.
  const std::string withCode = clientFrame(0x88, std::string("\x03\xe9", 2) + "bye") + clientFrame(0x81, "ignored");
  auto events = readAll(withCode, 2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::close);
  EXPECT_EQ(events[0].code, 1001);
  EXPECT_EQ(events[0].payload, "bye");

  auto bare = readAll(clientFrame(0x88, ""), 1);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].code, kWsCloseNoCode);
}

TEST(WsFrames, BrokenFramingFailsWithAProtocolError) {
  std::string hugeLength = clientFrame(0x81, "");
  // Byte 1 now has the mask bit and the marker 127, which announces an eight-byte length. Those
  // bytes go in at index 2, ahead of the mask key; their count is given because the literal
  // contains zero bytes.
  hugeLength[1] = static_cast<char>(0x80 | 127);
  hugeLength.insert(2, std::string("\x80\0\0\0\0\0\0\0", 8));
  const struct {
    const char* name;
    std::string stream;
  } cases[] = {
      {"unmasked frame from the page", clientFrame(0x81, "x", /*masked=*/false)},
      {"reserved bit", clientFrame(0xc1, "x")},
      {"unknown opcode", clientFrame(0x83, "x")},
      {"fragmented ping", clientFrame(0x09, "x")},
      {"long control frame", clientFrame(0x89, std::string(126, 'p'))},
      {"continuation without a message", clientFrame(0x80, "x")},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b")},
      {"length with its top bit set", hugeLength},
      {"close of one byte", clientFrame(0x88, "\x03")},
  };
  for (const auto& c : cases) {
    // The valid frame at the end shows that a failure is final: it must not add a second event.
    auto events = readAll(c.stream + clientFrame(0x81, "after"), 3);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].kind, Kind::failed) << c.name;
    EXPECT_EQ(events[0].code, kWsCloseProtocolError) << c.name;
    EXPECT_FALSE(events[0].payload.empty()) << c.name;
  }
}

TEST(WsFrames, ClientReadsUnmaskedServerFrames) {
  WsFrameReader reader(WsFrameReader::Role::client, 1u << 20);
  std::vector<Event> events;
  const std::string frame = clientFrame(0x81, "from the host", /*masked=*/false);
  reader.feed(frame.data(), frame.size(), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "from the host");
  // The masking rule is reversed for a client: the same frame form a server demands is a protocol
  // failure here.
  const std::string masked = clientFrame(0x81, "x");
  reader.feed(masked.data(), masked.size(), events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, Kind::failed);
}

TEST(WsFrames, MaskingInPiecesEqualsMaskingWhole) {
  std::string whole(1000, '\0');
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 7);
  std::string pieces = whole;
  wsMask(whole.data(), whole.size(), kMask, 0);
  // The pieces start at 0, 1, 4, 11, 26 and so on, mostly not at multiples of four, so the result
  // is right only if wsMask() picks its key byte from the offset passed last.
  for (std::size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 2 + 1) {
    const std::size_t n = std::min(step, pieces.size() - at);
    wsMask(pieces.data() + at, n, kMask, at);
  }
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace velnor::host
