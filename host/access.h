#pragma once
// Who may use the host: the per-start token and the served origin; request-target helpers.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velnor::host {

// 32 random bytes in lower-case hex, new at every call.
platform::Result<std::string> newAccessToken();

// Decodes %XX escapes (and '+' as a space when `plusIsSpace`); none for a broken escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// The path part of a request target ("/a/b?x=1" → "/a/b").
std::string_view targetPath(std::string_view target);

// The decoded value of `key` in the target's query; none when absent or badly escaped.
std::optional<std::string> queryValue(std::string_view target, std::string_view key);

// Thread safety: immutable after construction.
class AccessPolicy {
 public:
  AccessPolicy(std::string token, std::string origin) : token_(std::move(token)), origin_(std::move(origin)) {}

  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

  // True when the target's query carries the token and `origin` is the served origin exactly.
  bool allows(std::string_view target, std::string_view origin) const;
  // True for a Host header naming this server: "127.0.0.1:PORT" or "localhost:PORT". Any other
  // name is a page of another site that resolved its name to us (DNS rebinding).
  bool servesHost(std::string_view host) const;

 private:
  std::string token_;
  std::string origin_;  // "http://127.0.0.1:PORT"
};

}  // namespace velnor::host
