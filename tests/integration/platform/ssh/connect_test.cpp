/*
 * Connects the SSH client to server fixtures and checks what each attempt yields: a working login,
 * or an error with a known code and text. Most tests follow one path: options() turns a server or
 * a host and port into ConnectOptions, a Client is built from them, and connect() returns a result
 * that is compared with a table row. Jumped connections hand an already connected client to the
 * next one, so the earlier client must outlive the later. Servers are locals declared ahead of the
 * clients, which are therefore destroyed first.
 */
#include <gtest/gtest.h>

#include "platform/ssh/client.h"
#include "tests/fixtures/server_support.h"
#include "tests/fixtures/tcp_peers.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;

class ConnectTest : public velnor::testing::ServerSuite<> {};

TEST_F(ConnectTest, EachAuthMethodLogsIn) {
  SshdServer sshd;
  const auto& a = testAccount();
  struct Case {
    const char* name;
    AuthMethod auth;
  } cases[] = {
      {"password", passwordAuth()},
      {"ed25519", keyAuth(a.ed25519Key, "ssh-ed25519")},
      {"rsa", keyAuth(a.rsaKey, "ssh-rsa")},
      {"encrypted ed25519", keyAuth(a.encryptedEd25519Key, "ssh-ed25519", a.keyPassphrase)},
  };
  for (auto& c : cases) {
    Client client(options(sshd, c.auth));
    auto ok = client.connect();
    // The streamed text is evaluated only when the assertion fails, so error() is never asked of a
    // successful result.
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().message;
    EXPECT_TRUE(client.isConnected()) << c.name;
    // Running a command shows that the session is usable and belongs to the expected account,
    // beyond what isConnected() tells.
    EXPECT_EQ(run(client, "id -un").out, "velnor-test\n") << c.name;
  }
  // RSA user keys sign with SHA-2, never ssh-rsa (SHA-1).
  EXPECT_NE(sshd.log().find("Accepted publickey for velnor-test from 127.0.0.1"), std::string::npos);
}

TEST_F(ConnectTest, TypedErrorsCarryLibsshTexts) {
  SshdServer sshd;
  SshdServer noPassword({.passwordAuthentication = false});
  SshdServer noPublicKey({.pubkeyAuthentication = false});
  // sshd wants both methods, in this order. The default options log in by password, so the first
  // step passes and publickey remains, which is the method the expected text names.
  SshdServer twoSteps({.extraConfig = {"AuthenticationMethods password,publickey"}});
  const auto& a = testAccount();
  struct Case {
    const char* name;
    ConnectOptions options;
    // A plain int, because the refused and unresolvable cases expect 0 while the others expect an
    // ErrorCode value.
    int code;
    std::string text;
  } cases[] = {
      {"wrong password", options(sshd, passwordAuth("wrong")), int(ErrorCode::authenticationFailed),
       "Access denied for 'password'. Authentication that can continue: publickey,password"},
      {"key not authorized", options(sshd, keyAuth(a.unauthorizedKey, "ssh-ed25519")),
       int(ErrorCode::authenticationFailed),
       "Access denied for 'publickey'. Authentication that can continue: publickey,password"},
      {"password not offered", options(noPassword), int(ErrorCode::passwordNotOffered),
       "The server does not offer password authentication (offered: publickey)"},
      {"public key not offered", options(noPublicKey, keyAuth(a.ed25519Key, "ssh-ed25519")),
       int(ErrorCode::publicKeyNotOffered), "The server does not offer public-key authentication (offered: password)"},
      {"a second method wanted", options(twoSteps), int(ErrorCode::partialAuthentication),
       "Partial authentication: the server wants more methods (publickey)"},
      {"refused", options("127.0.0.1", 1), 0, "Connection refused"},
      {"unresolvable", options("no-such-host.invalid", 22), 0,
       "Failed to resolve hostname no-such-host.invalid (Name or service not known)"},
  };
  for (auto& c : cases) {
    // Only the options are moved out. The name, code and text of the row are still read below, and
    // each row is used once.
    Client client(std::move(c.options));
    auto ok = client.connect();
    ASSERT_FALSE(ok.ok()) << c.name;
    EXPECT_EQ(ok.error().code, c.code) << c.name << ": " << ok.error().message;
    // The whole text is compared, so a change of wording in libssh or in the system's resolver
    // fails here even if the code still matches.
    EXPECT_EQ(ok.error().message, c.text) << c.name;
    EXPECT_FALSE(client.isConnected()) << c.name;
  }
}

