/*
 * Checks the list of host key algorithms that the client offers, given the algorithm of the key
 * already stored for a host. The first test compares whole lists as text and uses split() to look
 * for repeated names; the second hands the lists to a real libssh session to see that it accepts
 * them.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/ssh/detail/handshake.h"

namespace velnor::ssh {
namespace {

// An empty list gives no names, so the uniqueness check also holds for the case with nothing
// stored.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) out.push_back(name);
  return out;
}

// The names between ssh-ed25519 and the RSA pair. The ecdsa case spells its list out because its
// stored name moves out of this run to the front.
const std::string kRest =
    "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
    "sk-ecdsa-sha2-nistp256@openssh.com";

TEST(HostKeyOrder, TheStoredAlgorithmComesFirstAndTheRestKeepLibsshsOrder) {
  struct Case {
    const char* name;
    std::string preferred;
    std::string expected;
  } cases[] = {
      {"nothing stored: libssh's own default", "", ""},
      {"ed25519 stored", "ssh-ed25519", "ssh-ed25519," + kRest + ",rsa-sha2-512,rsa-sha2-256"},
      // A key stored as ssh-rsa is checked with either SHA-2 signature, strongest first.
      {"rsa stored", "ssh-rsa", "rsa-sha2-512,rsa-sha2-256,ssh-ed25519," + kRest},
      {"ecdsa stored", "ecdsa-sha2-nistp256",
       "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,sk-ssh-ed25519@openssh.com,"
       "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256"},
      {"one rsa signature stored", "rsa-sha2-256", "rsa-sha2-256,ssh-ed25519," + kRest + ",rsa-sha2-512"},
      {"a name libssh does not know leads, libssh drops it", "ssh-dss",
       "ssh-dss,ssh-ed25519," + kRest + ",rsa-sha2-512,rsa-sha2-256"},
  };
  for (const auto& c : cases) {
    const std::string order = hostKeyAlgorithms(c.preferred);
    EXPECT_EQ(order, c.expected) << c.name;
    // Each name once: a repeated name would make libssh refuse the whole list.
    const auto names = split(order);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << c.name;
  }
}

TEST(HostKeyOrder, LibsshTakesEveryListWeMake) {
  for (const char* preferred : {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp384", "rsa-sha2-512"}) {
    // A new session for each name, so no option set earlier can affect the result.
    ssh_session session = ssh_new();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms(preferred).c_str()), SSH_OK)
        << preferred;
    ssh_free(session);
  }
}

}  // namespace
}  // namespace velnor::ssh
