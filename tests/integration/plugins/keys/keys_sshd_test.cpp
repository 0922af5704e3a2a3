// Host keys and user keys against a real OpenSSH sshd: OpenSSH reads the known-hosts file we
// write, generated keys log in, parsed keys authenticate through libssh.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <memory>

#include "platform/container.h"
#include "platform/ssh/private_key.h"
#include "plugins/keys/host_key_store.h"
#include "plugins/keys/key_methods.h"
#include "plugins/keys/known_hosts_text.h"
#include "plugins/keys/ssh_keys.h"
#include "plugins/keys/tofu_host_key_validator.h"
#include "tests/fixtures/server_suite.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/unit/plugins/keys/test_support.h"

namespace velnor::plugins {
namespace {

using keys_test::quote;
using keys_test::readText;
using keys_test::run;
using keys_test::TempDir;
using keys_test::writeText;

// Disconnects before freeing, so a session dropped by an exception halfway through `handshake`
// closes its connection too.
struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
// The string is allocated by libssh and has to go back through libssh's own function.
struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};

// Connects with libssh (no config, no known_hosts of its own) and hands the server's key to
// `validator` as the OpenSSH public-key text, as the SSH layer's hook does.
Session handshake(int port, TofuHostKeyValidator& validator, platform::Result<void>& verdict) {
  Session session(ssh_new());
  // `ssh_options_set` takes numbers by address, hence the named variables.
  const int zero = 0;
  const long timeout = 10;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, velnor::testing::testAccount().user.c_str());
  // Has to be set before connecting: `ssh_connect` would otherwise read the machine's ssh
  // configuration, which could change the options set here.
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  // Restricts the server to its ed25519 key. The tests store ed25519 keys for comparison, so a
  // mismatch means a different key and not merely a different type.
  ssh_options_set(session.get(), SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
  if (ssh_connect(session.get()) != SSH_OK) throw std::runtime_error(ssh_get_error(session.get()));
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session.get(), &raw) != SSH_OK) throw std::runtime_error("no host key");
  // Owned at once, so the throw below does not leak it.
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) throw std::runtime_error("no base64");
  std::unique_ptr<char, CharFree> owned(b64);
  // Builds the type name, a space and the base64 text, the form of a public-key line without its
  // comment. The verdict goes out through the parameter and a refusal does not stop the function,
  // so the caller gets the session in either case and decides what a refusal means.
  verdict = validator.validate(std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64);
  return session;
}

// sshd that takes keys only, from an authorized_keys file the suite writes.
struct KeyOnlySshd {
  // Members are initialised in the order they are declared, not the order written here: first the
  // directory, then the file in it, then the server configured with that file's path. Declaring
  // `sshd` earlier would hand it a path that is not yet set.
  KeyOnlySshd() : authorizedKeys(emptyKeysFile(dir)), sshd(keysFrom(authorizedKeys)) {}
  static std::filesystem::path emptyKeysFile(const TempDir& dir) {
    ::chmod(dir.path().c_str(), 0755);  // sshd reads authorized_keys as the account
    auto path = dir / "authorized_keys";
    writeText(path, "");
    ::chmod(path.c_str(), 0644);
    return path;
  }
  static velnor::testing::SshdOptions keysFrom(const std::filesystem::path& authorizedKeys) {
    velnor::testing::SshdOptions options;
    // With passwords off, a login that succeeds must have used a key.
    options.passwordAuthentication = false;
    // sshd looks in both files: the one in the account's home and the one this suite writes. With
    // StrictModes on it would also check the owner and mode of the file and the directories above
    // it, which a temporary directory made by the test process need not satisfy.
    options.extraConfig = {"AuthorizedKeysFile .ssh/authorized_keys " + authorizedKeys.string(), "StrictModes no"};
    return options;
  }
  // Declared first and so destroyed last: the server is gone before the directory holding its key
  // file.
  TempDir dir;
  std::filesystem::path authorizedKeys;
  velnor::testing::SshdServer sshd;
};

