#include "platform/ssh/detail/handshake.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <variant>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/error.h"
#include "platform/ssh/private_key.h"

namespace velnor::ssh {

namespace {

// libssh 0.10's default host-key algorithms, in its order (kex.c, DEFAULT_HOSTKEYS).
const std::vector<std::string> kDefaultHostKeys = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

std::vector<std::string> family(const std::string& keyType) {
  if (keyType == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  return {keyType};
}

platform::Error timedOut(const std::string& host) {
  return makeError(ErrorCode::timedOut, "Timeout connecting to " + host);
}

std::string methodList(int methods) {
  std::vector<std::string> names;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) names.push_back("publickey");
  if (methods & SSH_AUTH_METHOD_PASSWORD) names.push_back("password");
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) names.push_back("keyboard-interactive");
  if (methods & SSH_AUTH_METHOD_HOSTBASED) names.push_back("hostbased");
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out.empty() ? "none" : out;
}

// Maps the answer of one authentication call.
platform::Result<void> authAnswer(ssh_session session, int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return {};
    case SSH_AUTH_DENIED:
      return makeError(ErrorCode::authenticationFailed, lastErrorText(session));
    case SSH_AUTH_PARTIAL:
      return makeError(ErrorCode::partialAuthentication, "Partial authentication: the server wants more methods (" +
                                                             methodList(ssh_userauth_list(session, nullptr)) + ")");
    default:
      return libsshError(session);
  }
}

}  // namespace

std::string hostKeyAlgorithms(const std::string& preferred) {
  if (preferred.empty()) return {};
  std::vector<std::string> order = family(preferred);
  for (const auto& name : kDefaultHostKeys) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  std::string out;
  for (const auto& n : order) out += (out.empty() ? "" : ",") + n;
  return out;
}

void setSessionTimeout(ssh_session session, std::chrono::milliseconds timeout) {
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  long seconds = ms / 1000;
  long usec = (ms % 1000) * 1000;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

platform::Result<void> configureSession(ssh_session session, const ConnectOptions& options, int fd) {
  const std::string* user = nullptr;
  std::visit([&](const auto& m) { user = &m.user; }, options.auth);
  int no = 0;
  int yes = 1;
  unsigned int port = static_cast<unsigned int>(options.port);
  socket_t socket = fd;
  bool ok = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HOST, options.host.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_USER, user->c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes) == SSH_OK &&
            // Trust is the host-key hook's alone: libssh must not read or order by a user's files.
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  if (ok) {
    std::string hostKeys = hostKeyAlgorithms(options.preferredHostKeyAlgorithm);
    if (!hostKeys.empty()) ok = ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) == SSH_OK;
  }
  if (ok) ok = ssh_options_set(session, SSH_OPTIONS_FD, &socket) == SSH_OK;
  if (!ok) return libsshError(session, "Invalid connection settings");
  return {};
}

platform::Result<HostKey> serverHostKey(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
    return libsshError(session, "The server sent no host key");
  }
  KeyHandle key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return platform::Error{"The server's host key cannot be encoded", 0};
  }
  std::string base64(b64);
  ssh_string_free_char(b64);
  auto blob = platform::base64DecodeStrict(base64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (!blob || type == nullptr) return platform::Error{"The server's host key cannot be encoded", 0};
  return HostKey{type, std::string(blob->begin(), blob->end()), std::move(base64)};
}

platform::Result<void> keyExchange(LoginPacer& pacer) {
  ssh_session session = pacer.session();
  auto rc = pacer.run(LoginStep::keyExchange, SSH_AGAIN, [&] { return ssh_connect(session); });
  if (!rc) return rc.error();
  if (*rc == SSH_OK) return {};
  std::string text = lastErrorText(session);
  if (text.empty()) return timedOut(pacer.host());
  return platform::Error{text, 0};
}

platform::Result<void> authenticate(LoginPacer& pacer, const AuthMethod& method) {
  ssh_session session = pacer.session();
  auto none = pacer.run(LoginStep::authNone, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(session, nullptr); });
  if (!none) return none.error();
  const int rc = *none;
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return authAnswer(session, rc);
  const int methods = ssh_userauth_list(session, nullptr);

  if (const auto* password = std::get_if<PasswordAuth>(&method)) {
    if (!(methods & SSH_AUTH_METHOD_PASSWORD)) {
      return makeError(ErrorCode::passwordNotOffered,
                       "The server does not offer password authentication (offered: " + methodList(methods) + ")");
    }
    // libssh wants a C string; this copy is wiped when it goes.
    const std::size_t size = password->password ? password->password->size() : 0;
    platform::SecureBytes text(size + 1);
    if (size) std::memcpy(text.data(), password->password->data(), size);
    text.data()[size] = 0;
    auto answer = pacer.run(LoginStep::password, SSH_AUTH_AGAIN, [&] {
      return ssh_userauth_password(session, nullptr, reinterpret_cast<const char*>(text.data()));
    });
    if (!answer) return answer.error();
    return authAnswer(session, *answer);
  }
  const auto& publicKey = std::get<PublicKeyAuth>(method);
  if (!(methods & SSH_AUTH_METHOD_PUBLICKEY)) {
    return makeError(ErrorCode::publicKeyNotOffered,
                     "The server does not offer public-key authentication (offered: " + methodList(methods) + ")");
  }
  if (!publicKey.key) return platform::Error{"No private key given", 0};
  auto answer = pacer.run(LoginStep::publicKey, SSH_AUTH_AGAIN,
                          [&] { return ssh_userauth_publickey(session, nullptr, publicKey.key->handle()); });
  if (!answer) return answer.error();
  return authAnswer(session, *answer);
}

}  // namespace velnor::ssh
