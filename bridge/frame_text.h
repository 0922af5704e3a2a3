#pragma once
// Frame text: byte for byte what Boost.JSON's serializer writes, but a string that needs no
// escaping (base64 never does) is appended in one piece instead of character by character.

#include <string>

#include "bridge/json.h"

namespace velnor::bridge {

// The JSON text of `value`, equal to json::serialize(value) but that it is always valid JSON in
// UTF-8: a non-finite number is written as null, and a string that is not UTF-8 has each
// invalid sequence replaced by U+FFFD. Thread safety: any thread.
std::string toFrameText(const Value& value);
std::string toFrameText(const Object& object);
// The same text, for a frame that carries a secret: written into room reserved for its worst
// case, so that no shorter buffer held part of it and was freed unwiped.
std::string toSecretFrameText(const Object& object);

}  // namespace velnor::bridge
