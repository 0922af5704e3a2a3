#pragma once
// The steps of bringing a libssh session up: options, host key, authentication.

#include <libssh/libssh.h>

#include <chrono>
#include <string>

#include "platform/result.h"
#include "platform/ssh/connect_options.h"
#include "platform/ssh/detail/login_pacer.h"

namespace velnor::ssh {

// Host-key algorithms to offer: libssh 0.10's default list with the family of `preferred`
// ("ssh-rsa" stands for rsa-sha2-512 and rsa-sha2-256) moved to the front. Empty `preferred`:
// empty result (leave libssh's default alone).
std::string hostKeyAlgorithms(const std::string& preferred);

// Sets every option of a new session; `fd` is handed to libssh, which then owns it.
platform::Result<void> configureSession(ssh_session session, const ConnectOptions& options, int fd);

// The key exchange. Errors: timedOut, closed, or libssh's text.
platform::Result<void> keyExchange(LoginPacer& pacer);

// Bounds libssh's blocking calls; at least 1 ms.
void setSessionTimeout(ssh_session session, std::chrono::milliseconds timeout);

// The host key the server proved it holds in the handshake.
platform::Result<HostKey> serverHostKey(ssh_session session);

// ssh_userauth_none, then the method. Errors: passwordNotOffered, publicKeyNotOffered,
// authenticationFailed (libssh's "Access denied for ..." text), partialAuthentication, timedOut,
// closed, or libssh's text.
platform::Result<void> authenticate(LoginPacer& pacer, const AuthMethod& method);

}  // namespace velnor::ssh
