#pragma once
// Vector kernels of the base64 codec; whole blocks only, the caller does the rest.

#include <cstddef>
#include <cstdint>

namespace velnor::platform::base64_simd {

// True when this processor runs the kernels (checked once).
bool available();

// Encodes 24-byte blocks while at least 28 bytes are left to read. Returns the bytes consumed;
// the characters written are 4/3 of that.
std::size_t encodeBlocks(const std::uint8_t* in, std::size_t size, char* out);

// Decodes 32-character blocks of alphabet characters and stops before the first block that
// holds anything else. Returns the characters consumed; 3/4 of that is written, but each block
// stores 32 bytes, so `out` needs 8 bytes of room beyond the decoded size.
std::size_t decodeBlocks(const char* in, std::size_t size, std::uint8_t* out);

}  // namespace velnor::platform::base64_simd
