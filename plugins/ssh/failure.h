#pragma once
// The session's own error value, the errors that can end a session, and how the end report
// turns them into a user text and a failure code.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/result.h"

namespace velnor::plugins {

class TofuHostKeyValidator;

// Thread safety: a plain value type.
struct Failure {
  std::string description;
  std::optional<std::string> code;  // none: the end report classifies the error itself
};

// The one error of building a session from its options.
inline constexpr const char* kInvalidJumpText = "Ungültige Jump-Host-Angaben.";
// The text of an exception that carries none.
inline constexpr const char* kUnknownErrorText = "Unbekannter Fehler.";
// What readyClient() answers before the shell is up and after the connection is gone.
inline constexpr const char* kSessionGoneText = "Sitzung getrennt.";

// What ended a session: its own Failure, or an error of a layer below (the SSH layer, the
// host-key check, the key parser) exactly as it came, so it is told apart by its kind.
using SessionError = std::variant<Failure, platform::Error>;

// A value, or the SessionError that stopped a step. Thread safety: a plain value type.
template <class T>
class SessionResult {
 public:
  SessionResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  SessionResult(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  SessionResult(platform::Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  SessionResult(SessionError error) : v_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const SessionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SessionError> v_;
};

// The user text of an error: a Failure's description, a key error's text, fixed texts for the
// host-key change and the SSH layer's authentication refusals, else the error's own text.
std::string describe(const SessionError& error);

// The failure code of an error that carries none of its own; `tofu` is the validator of the
// endpoint in work (or null), `ready` whether the session had reached its shell.
std::string classify(const SessionError& error, const TofuHostKeyValidator* tofu, bool ready);

// True when the error is a refused channel open (the SSH layer's kind; not a channel the server
// could not open, such as a forwarding whose target refused the connection), or its text names
// the refusal with one of the two words other SSH stacks use.
bool isChannelRejected(const SessionError& error);

}  // namespace velnor::plugins
