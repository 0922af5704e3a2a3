/*
 * Builds and parses WebSocket frames. WsFrameReader::feed() takes the stream in pieces of any size
 * and alternates between header and payload: headerComplete() checks a header and sets up the
 * frame's state, and frameComplete() turns finished frames into events. Control frames collect in
 * a buffer of their own, so a ping between two fragments leaves the message intact. After a
 * protocol failure or a close frame ended_ is set, and further input is ignored.
 */
#include "host/ws_frames.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velnor::host {

namespace {
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint64_t kMaxControlPayload = 125;

bool isControl(WsOpcode op) { return (static_cast<std::uint8_t>(op) & 0x08) != 0; }

bool knownOpcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Header length once the first two bytes are known.
std::size_t headerLength(const WsHeader& h) {
  const std::uint8_t len7 = h[1] & 0x7f;
  std::size_t n = 2;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  if ((h[1] & kMasked) != 0) n += 4;
  return n;
}
}  // namespace

std::size_t wsFrameHeader(WsHeader& out, WsOpcode opcode, std::uint64_t size, const std::uint8_t* mask) {
  // The final bit is set on every header made here, so each frame is a whole message and is never
  // continued.
  out[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = mask != nullptr ? kMasked : 0;
  std::size_t n = 2;
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(maskBit | size);
  } else if (size <= 0xffff) {
    // Lengths go out high byte first: a size of 300 becomes the code 126 and the bytes 1 and 44,
    // as 1 * 256 + 44 = 300.
    out[1] = static_cast<std::uint8_t>(maskBit | 126);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    n = 4;
  } else {
    out[1] = static_cast<std::uint8_t>(maskBit | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    n = 10;
  }
  if (mask != nullptr) {
    std::memcpy(out.data() + n, mask, 4);
    n += 4;
  }
  return n;
}

void wsMask(char* data, std::size_t size, const std::uint8_t mask[4], std::uint64_t offset) {
  // The mask repeats every four bytes, so one eight-byte word of it, turned to the offset,
  // covers any eight bytes in a row.
  std::uint8_t turned[8];
  // For offset 5 and the mask bytes a b c d this gives b c d a b c d a.
  for (std::size_t j = 0; j < 8; ++j) turned[j] = mask[(offset + j) % 4];
  std::uint64_t word;
  std::memcpy(&word, turned, sizeof word);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    // Copied with memcpy because data + i may not be aligned for a 64-bit load. Byte order does
    // not matter, since word was loaded in the same way.
    std::memcpy(&chunk, data + i, sizeof chunk);
    chunk ^= word;
    std::memcpy(data + i, &chunk, sizeof chunk);
  }
  // At most seven bytes are left, and i starts at a multiple of eight, so i % 8 begins at the
  // front of turned again.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ turned[i % 8]);
}

WsFrameReader::WsFrameReader(Role role, std::size_t maxMessage) : role_(role), maxMessage_(maxMessage) {}

bool WsFrameReader::fail(std::string reason, std::vector<Event>& events) {
  ended_ = true;
  events.push_back({Event::Kind::failed, std::move(reason), kWsCloseProtocolError});
  return false;
}

