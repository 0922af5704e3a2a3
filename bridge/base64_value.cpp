/*
 * Reserves the full base64 length, encodes into that buffer, then grows the string over the
 * written text.
 */
#include "bridge/base64_value.h"

#include "platform/base64.h"

namespace velnor::bridge {

json::string base64Value(std::span<const std::uint8_t> bytes) {
  const std::size_t size = platform::base64EncodedSize(bytes.size());
  json::string text;
  text.reserve(size);
  platform::base64EncodeTo(bytes, text.data());
  text.grow(size);
  return text;
}

}  // namespace velnor::bridge