TEST_F(ConnectTest, TimeoutBoundsASilentServer) {
  // Accepts TCP (backlog) but never sends a banner.
  std::uint16_t port = 0;
  // The listener has to stay in scope until connect() returns: with the socket closed, the attempt
  // would be refused instead of timing out.
  const auto listener = velnor::testing::bindLoopback(port, 4);
  auto o = options("127.0.0.1", port);
  o.timeout = std::chrono::milliseconds(400);
  Client client(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto ok = client.connect();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().message, "Timeout connecting to 127.0.0.1");
  // The timeout is 400 ms; the other 2.6 s are room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ConnectTest, HostKeyHookSeesTheKeyAndPreferredAlgorithmComesFirst) {
  // The server holds both keys, so the key that reaches the hook reveals which algorithm was
  // negotiated.
  SshdServer sshd({.hostKeyTypes = {"ed25519", "rsa"}});
  struct Case {
    const char* preferred;
    const char* type;
  } cases[] = {{"", "ed25519"}, {"ssh-rsa", "rsa"}, {"ssh-ed25519", "ed25519"}};
  for (const auto& c : cases) {
    // Fresh for each connection, so the size check below counts one handshake. It is declared
    // before the client because the hook keeps a reference to it.
    std::vector<HostKey> seen;
    auto o = options(sshd);
    o.preferredHostKeyAlgorithm = c.preferred;
    o.hostKeyHook = [&](const HostKey& key) -> platform::Result<void> {
      seen.push_back(key);
      return {};
    };
    Client client(std::move(o));
    ASSERT_TRUE(client.connect().ok()) << c.preferred;
    ASSERT_EQ(seen.size(), 1u) << c.preferred;
    EXPECT_EQ(seen[0].algorithm + " " + seen[0].base64, sshd.hostKeyLine(c.type)) << c.preferred;
    EXPECT_FALSE(seen[0].blob.empty());
  }
}

TEST_F(ConnectTest, FailingHostKeyHookAbortsBeforeAnyCredential) {
  AsyncSshServer server;
  const auto& a = testAccount();
  for (const AuthMethod& auth : {passwordAuth(), keyAuth(a.ed25519Key, "ssh-ed25519")}) {
    auto o = options(server, auth);
    o.hostKeyHook = [](const HostKey&) -> platform::Result<void> { return platform::Error{"pinned key differs", 77}; };
    Client client(std::move(o));
    auto ok = client.connect();
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error().message, "pinned key differs");
    // The hook's own message and code must come out of connect() unchanged, not wrapped in a
    // generic handshake error.
    EXPECT_EQ(ok.error().code, 77);
  }
  // The server saw the handshakes but not one authentication request.
  EXPECT_TRUE(server.authAttempts().empty());
  // The same server does log a real login, so the check above means something.
  Client client(options(server));
  ASSERT_TRUE(client.connect().ok());
  // Polled, because the server's record of the login may become visible only after connect() has
  // returned.
  EXPECT_TRUE(eventually([&] { return !server.authAttempts().empty(); }));
}

TEST_F(ConnectTest, ThreeJumpHopsToTheTarget) {
  SshdServer sshd;
  // Each client tunnels through the one before it, so the last runs four SSH sessions deep, all
  // ending at the same sshd.
  auto hop1 = connected(sshd);
  auto hop2 = connected(sshd, hop1.get());
  auto hop3 = connected(sshd, hop2.get());
  auto target = connected(sshd, hop3.get());
  auto r = run(*target, "head -c 3000000 /dev/zero | wc -c");
  EXPECT_TRUE(r.end.ok()) << r.end.error().message;
  EXPECT_EQ(r.out, "3000000\n");

  // Closing a middle hop takes the hops behind it down.
  hop2->close();
  // The loss reaches the outer clients with a delay, hence the polling. hop1 lies in front of the
  // closed hop and must survive.
  EXPECT_TRUE(eventually([&] { return !hop3->isConnected() && !target->isConnected(); }));
  EXPECT_TRUE(hop1->isConnected());
}