bool WsFrameReader::headerComplete(std::vector<Event>& events) {
  const std::uint8_t op = header_[0] & 0x0f;
  fin_ = (header_[0] & kFin) != 0;
  masked_ = (header_[1] & kMasked) != 0;
  if ((header_[0] & kReserved) != 0) return fail("reserved bits set", events);
  if (!knownOpcode(op)) return fail("unknown opcode", events);
  opcode_ = static_cast<WsOpcode>(op);
  if (masked_ != (role_ == Role::server)) {
    return fail(masked_ ? "masked frame from the server" : "unmasked frame from the client", events);
  }
  const std::uint8_t len7 = header_[1] & 0x7f;
  std::size_t at = 2;
  if (len7 == 126) {
    length_ = (std::uint64_t{header_[2]} << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    length_ = 0;
    for (int i = 0; i < 8; ++i) length_ = (length_ << 8) | header_[2 + static_cast<std::size_t>(i)];
    if ((length_ >> 63) != 0) return fail("frame length out of range", events);
    at = 10;
  } else {
    length_ = len7;
  }
  if (masked_) std::memcpy(mask_, header_.data() + at, 4);
  read_ = 0;

  // Control frames return before the message state is touched, as they may arrive in the middle of
  // a fragmented message.
  if (isControl(opcode_)) {
    if (!fin_ || length_ > kMaxControlPayload) return fail("fragmented or long control frame", events);
    control_.clear();
    return true;
  }
  if (opcode_ == WsOpcode::continuation && !inMessage_) return fail("continuation without a message", events);
  if (opcode_ != WsOpcode::continuation) {
    if (inMessage_) return fail("new message inside a fragmented one", events);
    inMessage_ = true;
    discarding_ = false;
    messageSize_ = 0;
    message_.clear();
  }
  // The size is checked before anything is held, so a huge declared length costs no memory.
  if (!discarding_ && length_ > maxMessage_ - std::min<std::uint64_t>(messageSize_, maxMessage_)) {
    // The room left is compared, not a sum that could overflow: with a limit of 100 and 60 bytes
    // so far, a fragment of 40 passes and one of 41 is discarded.
    discarding_ = true;
    message_ = std::string();
  }
  messageSize_ += length_;
  if (!discarding_) message_.reserve(static_cast<std::size_t>(messageSize_));
  return true;
}

void WsFrameReader::frameComplete(std::vector<Event>& events) {
  // Reset before the switch, because some cases return early and the next byte starts a new
  // header.
  inPayload_ = false;
  headerHave_ = 0;
  switch (opcode_) {
    case WsOpcode::ping:
      events.push_back({Event::Kind::ping, std::exchange(control_, {}), 0});
      break;
    case WsOpcode::pong:
      events.push_back({Event::Kind::pong, std::exchange(control_, {}), 0});
      break;
    case WsOpcode::close: {
      if (control_.size() == 1) {
        fail("close frame of one byte", events);
        return;
      }
      std::uint16_t code = kWsCloseNoCode;
      // The code comes high byte first, so 0x03 0xE8 is 3 * 256 + 232 = 1000; what follows it is
      // the reason text.
      if (control_.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                          static_cast<std::uint8_t>(control_[1]));
      }
      ended_ = true;
      events.push_back({Event::Kind::close, control_.size() > 2 ? control_.substr(2) : std::string(), code});
      break;
    }
    case WsOpcode::continuation:
    case WsOpcode::text:
    case WsOpcode::binary:
      // More fragments follow, so message_ keeps what it has and no event is given yet.
      if (!fin_) return;
      inMessage_ = false;
      // An oversized message is read to its end and reported once, with its last frame, so the
      // reader stays in step with the stream.
      if (discarding_) {
        discarding_ = false;
        events.push_back({Event::Kind::oversized, {}, 0});
      } else {
        events.push_back({Event::Kind::message, std::move(message_), 0});
        message_ = std::string();
      }
      break;
  }
}

void WsFrameReader::feed(const char* data, std::size_t size, std::vector<Event>& events) {
  while (size > 0 && !ended_) {
    if (!inPayload_) {
      // The header arrives in as many pieces as the stream likes.
      const std::size_t want = headerHave_ < 2 ? 2 : headerLength(header_);
      // Two bytes are wanted first because the second tells the full length: masked with length
      // code 126 makes 2 + 2 + 4 = 8. Nothing past the header is taken, so payload bytes stay for
      // the part below.
      const std::size_t take = std::min(want - headerHave_, size);
      std::memcpy(header_.data() + headerHave_, data, take);
      headerHave_ += take;
      data += take;
      size -= take;
      if (headerHave_ < 2 || headerHave_ < headerLength(header_)) continue;
      if (!headerComplete(events)) return;
      inPayload_ = true;
      // An empty payload has no bytes to wait for; without this, an empty ping at the end of the
      // input would be held back until more came.
      if (length_ == 0) frameComplete(events);
      continue;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - read_, size));
    std::string* target = isControl(opcode_) ? &control_ : (discarding_ ? nullptr : &message_);
    if (target != nullptr) {
      const std::size_t at = target->size();
      target->append(data, take);
      // read_ still counts only the earlier pieces, so the mask goes on where it stopped: after 5
      // payload bytes the next one uses mask byte 5 % 4 = 1.
      if (masked_) wsMask(target->data() + at, take, mask_, read_);
    }
    read_ += take;
    data += take;
    size -= take;
    if (read_ == length_) frameComplete(events);
  }
}

}  // namespace velnor::host
