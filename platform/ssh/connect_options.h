#pragma once
// What a caller says about one SSH connection: where, how to log in, how to judge the host key,
// the time-out, and the pty of a shell. The types other rooms build connections with.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/ssh/auth_method.h"

namespace velnor::ssh {

struct Faults;

// The server's host key as the handshake delivered it.
struct HostKey {
  std::string algorithm;  // as OpenSSH writes it: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"
  std::string blob;       // the SSH wire encoding of the public key
  std::string base64;     // standard base64 of `blob`
};

// Called once per handshake, before any credential is sent. An Error aborts the connection and
// is what connect() returns, unchanged. Runs on the thread that called connect().
using HostKeyHook = std::function<platform::Result<void>(const HostKey& key)>;

struct ConnectOptions {
  std::string host;
  int port = 22;
  AuthMethod auth;
  HostKeyHook hostKeyHook;  // required
  // A host-key algorithm already trusted for this host ("ssh-rsa", "ssh-ed25519", ...): offered
  // first, so a host pinned with that key type is not offered another one. Empty: libssh's order.
  std::string preferredHostKeyAlgorithm;
  // Bounds TCP connect (or the forwarding channel) + handshake + authentication together; also
  // bounds each later channel open and request.
  std::chrono::milliseconds timeout{30'000};
  // Tests only: makes guarded library calls fail and hooks into connect() (faults.h).
  std::shared_ptr<Faults> faults;
};

// Pseudo-terminal request of a shell. No terminal modes are sent. libssh 0.10's pty and
// window-change requests carry no pixel sizes: the server always gets 0 x 0 pixels.
struct PtyRequest {
  std::string term = "xterm-256color";
  int cols = 80;
  int rows = 24;
  int pixelWidth = 0;
  int pixelHeight = 0;
};

}  // namespace velnor::ssh
