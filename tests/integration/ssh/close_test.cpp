#include <gtest/gtest.h>

#include <future>

#include "platform/ssh/client.h"
#include "platform/ssh/faults.h"
#include "tests/fixtures/tcp_peers.h"
#include "tests/integration/ssh/process_tree.h"
#include "tests/integration/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using velnor::testing::AsyncSshServer;
using velnor::testing::SshdServer;
using Clock = std::chrono::steady_clock;

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = velnor::testing::serversUnavailable()) GTEST_SKIP() << *why;
  }
  // Runs `blocked` on a thread, closes `client` from this one after `delay`, and returns how
  // long `blocked` took to return after the close, with its error.
  template <class F>
  static std::pair<Clock::duration, platform::Error> closeDuring(
      Client& client, F blocked, std::chrono::milliseconds delay = std::chrono::milliseconds(300)) {
    auto done = std::async(std::launch::async, [&] {
      platform::Error e = blocked();
      return std::make_pair(Clock::now(), e);
    });
    std::this_thread::sleep_for(delay);
    const auto closedAt = Clock::now();
    client.close();
    auto [endedAt, error] = done.get();
    return {endedAt - closedAt, error};
  }
};

constexpr auto kPromptly = std::chrono::milliseconds(100);

TEST_F(CloseTest, DuringConnect) {
  // A server that accepts TCP but never sends its banner keeps connect() in the handshake.
  std::uint16_t port = 0;
  const auto listener = velnor::testing::bindLoopback(port, 4);
  Client client(options("127.0.0.1", port));
  auto [took, error] = closeDuring(client, [&] {
    auto ok = client.connect();
    return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
  });
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
}

TEST_F(CloseTest, DuringAuthentication) {
  AsyncSshServer server({.faults = {"stall-auth"}});
  Client client(options(server.host(), server.port()));
  auto [took, error] = closeDuring(
      client,
      [&] {
        auto ok = client.connect();
        return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
      },
      std::chrono::milliseconds(800));
  EXPECT_FALSE(server.authAttempts().empty());  // the close did come during authentication
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
}

TEST_F(CloseTest, DuringAConnectThroughAJumpHostThatNeverAnswers) {
  SshdServer jumpServer;
  SshdServer target;
  auto jump = connected(options(jumpServer.host(), jumpServer.port()));
  // The answer comes from the session process sshd forks after authentication: it exists now.
  ASSERT_TRUE(jump->checkAlive(std::chrono::seconds(2)));
  // A frozen jump host never answers the forwarding channel's open.
  FrozenProcesses frozen(sessionProcesses(jumpServer.pid()));
  Client client(options(target.host(), target.port()));
  auto [took, error] = closeDuring(client, [&] {
    auto ok = client.connect(*jump);
    return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
  });
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
  jump->close();
}

TEST_F(CloseTest, ACloseJustBeforeTheLoopStartsIsNotLost) {
  // Regression: connect() could start the owner thread after a close() had found none to join,
  // leaving a connected client with a running thread behind a finished close().
  SshdServer sshd;
  connected(options(sshd.host(), sshd.port()))->close();  // warm-up
  const int tasks = threads();
  auto faults = std::make_shared<Faults>();
  auto o = options(sshd.host(), sshd.port());
  o.faults = faults;
  Client client(std::move(o));
  faults->beforeLoopStart = [&] { client.close(); };
  auto ok = client.connect();
  ASSERT_FALSE(ok.ok());
  EXPECT_TRUE(hasCode(ok.error(), ErrorCode::closed)) << ok.error().message;
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(threads(), tasks);
}

TEST_F(CloseTest, DuringABlockedReadAndDuringATransfer) {
  SshdServer sshd;
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {{"blocked read", "sleep 30"}, {"transfer", "cat /dev/zero"}};
  for (const auto& c : cases) {
    auto client = connected(options(sshd.host(), sshd.port()));
    auto channel = client->exec(c.command);
    ASSERT_TRUE(channel.ok());
    auto [took, error] = closeDuring(*client, [&] {
      auto end = (*channel)->drain([](Chunk&&) {});
      return end.ok() ? platform::Error{"ended normally?", -1} : end.error();
    });
    EXPECT_LT(took, kPromptly) << c.name;
    EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << c.name << ": " << error.message;
    EXPECT_FALSE(client->isConnected());
    client->close();  // idempotent
  }
}

TEST_F(CloseTest, IsConnectedTurnsFalseWhenTheServerIsKilled) {
  SshdServer sshd;
  auto idle = connected(options(sshd.host(), sshd.port()));
  auto busy = connected(options(sshd.host(), sshd.port()));
  auto shell = busy->openShell({});
  ASSERT_TRUE(shell.ok());
  EXPECT_TRUE(idle->isConnected());
  sshd.kill();
  EXPECT_TRUE(eventually([&] { return !idle->isConnected() && !busy->isConnected(); }, std::chrono::seconds(1)));
  auto end = (*shell)->drain([](Chunk&&) {});
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, 0) << end.error().message;
  auto after = idle->exec("true");
  EXPECT_FALSE(after.ok());
}

TEST_F(CloseTest, NothingIsLeftAfterClose) {
  SshdServer sshd;
  // Warm up process-wide state (libssh init, resolver, the fixture's files) first.
  connected(options(sshd.host(), sshd.port()))->close();
  const int fds = openFds();
  const int tasks = threads();
  {
    auto hop1 = connected(options(sshd.host(), sshd.port()));
    auto hop2 = connected(options(sshd.host(), sshd.port()), hop1.get());
    auto target = connected(options(sshd.host(), sshd.port()), hop2.get());
    auto shell = target->openShell({});
    auto exec = target->exec("cat /dev/zero");
    auto sftp = target->openSftpChannel();
    ASSERT_TRUE(shell.ok() && exec.ok() && sftp.ok());
    EXPECT_GT(threads(), tasks);
    target->close();
    hop2->close();
    hop1->close();
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(threads(), tasks);

  // A client whose server went away and one that never connected leave nothing either.
  {
    auto lost = connected(options(sshd.host(), sshd.port()));
    Client refused(options("127.0.0.1", 1));
    EXPECT_FALSE(refused.connect().ok());
    sshd.kill();
    EXPECT_TRUE(eventually([&] { return !lost->isConnected(); }));
    lost->close();
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(threads(), tasks);
}

}  // namespace
}  // namespace velnor::ssh