// One server serves all tests of the suite, and keys added by one test remain authorised for those
// that follow.
class KeysSshd : public velnor::testing::ServerSuite<KeyOnlySshd> {
 protected:
  static void authorize(const std::string& publicLine) {
    const auto& file = servers().authorizedKeys;
    // Rewrites the file with one more line. sshd reads it anew for each authentication, so no
    // restart is needed. The line must come without a newline of its own, as one is added here.
    writeText(file, readText(file) + publicLine + "\n");
  }
  static velnor::testing::SshdServer& sshd() { return servers().sshd; }
};

TEST_F(KeysSshd, SshKeygenFindsStoredEntriesForPort22AndOtherPorts) {
  TempDir dir;
  const auto file = dir / "known_hosts";
  HostKeyStore store(file);
  const std::string key = sshd().hostKeyLine("ed25519");
  for (const int port : {22, 2222}) {
    TofuHostKeyValidator validator("127.0.0.1", port, &store);
    ASSERT_TRUE(validator.validate(key).ok());
  }
  // `check` takes the finished name, with no port to add, and reports `added` for a name the store
  // has not seen.
  ASSERT_EQ(store.check("example.org", key), Verdict::added);
  for (const std::string name : {"127.0.0.1", "[127.0.0.1]:2222", "example.org"}) {
    const auto found = run("ssh-keygen -F " + quote(name) + " -f " + quote(file.string()));
    EXPECT_EQ(found.status, 0) << name;
    // Expects name and key in plain text on one line, so a hashed host name would not match.
    const std::string entry = std::string(name).append(" ").append(key);
    EXPECT_NE(found.output.find(entry), std::string::npos) << name << ":\n" << found.output;
  }
  // The same host with a port that was never stored: the lookup has to miss, which shows that the
  // port counts.
  EXPECT_NE(run("ssh-keygen -F '[127.0.0.1]:2200' -f " + quote(file.string())).status, 0);
}

TEST_F(KeysSshd, GeneratedKeyLogsInWithOpenSshTrustingOurKnownHostsFile) {
  TempDir dir;
  const platform::Container container(dir.path());
  auto generated = generateKey(GenerateKeyRequest{"velnor-test", "id_login"}, container);
  ASSERT_TRUE(generated.ok()) << generated.error().message;
  const std::string privatePath(generated->at("privateKeyPath").as_string());
  // Authorised before ssh runs; until then the server has no reason to accept the new key.
  authorize(std::string(generated->at("publicKey").as_string()));

  const auto knownHosts = dir / "known_hosts";
  HostKeyStore store(knownHosts);
  TofuHostKeyValidator validator(sshd().host(), sshd().port(), &store);
  // First contact: the validator accepts the key and writes the entry that ssh checks strictly
  // below.
  ASSERT_TRUE(validator.validate(sshd().hostKeyLine("ed25519")).ok());

  // The options shut out everything but the two files under test: no user configuration, no global
  // known-hosts file, no further identities from an agent. BatchMode makes ssh fail instead of
  // prompting, and strict checking makes it refuse a host without a matching entry.
  const std::string ssh =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null"
      " -o IdentitiesOnly=yes -o HostKeyAlgorithms=ssh-ed25519 -o ConnectTimeout=10 -p " +
      std::to_string(sshd().port()) + " -i " + quote(privatePath);
  // Input comes from /dev/null so that ssh does not read the test runner's own.
  const std::string target = " " + velnor::testing::testAccount().user + "@127.0.0.1 echo logged-in </dev/null";
  const auto ok = run(ssh + " -o UserKnownHostsFile=" + quote(knownHosts.string()) + target);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "logged-in\n");

  // The same with a changed host key: OpenSSH refuses too, so it really reads our entry.
  const auto wrongHosts = dir / "known_hosts_wrong";
  // A valid key of the same type that is not the server's, so only the comparison of the keys can
  // make ssh refuse.
  auto other = SshKeys::generateEd25519("");
  ASSERT_TRUE(other.ok());
  HostKeyStore wrong(wrongHosts);
  // The entry needs the exact name ssh looks up. Under strict checking an unknown host is refused
  // as well, and the run would then say nothing about a changed key.
  ASSERT_EQ(wrong.check(knownHostsName(sshd().host(), sshd().port()), other->publicKey), Verdict::added);
  EXPECT_NE(run(ssh + " -o UserKnownHostsFile=" + quote(wrongHosts.string()) + target + " 2>/dev/null").status, 0);
}

