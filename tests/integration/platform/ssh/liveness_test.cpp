#include <gtest/gtest.h>

#include <future>

#include "platform/ssh/client.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The deadline of checks that must find a server dead.
constexpr auto kDeadline = milliseconds(400);
// What a verdict may take beyond its deadline: a loop turn and the caller's wake-up, on a
// loaded machine. A check that ignored its deadline would wait on for ever.
constexpr auto kSlack = milliseconds(3000);
// The deadline of checks on live servers: they must answer, however loaded the machine.
constexpr auto kLiveDeadline = milliseconds(5000);

class LivenessTest : public velnor::testing::ServerSuite<> {
 protected:
  struct Verdict {
    bool alive;
    Clock::duration took;
  };
  static Verdict probe(Client& client, milliseconds deadline) {
    const auto start = Clock::now();
    const bool alive = client.checkAlive(deadline);
    return {alive, Clock::now() - start};
  }
  // Makes the shell print a marker and reads up to it, so that nothing the server sent before
  // is still on its way when the test freezes it. The prompt is emptied first: printed after the
  // marker, it could still be on its way through a jump host and read as the server's answer.
  static void settle(Channel& shell) {
    ASSERT_TRUE(shell.write("PS1=; echo SETT''LED\n").ok());
    std::string out;
    while (out.find("SETTLED") == std::string::npos) {
      auto chunk = shell.read();
      ASSERT_TRUE(chunk.ok() && chunk->has_value());
      out += (*chunk)->bytes;
    }
  }
  // The reader's end; closes the client first when it does not come, so a failing test ends.
  static platform::Result<void> endOf(std::future<platform::Result<void>>& reader, Client& client) {
    if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the blocked read did not end";
      client.close();
    }
    return reader.get();
  }
  static long long micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
};

TEST_F(LivenessTest, LiveServersAnswerWithinTheDeadlineAgainAndAgain) {
  SshdServer sshd;
  DropbearServer dropbear;
  AsyncSshServer asyncssh;
  auto jump = connected(sshd);
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
  } cases[] = {
      {"sshd", connected(sshd)},
      {"dropbear", connected(dropbear)},
      {"asyncssh", connected(asyncssh)},
      {"sshd through a jump host", connected(sshd, jump.get())},
  };
  for (const auto& c : cases) {
    // Repeated checks on an idle connection: each must send a request of its own, even after
    // libssh has taken in the reply to the one before.
    Clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
      auto v = probe(*c.client, kLiveDeadline);
      EXPECT_TRUE(v.alive) << c.name << " check " << i;
      slowest = std::max(slowest, v.took);
    }
    RecordProperty(std::string("slowestAnswerMicros.") + c.name, std::to_string(micros(slowest)));
    EXPECT_TRUE(c.client->isConnected()) << c.name;
    auto r = run(*c.client, "echo still");
    EXPECT_EQ(r.out, "still\n") << c.name;
  }
  EXPECT_TRUE(jump->checkAlive(kLiveDeadline));
}

TEST_F(LivenessTest, ChecksDoNotDisturbABusyShell) {
  SshdServer sshd;
  auto client = connected(sshd);
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok());
  ASSERT_TRUE((*shell)->write("stty -echo; seq 1 300000; exit\n").ok());
  std::atomic<bool> drained{false};
  auto output = std::async(std::launch::async, [&] {
    std::string out;
    auto end = (*shell)->drain([&](Chunk&& c) { out += c.bytes; });
    drained = true;
    return std::make_pair(end, out);
  });
  int checks = 0;
  int answered = 0;
  while (!drained && checks < 200) {
    answered += client->checkAlive(kLiveDeadline);
    ++checks;
  }
  auto [end, out] = output.get();
  EXPECT_EQ(answered, checks);
  EXPECT_GT(checks, 0);
  EXPECT_TRUE(end.ok()) << end.error().message;
  // Every line in order: nothing lost or moved by the requests in between.
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  const auto at = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.compare(at, expected.size(), expected), 0);
  EXPECT_TRUE(client->isConnected());
}

