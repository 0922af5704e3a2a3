#pragma once
// The user-facing error of the key operations.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace velnor::plugins {

// A key text that cannot be used, with the text shown to the user. Thread safety: a value type.
struct KeyError {
  static constexpr std::string_view kEmptyText =
      "SSH-Schlüssel ist leer oder konnte nicht gelesen werden. Bitte die Schlüsseldatei in der Verbindung neu "
      "auswählen.";
  static constexpr std::string_view kUnsupportedText =
      "Dieses Schlüsselformat wird auf dem iPhone noch nicht unterstützt. Bitte einen Ed25519-Schlüssel im "
      "OpenSSH-Format verwenden.";
  // Error::code and domain of a KeyError carried as a platform::Error.
  static constexpr int kCode = 0x4b455952;
  static constexpr platform::ErrorDomain kDomain{"key"};

  std::string description;

  static KeyError empty() { return KeyError{std::string(kEmptyText)}; }
  static KeyError unsupported() { return KeyError{std::string(kUnsupportedText)}; }

  platform::Error toError() const { return platform::Error{description, kCode, &kDomain}; }
  // True when `error` is a KeyError (so the session passes its text on unchanged).
  static bool is(const platform::Error& error) { return platform::hasCode(error, kDomain, kCode); }
};

}  // namespace velnor::plugins