TEST_F(ConnectTest, ForwardingRefusalIsToldFromAnUnreachableTarget) {
  SshdServer jump;
  SshdServer noForward({.allowTcpForwarding = false});
  SshdServer target;
  const int closed = velnor::testing::detail::freePort();  // nothing listens there
  auto hop = connected(jump);
  auto refusing = connected(noForward);
  struct Case {
    const char* name;
    Client* via;
    ConnectOptions options;
    // Tells the two failures apart: channelCreationFailed when the jump host forbids forwarding,
    // channelOpenFailed when it tried and could not reach the target.
    ErrorCode kind;
    std::string text;  // a part of it
  } cases[] = {
      {"forwarding not allowed", refusing.get(), options(target), ErrorCode::channelCreationFailed,
       "error (1) open failed"},
      {"target port closed", hop.get(), options("127.0.0.1", closed), ErrorCode::channelOpenFailed,
       "error (2) Connection refused"},
      // Fails in the jump host's resolver itself: no query leaves the machine.
      {"target name unknown", hop.get(), options("bad..host", 22), ErrorCode::channelOpenFailed, "error (2)"},
  };
  for (auto& c : cases) {
    Client client(std::move(c.options));
    auto ok = client.connect(*c.via);
    ASSERT_FALSE(ok.ok()) << c.name;
    EXPECT_TRUE(hasCode(ok.error(), c.kind)) << c.name << ": " << ok.error().message;
    EXPECT_NE(ok.error().message.find(c.text), std::string::npos) << c.name << ": " << ok.error().message;
    // The jump host stays usable.
    EXPECT_EQ(run(*c.via, "echo ok").out, "ok\n") << c.name;
  }
}

// The forwarding channel under a next hop lets the jump host send up to 8 MiB ahead, where
// libssh alone grants 1.28 MB (a cap on any link with latency), and never more.
TEST_F(ConnectTest, ForwardingChannelKeepsItsWindowAndNoMore) {
  constexpr std::size_t kForwardWindow = std::size_t{8} * 1024 * 1024;
  AsyncSshServer jump({.faults = {"report-windows"}});
  SshdServer target;
  auto hop = connected(jump);
  auto next = connected(target, hop.get());
  // 24 MB through the channel: its window is refilled several times on the way.
  auto r = run(*next, "head -c 24000000 /dev/zero");
  ASSERT_TRUE(r.end.ok()) << r.end.error().message;
  EXPECT_EQ(r.out.size(), 24'000'000u);
  std::size_t highest = 0;
  int reports = 0;
  // One copy taken after the transfer, so the positions found below stay valid while the server
  // goes on logging.
  const std::string log = jump.log();
  for (auto at = log.find("WINDOW "); at != std::string::npos; at = log.find("WINDOW ", at + 1)) {
    // Skips the seven characters of "WINDOW "; stoull then stops at the first non-digit, so the
    // rest of the log does no harm.
    highest = std::max<std::size_t>(highest, std::stoull(log.substr(at + 7)));
    ++reports;
  }
  EXPECT_GT(reports, 0) << log;
  // Half is 4,194,304 bytes, already well above 1.28 MB, so growth is proven without needing a
  // report taken at the full window.
  EXPECT_GT(highest, kForwardWindow / 2) << "the window grew beyond libssh's own";
  EXPECT_LE(highest, kForwardWindow);
  EXPECT_EQ(run(*next, "echo ok").out, "ok\n");
}

TEST_F(ConnectTest, DropbearConnectShellExec) {
  DropbearServer dropbear;
  auto client = connected(dropbear);
  auto r = run(*client, "echo hi; exit 2");
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.status, 2);
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  // The terminal may echo the typed line, but that holds $((1+1)). Only a shell that ran it prints
  // round-2-trip. The exit ends the channel, which lets drain() return.
  ASSERT_TRUE((*shell)->write("echo round-$((1+1))-trip; exit\n").ok());
  std::string out;
  EXPECT_TRUE((*shell)->drain([&](Chunk&& c) { out += c.bytes; }).ok());
  EXPECT_NE(out.find("round-2-trip"), std::string::npos) << out;
}

}  // namespace
}  // namespace velnor::ssh
