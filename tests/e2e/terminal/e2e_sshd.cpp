// The test sshd for the browser tests: starts OpenSSH's sshd with the throwaway account, prints one
// JSON line (port, account, key files), and stops the server when its standard input ends.
// Prints {"unavailable": "..."} instead when servers cannot run here (not root, not CI).
// --no-password: the server offers no password authentication; --then-key: it wants a key after
// the password; --listen ADDRESS: sshd listens there too (an address of a network namespace the
// test made).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "tests/fixtures/ssh_servers.h"

namespace {
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace velnor::testing;
  if (auto why = serversUnavailable()) {
    std::cout << "{\"unavailable\":" << quoted(*why) << "}" << std::endl;
    return 0;
  }
  try {
    const TestAccount& account = testAccount();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto given = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    SshdOptions options{.passwordAuthentication = !given("--no-password")};
    if (given("--then-key")) options.extraConfig.emplace_back("AuthenticationMethods password,publickey");
    const auto listenAt = std::find(args.begin(), args.end(), "--listen");
    if (listenAt != args.end() && listenAt + 1 != args.end())
      options.extraConfig.push_back("ListenAddress " + *(listenAt + 1));
    SshdServer sshd(options);
    std::cout << "{\"port\":" << sshd.port() << ",\"user\":" << quoted(account.user)
              << ",\"password\":" << quoted(account.password) << ",\"home\":" << quoted(account.home.string())
              << ",\"key\":" << quoted(account.ed25519Key.string())
              << ",\"encryptedKey\":" << quoted(account.encryptedEd25519Key.string())
              << ",\"keyPassphrase\":" << quoted(account.keyPassphrase)
              << ",\"otherKeyPub\":" << quoted(account.unauthorizedKey.string() + ".pub") << "}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    sshd.stop();
  } catch (const std::exception& e) {
    std::cout << "{\"error\":" << quoted(e.what()) << "}" << std::endl;
    return 1;
  }
  return 0;
}
