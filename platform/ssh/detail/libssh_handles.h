#pragma once
// RAII owners of libssh handles. Only for the .cpp files of this folder.

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct CStringFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};

using SessionHandle = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;
using CStringHandle = std::unique_ptr<char, CStringFree>;

// libssh's text of the last failed call on `session`; read right after that call (sticky).
inline std::string lastErrorText(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text ? std::string(text) : std::string();
}

// The session can still carry traffic. After a packet libssh had to refuse (a stray
// USERAUTH_SUCCESS, a key exchange it cannot follow) ssh_is_connected() stays true while every
// later call fails: the session is in its error state, which only the status shows.
inline bool sessionUsable(ssh_session session) {
  return ssh_is_connected(session) != 0 && (ssh_get_status(session) & SSH_CLOSED_ERROR) == 0;
}

// The error of a failed call: libssh's text, or `fallback` where libssh left none.
inline platform::Error libsshError(ssh_session session, std::string fallback = "Connection lost") {
  std::string text = lastErrorText(session);
  return platform::Error{text.empty() ? std::move(fallback) : std::move(text), 0};
}

}  // namespace velnor::ssh
