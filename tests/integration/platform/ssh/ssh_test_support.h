#pragma once
// Helpers for the SSH layer's integration tests: a test names its servers and what differs in
// its options, these supply the throwaway account, accept-any host keys and the time-out.
//
//   SshdServer sshd;
//   auto client = connected(sshd);                          // password login
//   auto next = connected(options(target, keyAuth(...)), client.get());

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/client.h"
#include "platform/ssh/private_key.h"
#include "tests/fixtures/process_counts.h"
#include "tests/fixtures/server_suite.h"
#include "tests/fixtures/ssh_servers.h"

namespace velnor::ssh::test {

using velnor::testing::AsyncSshOptions;
using velnor::testing::AsyncSshServer;
using velnor::testing::DropbearServer;
using velnor::testing::openFds;
using velnor::testing::SshdOptions;
using velnor::testing::SshdServer;
using velnor::testing::testAccount;
using velnor::testing::threads;

// A test server: sshd, dropbear or the asyncssh script.
template <class S>
concept TestServer = requires(const S& server) {
  { server.host() } -> std::convertible_to<std::string>;
  { server.port() } -> std::convertible_to<int>;
};

inline HostKeyHook acceptAnyHostKey() {
  return [](const HostKey&) -> platform::Result<void> { return {}; };
}

inline AuthMethod passwordAuth(const std::string& password = velnor::testing::testAccount().password) {
  return PasswordAuth{velnor::testing::testAccount().user, std::make_shared<const platform::SecureBytes>(password)};
}

inline std::shared_ptr<const PrivateKey> loadKey(const std::filesystem::path& path, const std::string& type,
                                                 std::optional<std::string> passphrase = std::nullopt) {
  auto key = parseOpenSshPrivateKey(velnor::testing::readText(path), passphrase, type);
  if (!key) throw std::runtime_error("key " + path.string() + ": " + key.error().message);
  return *key;
}

inline AuthMethod keyAuth(const std::filesystem::path& path, const std::string& type,
                          std::optional<std::string> passphrase = std::nullopt) {
  return PublicKeyAuth{velnor::testing::testAccount().user, loadKey(path, type, passphrase)};
}

inline ConnectOptions options(const std::string& host, int port, AuthMethod auth = passwordAuth()) {
  ConnectOptions o;
  o.host = host;
  o.port = port;
  o.auth = std::move(auth);
  o.hostKeyHook = acceptAnyHostKey();
  o.timeout = std::chrono::seconds(10);
  return o;
}

inline ConnectOptions options(const TestServer auto& server, AuthMethod auth = passwordAuth()) {
  return options(server.host(), server.port(), std::move(auth));
}

inline ConnectOptions withFaults(ConnectOptions o, std::shared_ptr<Faults> faults) {
  o.faults = std::move(faults);
  return o;
}

// A connected client or a test failure.
inline std::shared_ptr<Client> connected(ConnectOptions o, Client* via = nullptr) {
  auto client = std::make_shared<Client>(std::move(o));
  auto ok = via ? client->connect(*via) : client->connect();
  if (!ok) throw std::runtime_error("connect failed: " + ok.error().message);
  return client;
}

// Logged in to `server` with the account's password, through `via` when given.
inline std::shared_ptr<Client> connected(const TestServer auto& server, Client* via = nullptr) {
  return connected(options(server), via);
}

// Reads shell output until it contains `needle`; what was read (less on an end).
inline std::string readUntil(Channel& shell, const std::string& needle) {
  std::string out;
  while (out.find(needle) == std::string::npos) {
    auto chunk = shell.read();
    if (!chunk.ok() || !chunk->has_value()) break;
    out += (*chunk)->bytes;
  }
  return out;
}

struct CommandResult {
  std::string out;
  std::string err;
  platform::Result<void> end;
  std::optional<int> status;
};

inline CommandResult run(Client& client, const std::string& command) {
  auto channel = client.exec(command);
  if (!channel) return {"", "", channel.error(), std::nullopt};
  CommandResult r{"", "", {}, std::nullopt};
  r.end = (*channel)->drain([&](Chunk&& c) { (c.tag == StreamTag::standardOutput ? r.out : r.err) += c.bytes; });
  r.status = (*channel)->exitStatus();
  return r;
}

// Takes descriptor numbers as they come free (in Faults::afterSessionFreed) and tells whether
// someone closed one of them since: a number closed twice. Thread safety: any thread.
class NumberSquatter {
 public:
  ~NumberSquatter() {
    for (int fd : fds_) ::close(fd);
  }
  // Takes the lowest free numbers, enough to include any just closed.
  void take() {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 32; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  // How many of the numbers taken no longer hold the descriptor that took them.
  int stolen() const {
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) return -1;
    std::lock_guard lock(mutex_);
    int n = 0;
    for (int fd : fds_) {
      struct stat st {};
      n += ::fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev;
    }
    return n;
  }
  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards fds_
  std::vector<int> fds_;
};

// Descriptors and threads this process holds.
struct Held {
  int fds;
  int tasks;
};

// What the process holds once a first connection to `server` has set up process-wide state
// (libssh, the resolver, the fixture's files), so that later counts compare like with like.
inline Held heldAfterWarmUp(const TestServer auto& server) {
  connected(server)->close();
  return {openFds(), threads()};
}

// Waits up to `limit` for `predicate`.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return predicate();
}

}  // namespace velnor::ssh::test
