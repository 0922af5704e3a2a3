#pragma once
// Standard base64 (RFC 4648 alphabet, padded, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// The text's length for `bytes` bytes, and the text written to `out`, which has that much room:
// for building the text in place inside another string.
std::size_t base64EncodedSize(std::size_t bytes);
void base64EncodeTo(std::span<const std::uint8_t> bytes, char* out);
std::string base64Encode(std::string_view bytes);

// Strict decode: only alphabet characters with correct padding; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

// Decode that skips every character outside the alphabet (and '='), as the web layer's texts
// may carry line breaks or spaces. nullopt when what remains is not valid base64: its length,
// counting the '=', not a multiple of four, or padding anywhere but at the end.
std::optional<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text);

}  // namespace velnor::platform
