// Sessions that must end, and one that must not: a target behind a jump host that goes away,
// a fatal protocol error, and re-keying every few megabytes.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>

#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A direct session ends within milliseconds of its server's death; this allows for a loaded
// machine. One that misses its end waits for ever.
constexpr auto kEndsWithin = 5s;

class SessionEndTest : public velnor::testing::ServerSuite<> {
 protected:
  // The end of a shell drained on another thread, and how long after `start` it came; closes
  // the client when it does not come within `limit`, so a failing test ends.
  struct End {
    platform::Result<void> end;
    Clock::duration after;
  };
  static End endOf(std::future<platform::Result<void>>& reader, Client& client, Clock::time_point start,
                   Clock::duration limit) {
    if (reader.wait_until(start + limit) != std::future_status::ready) {
      ADD_FAILURE() << "the shell did not end";
      client.close();
    }
    auto end = reader.get();
    return {std::move(end), Clock::now() - start};
  }
  static std::future<platform::Result<void>> drainAsync(const std::shared_ptr<Channel>& shell) {
    return std::async(std::launch::async, [shell] { return shell->drain([](Chunk&&) {}); });
  }
  // Sockets of `server` and its session processes to remote port `port` in TCP state `state`
  // ("01" established, "08" CLOSE-WAIT). Only theirs: once the port is free, another test's
  // connection may reach it as well.
  static int socketsTo(pid_t server, int port, const char* state) {
    std::set<unsigned long> inodes = socketInodes(std::to_string(server));
    for (const pid_t p : sessionProcesses(server)) inodes.merge(socketInodes(std::to_string(p)));
    int n = 0;
    for (const auto& row : tcpRows()) n += row.remotePort == port && row.state == state && inodes.count(row.inode) > 0;
    return n;
  }
  static long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
};

// Regression: the jump host's channel EOF read as "no data" and was never passed on, so the
// session through it never ended (input went nowhere, the jump host's socket to the target sat
// in CLOSE-WAIT).
TEST_F(SessionEndTest, ATargetBehindAJumpHostThatGoesAwayEndsItsSession) {
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"SIGKILL", true}, {"SIGTERM", false}};
  for (const auto& c : cases) {
    SshdServer jumpServer;
    SshdServer targetServer;
    auto jump = connected(jumpServer);
    auto next = connected(targetServer, jump.get());
    auto shell = next->openShell({});
    ASSERT_TRUE(shell.ok()) << c.name << ": " << shell.error().message;
    ASSERT_TRUE((*shell)->write("echo REA''DY\n").ok());
    ASSERT_NE(readUntil(**shell, "READY").find("READY"), std::string::npos) << c.name;
    auto reader = drainAsync(*shell);
    // The check below sees the jump host's socket to the target.
    ASSERT_EQ(socketsTo(jumpServer.pid(), targetServer.port(), "01"), 1) << c.name;

    const auto start = Clock::now();
    if (c.kill) {
      targetServer.kill();
    } else {
      targetServer.stop();
    }
    // Typed as the target goes: either the session ends or it is written, never swallowed by a
    // session that goes on.
    (void)(*shell)->write("echo typed\n");
    auto [end, after] = endOf(reader, *next, start, kEndsWithin);
    std::printf("%s: the session through the jump host ended after %lld ms\n", c.name, ms(after));
    EXPECT_FALSE(end.ok()) << c.name;
    EXPECT_FALSE(next->isConnected()) << c.name;
    EXPECT_FALSE((*shell)->write("lost\n").ok()) << c.name;
    auto exec = next->exec("true");
    ASSERT_FALSE(exec.ok()) << c.name;
    EXPECT_FALSE(hasCode(exec.error(), ErrorCode::requestRefused)) << c.name << ": " << exec.error().message;
    // The jump host is not to blame and goes on; its socket to the target is closed.
    EXPECT_TRUE(jump->isConnected()) << c.name;
    EXPECT_TRUE(run(*jump, "true").end.ok()) << c.name;
    EXPECT_TRUE(eventually([&] { return socketsTo(jumpServer.pid(), targetServer.port(), "08") == 0; })) << c.name;
  }
}

// Regression: after a packet libssh must refuse (a second USERAUTH_SUCCESS), every read
// failed while the session still counted as connected, and the shell stayed open for ever.
TEST_F(SessionEndTest, AFatalProtocolErrorEndsTheSessionWithLibsshsText) {
  AsyncSshServer server({.faults = {"stray-auth-success"}});
  auto client = connected(server);
  const auto start = Clock::now();
  // The stray packet comes as the shell starts: the open itself may already meet it.
  auto shell = client->openShell({});
  platform::Error error;
  if (shell.ok()) {
    auto reader = drainAsync(*shell);
    auto [end, after] = endOf(reader, *client, start, kEndsWithin);
    ASSERT_FALSE(end.ok());
    error = end.error();
  } else {
    error = shell.error();
  }
  EXPECT_FALSE(hasCode(error, ErrorCode::closed)) << error.message;
  EXPECT_NE(error.message.find("acket"), std::string::npos) << error.message;
  EXPECT_FALSE(client->isConnected());
  auto exec = client->exec("true");
  ASSERT_FALSE(exec.ok());
  EXPECT_FALSE(hasCode(exec.error(), ErrorCode::requestRefused)) << exec.error().message;
}

TEST_F(SessionEndTest, ReKeyingEveryFewMegabytesAgainstOpenSshKeepsWorking) {
  SshdOptions o;
  o.logLevel = "DEBUG1";
  o.extraConfig = {"RekeyLimit 2M"};
  SshdServer sshd(o);
  auto client = connected(sshd);
  constexpr std::size_t kBytes = std::size_t{32} << 20;
  auto r = run(*client, "head -c " + std::to_string(kBytes) + " /dev/zero");
  ASSERT_TRUE(r.end.ok()) << r.end.error().message;
  EXPECT_EQ(r.out.size(), kBytes);
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  ASSERT_TRUE((*shell)->write("echo AF''TER\n").ok());
  EXPECT_NE(readUntil(**shell, "AFTER").find("AFTER"), std::string::npos);
  // The first key exchange and at least a few more on the way.
  std::istringstream log(sshd.log());
  int exchanges = 0;
  for (std::string line; std::getline(log, line);) exchanges += line.find("SSH2_MSG_KEXINIT sent") != std::string::npos;
  EXPECT_GE(exchanges, 4) << sshd.log();
  client->close();
}

}  // namespace
}  // namespace velnor::ssh
