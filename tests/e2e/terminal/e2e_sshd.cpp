// The test sshd for the browser tests: starts OpenSSH's sshd with the throwaway account, prints one
// JSON line (port, account, key files), and stops the server when its standard input ends.
// Prints {"unavailable": "..."} instead when servers cannot run here (not root, not CI).
// `--listen ADDRESS`: sshd listens there too (an address of a network namespace the test made).
#include <iostream>
#include <string>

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
  SshdOptions options;
  if (argc == 3 && std::string(argv[1]) == "--listen")
    options.extraConfig.push_back(std::string("ListenAddress ") + argv[2]);
  if (auto why = serversUnavailable()) {
    std::cout << "{\"unavailable\":" << quoted(*why) << "}" << std::endl;
    return 0;
  }
  try {
    const TestAccount& account = testAccount();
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
