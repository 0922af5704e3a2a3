#pragma once
// Text clean-up shared by the key operations: line-end normalising and Unicode-aware trimming.

#include <cstddef>
#include <string_view>

#include "platform/crypto.h"

namespace velnor::plugins {

// Byte length of the whitespace or newline character (ASCII or Unicode: tab to CR, space, NEL,
// no-break and typographic spaces, line and paragraph separators, ideographic space) that
// starts at `text[pos]`, or 0 when none starts there.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos);

// CR LF and lone CR become LF; whitespace and newlines at both ends are removed. The result may
// hold a private key, so it wipes itself. Thread safety: any thread.
platform::SecureBytes normalizedKeyText(std::string_view text);

// `text` without any whitespace or newline character. Wipes itself, as above.
platform::SecureBytes withoutWhitespace(std::string_view text);

}  // namespace velnor::plugins
