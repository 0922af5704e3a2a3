/*
 * Maps whatever ended a session to a user text and a failure code. Errors of lower layers are
 * recognised by kind first; matching on text is the fallback. classify() builds on describe(), so
 * rewording a text there can change a code here.
 */
#include "plugins/ssh/failure.h"

#include <algorithm>
#include <cctype>

#include "platform/ssh/error.h"
#include "plugins/keys/key_error.h"
#include "plugins/keys/tofu_host_key_validator.h"

namespace velnor::plugins {

namespace {

using ssh::ErrorCode;
using ssh::hasCode;

const platform::Error* layerError(const SessionError& error) { return std::get_if<platform::Error>(&error); }

}  // namespace

// A Failure speaks for itself; for layer errors the first matching kind decides, and an
// unrecognised one keeps its own message.
std::string describe(const SessionError& error) {
  const auto* layer = layerError(error);
  if (layer == nullptr) return std::get<Failure>(error).description;
  if (KeyError::is(*layer)) return layer->message;
  if (HostKeyChangedError::is(*layer)) return std::string(HostKeyChangedError::kText);
  if (hasCode(*layer, ErrorCode::passwordNotOffered)) return "The server does not accept password authentication";
  if (hasCode(*layer, ErrorCode::publicKeyNotOffered)) return "The server does not accept this key";
  if (hasCode(*layer, ErrorCode::authenticationFailed)) return "Authentication failed (permission denied)";
  return layer->message;
}

std::string classify(const SessionError& error, const TofuHostKeyValidator* tofu, bool ready) {
  const auto* layer = layerError(error);
  // Comes first so that a changed host key outranks every other code. The validator's flag also
  // catches the case where a different error surfaced after the change was seen.
  if ((layer != nullptr && HostKeyChangedError::is(*layer)) || (tofu != nullptr && tofu->changed())) {
    return "hostkey-changed";
  }
  if (layer != nullptr) {
    for (auto code : {ErrorCode::passwordNotOffered, ErrorCode::publicKeyNotOffered, ErrorCode::hostBasedNotOffered,
                      ErrorCode::authenticationFailed, ErrorCode::partialAuthentication}) {
      if (hasCode(*layer, code)) return "auth-failed";
    }
    if (KeyError::is(*layer)) return "auth-failed";
  }
  // Reached by each Failure and by layer errors of no listed kind. "Cannot Decrypt key" gives
  // auth-failed through its lowercased text.
  std::string lower = describe(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("passphrase") != std::string::npos || lower.find("decrypt") != std::string::npos) return "auth-failed";
  return ready ? "connection-closed" : "network-error";
}

bool isChannelRejected(const SessionError& error) {
  const auto* layer = layerError(error);
  if (layer != nullptr && hasCode(*layer, ErrorCode::channelCreationFailed)) return true;
  // Searches the raw message, not describe(), and is case-sensitive.
  const std::string text = layer != nullptr ? layer->message : std::get<Failure>(error).description;
  return text.find("channelSetupRejected") != std::string::npos ||
         text.find("administrativelyProhibited") != std::string::npos;
}

}  // namespace velnor::plugins
