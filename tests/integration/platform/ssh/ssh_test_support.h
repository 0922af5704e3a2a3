#pragma once
// Helpers for the SSH layer's integration tests.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "platform/ssh/client.h"
#include "platform/ssh/private_key.h"
#include "tests/fixtures/process_counts.h"
#include "tests/fixtures/server_suite.h"
#include "tests/fixtures/ssh_servers.h"

namespace velnor::ssh::test {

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

// A connected client or a test failure.
inline std::shared_ptr<Client> connected(ConnectOptions o, Client* via = nullptr) {
  auto client = std::make_shared<Client>(std::move(o));
  auto ok = via ? client->connect(*via) : client->connect();
  if (!ok) throw std::runtime_error("connect failed: " + ok.error().message);
  return client;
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

using velnor::testing::openFds;
using velnor::testing::threads;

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