TEST_F(LivenessTest, AFrozenServerIsFoundDeadWithinTheDeadline) {
  SshdServer sshd;
  const auto [fds, tasks] = heldAfterWarmUp(sshd);
  {
    auto client = connected(sshd);
    auto shell = client->openShell({});
    ASSERT_TRUE(shell.ok());
    ASSERT_TRUE(client->checkAlive(kLiveDeadline));
    settle(**shell);
    auto reader = std::async(std::launch::async, [&] { return (*shell)->drain([](Chunk&&) {}); });
    Clock::duration took{};
    {
      FrozenProcesses frozen(sessionProcesses(sshd.pid()));
      ASSERT_FALSE(frozen.pids().empty());
      auto v = probe(*client, kDeadline);
      took = v.took;
      EXPECT_FALSE(v.alive);
      EXPECT_GE(v.took, kDeadline);
      EXPECT_LT(v.took, kDeadline + kSlack);
      EXPECT_FALSE(client->isConnected());
      // The blocked read ends with the verdict, while the server is still frozen.
      auto end = endOf(reader, *client);
      ASSERT_FALSE(end.ok());
      EXPECT_NE(end.error().message.find("no answer"), std::string::npos) << end.error().message;
      EXPECT_FALSE(client->checkAlive(kDeadline));  // stays dead, answered at once
      EXPECT_FALSE(client->exec("true").ok());
    }
    RecordProperty("detectionMicros", std::to_string(micros(took)));
    client->close();
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(threads(), tasks);
}

TEST_F(LivenessTest, ThroughAJumpHostTheFrozenEndIsTheDeadOne) {
  SshdServer jumpServer;
  SshdServer targetServer;
  const auto [fds, tasks] = heldAfterWarmUp(targetServer);
  struct Case {
    const char* name;
    bool freezeJump;  // else the target
  } cases[] = {{"target frozen", false}, {"jump host frozen", true}};
  for (const auto& c : cases) {
    {
      auto jump = connected(jumpServer);
      auto target = connected(targetServer, jump.get());
      auto shell = target->openShell({});
      ASSERT_TRUE(shell.ok()) << c.name;
      ASSERT_TRUE(target->checkAlive(kLiveDeadline)) << c.name;
      settle(**shell);
      auto reader = std::async(std::launch::async, [&] { return (*shell)->drain([](Chunk&&) {}); });
      {
        FrozenProcesses frozen(sessionProcesses(c.freezeJump ? jumpServer.pid() : targetServer.pid()));
        auto v = probe(*target, kDeadline);
        EXPECT_FALSE(v.alive) << c.name;
        EXPECT_LT(v.took, kDeadline + kSlack) << c.name;
        EXPECT_FALSE(target->isConnected()) << c.name;
        EXPECT_FALSE(endOf(reader, *target).ok()) << c.name;
        // The frozen one's verdict waits out its deadline; a live one answers.
        EXPECT_EQ(jump->checkAlive(c.freezeJump ? kDeadline : kLiveDeadline), !c.freezeJump) << c.name;
        EXPECT_EQ(jump->isConnected(), !c.freezeJump) << c.name;
      }
      target->close();
      jump->close();
    }
    EXPECT_EQ(openFds(), fds) << c.name;
    EXPECT_EQ(threads(), tasks) << c.name;
  }
}

TEST_F(LivenessTest, ClosedOrNeverConnectedClientsAreNotAlive) {
  SshdServer sshd;
  Client never(options(sshd));
  EXPECT_FALSE(never.checkAlive(kDeadline));
  auto client = connected(sshd);
  client->close();
  // Answered at once, not at the deadline.
  const auto v = probe(*client, kLiveDeadline);
  EXPECT_FALSE(v.alive);
  EXPECT_LT(v.took, kSlack);
}

}  // namespace
}  // namespace velnor::ssh