TEST_F(KeysSshd, HandshakeStoresOnceThenTrustsAndParsedKeysAuthenticate) {
  TempDir dir;
  HostKeyStore store(dir / "known_hosts");
  const auto& account = velnor::testing::testAccount();
  auto generated = SshKeys::generateEd25519("gen");
  ASSERT_TRUE(generated.ok());
  authorize(generated->publicKey);

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> passphrase;
    bool accepted;
  };
  // Only the generated key is added to the suite's file. The account's RSA and encrypted keys are
  // not added by this test, so their logins depend on the account's own `.ssh/authorized_keys`.
  const std::vector<Case> cases = {
      {"generated ed25519", std::string(generated->privateKey.view()), std::nullopt, true},
      {"ssh-keygen rsa", readText(account.rsaKey), std::nullopt, true},
      {"encrypted ed25519, crlf",
       [&] {
         std::string t;
         // Turns each `\n` into `\r\n`, as in a key file saved with Windows line ends: "a\nb"
         // becomes "a\r\nb". The parser has to accept that together with a passphrase.
         for (char c : readText(account.encryptedEd25519Key)) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(),
       account.keyPassphrase, true},
      {"key the server does not know", readText(account.unauthorizedKey), std::nullopt, false},
  };
  std::string fileAfterFirst;
  for (const auto& c : cases) {
    // A new validator for each case, so trust in the second and later handshakes can come only
    // from the store they share.
    TofuHostKeyValidator validator(sshd().host(), sshd().port(), &store);
    platform::Result<void> verdict;
    Session session = handshake(sshd().port(), validator, verdict);
    ASSERT_TRUE(verdict.ok()) << c.name;
    // The first handshake writes the entry and its text is kept; the comparison below then holds
    // for the later handshakes too.
    if (fileAfterFirst.empty()) fileAfterFirst = readText(store.url());
    EXPECT_EQ(readText(store.url()), fileAfterFirst) << c.name << ": one entry, never rewritten";

    auto method = SshKeys::authMethod(account.user, c.text, c.passphrase);
    // The key the server does not know must parse as well; its refusal belongs to the login
    // further down.
    ASSERT_TRUE(method.ok()) << c.name << ": " << method.error().message;
    const auto& auth = std::get<ssh::PublicKeyAuth>(*method);
    // The user name is null because it was already set as an option of the session.
    const int rc = ssh_userauth_publickey(session.get(), nullptr, auth.key->handle());
    // Compared in both directions: a known key must log in and the unknown one must not, whatever
    // code libssh returns for the refusal.
    EXPECT_EQ(rc == SSH_AUTH_SUCCESS, c.accepted) << c.name << ": " << ssh_get_error(session.get());
  }
  EXPECT_EQ(splitLines(fileAfterFirst).size(), 1u);

  // A server key that differs from the stored one aborts with HostKeyChangedError.
  HostKeyStore pinned(dir / "pinned");
  // Pins the generated client key under the server's name. It is well formed and of the server's
  // type, but different from what the server presents.
  ASSERT_EQ(pinned.check(knownHostsName(sshd().host(), sshd().port()), generated->publicKey), Verdict::added);
  TofuHostKeyValidator validator(sshd().host(), sshd().port(), &pinned);
  platform::Result<void> verdict;
  Session session = handshake(sshd().port(), validator, verdict);
  ASSERT_FALSE(verdict.ok());
  EXPECT_TRUE(HostKeyChangedError::is(verdict.error()));
  // `changed` lets a caller tell a differing key from other failures without inspecting the error.
  EXPECT_TRUE(validator.changed());
}

}  // namespace
}  // namespace velnor::plugins
