#pragma once
// The session's own error value: a user-facing text and an optional failure code.

#include <optional>
#include <string>

#include "platform/result.h"

namespace velnor::plugins {

// Thread safety: a plain value type.
struct Failure {
  std::string description;
  std::optional<std::string> code;  // none: the end report classifies the error itself
  int errorCode = 0;                // the code of the platform::Error it came from, for classifying

  platform::Error toError() const { return platform::Error{description, errorCode}; }
  static Failure from(const platform::Error& error) { return Failure{error.message, std::nullopt, error.code}; }
};

// The one error of building a session from its options.
inline constexpr const char* kInvalidJumpText = "Ungültige Jump-Host-Angaben.";

}  // namespace velnor::plugins

namespace velnor::plugins {

// The failure code of an error without a code of its own; `ready` is whether the session had
// reached its shell.
std::string classify(const Failure& error, bool ready);

// True when the error is a jump host's refusal to open the forwarding channel.
bool isChannelRejected(const Failure& error);

}  // namespace velnor::plugins
