#pragma once
// WebSocket framing (RFC 6455) without extensions: reading frames back into messages, and the
// header of a frame to send. The upgrade handshake is done elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor::host {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes this side sends.
constexpr std::uint16_t kWsCloseNormal = 1000;
constexpr std::uint16_t kWsCloseGoingAway = 1001;  // the host is shutting down
constexpr std::uint16_t kWsCloseProtocolError = 1002;
constexpr std::uint16_t kWsCloseNoCode = 1005;  // the peer's close frame carried no code

// Room for the longest header: two bytes, eight of length, four of mask.
using WsHeader = std::array<std::uint8_t, 14>;

// Writes the header of one final (unfragmented) frame of `size` bytes into `out` and returns its
// length. With a mask (a client's frames must have one) the payload must be masked with it.
std::size_t wsFrameHeader(WsHeader& out, WsOpcode opcode, std::uint64_t size, const std::uint8_t* mask = nullptr);

// XORs `data` with the mask, the way the frame at payload offset `offset` is masked.
void wsMask(char* data, std::size_t size, const std::uint8_t mask[4], std::uint64_t offset);

// Splits a byte stream into frames and puts messages back together. A server reads masked
// frames, a client unmasked ones; anything else, and every other breach of the framing rules,
// ends the stream with a failure event. Messages over the size limit are skipped to their last
// frame and reported without their text. Thread safety: one thread at a time.
class WsFrameReader {
 public:
  enum class Role { server, client };
  struct Event {
    enum class Kind { message, oversized, ping, pong, close, failed };
    Kind kind = Kind::message;
    std::string payload;     // message text, ping/pong data, or the failure's reason
    std::uint16_t code = 0;  // close: the peer's code; failed: the code to close with
  };

  WsFrameReader(Role role, std::size_t maxMessage);

  // Takes the next bytes of the stream and appends the events they complete. After a close or a
  // failure the rest of the stream is ignored.
  void feed(const char* data, std::size_t size, std::vector<Event>& events);
  bool ended() const { return ended_; }

 private:
  bool headerComplete(std::vector<Event>& events);  // false when the frame breaks the rules
  void frameComplete(std::vector<Event>& events);
  bool fail(std::string reason, std::vector<Event>& events);  // false, for the header checks

  const Role role_;
  const std::size_t maxMessage_;
  bool ended_ = false;

  // The frame being read.
  WsHeader header_{};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  bool fin_ = false;
  WsOpcode opcode_ = WsOpcode::continuation;
  std::uint8_t mask_[4] = {};
  bool masked_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t read_ = 0;  // payload bytes of the frame read so far

  // The message being put together.
  bool inMessage_ = false;
  bool discarding_ = false;
  std::uint64_t messageSize_ = 0;
  std::string message_;
  std::string control_;
};

}  // namespace velnor::host
