#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "platform/ssh/client.h"
#include "platform/ssh/faults.h"
#include "tests/fixtures/tcp_peers.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using Clock = std::chrono::steady_clock;

class CloseTest : public velnor::testing::ServerSuite<> {
 protected:
  // Runs `blocked` on a thread, closes `client` from this one once `waiting()` says that the call
  // is under way, and returns how long `blocked` took to return after the close, with its error.
  template <class F, class W>
  static std::pair<Clock::duration, platform::Error> closeDuring(Client& client, F blocked, W waiting) {
    auto done = std::async(std::launch::async, [&] {
      platform::Error e = blocked();
      return std::make_pair(Clock::now(), e);
    });
    EXPECT_TRUE(eventually(waiting, std::chrono::seconds(20))) << "the call never got under way";
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ended before the close";
    const auto closedAt = Clock::now();
    client.close();
    auto [endedAt, error] = done.get();
    return {endedAt - closedAt, error};
  }
};

// A missed interrupt would wait out the 10 s time-out (or the command's 30 s).
constexpr auto kPromptly = std::chrono::seconds(3);

TEST_F(CloseTest, DuringConnect) {
  // A server that accepts TCP but never sends its banner keeps connect() in the handshake.
  std::uint16_t port = 0;
  const auto listener = velnor::testing::bindLoopback(port, 4);
  Client client(options("127.0.0.1", port));
  auto [took, error] = closeDuring(
      client,
      [&] {
        auto ok = client.connect();
        return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
      },
      [&] { return unreadAtPort(port) > 0; });  // the client's banner: it waits for the server's
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
}

TEST_F(CloseTest, DuringAuthentication) {
  AsyncSshServer server({.faults = {"stall-auth"}});
  Client client(options(server));
  auto [took, error] = closeDuring(
      client,
      [&] {
        auto ok = client.connect();
        return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
      },
      [&] {
        for (const auto& line : server.authAttempts()) {
          if (line.rfind("AUTH password ", 0) == 0) return true;  // the password check that never answers
        }
        return false;
      });
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
}

TEST_F(CloseTest, DuringAConnectThroughAJumpHostThatNeverAnswers) {
  SshdServer jumpServer;
  SshdServer target;
  auto jump = connected(jumpServer);
  // The answer comes from the session process sshd forks after authentication: it exists now.
  ASSERT_TRUE(jump->checkAlive(std::chrono::seconds(2)));
  // A frozen jump host never answers the forwarding channel's open.
  FrozenProcesses frozen(sessionProcesses(jumpServer.pid()));
  Client client(options(target));
  auto [took, error] = closeDuring(
      client,
      [&] {
        auto ok = client.connect(*jump);
        return ok.ok() ? platform::Error{"connected?", -1} : ok.error();
      },
      [&] { return unreadAtPort(jumpServer.port()) > 0; });  // the channel open, on the frozen side
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << error.message;
  jump->close();
}

TEST_F(CloseTest, ACloseJustBeforeTheLoopStartsIsNotLost) {
  // Regression: connect() could start the owner thread after a close() had found none to join,
  // leaving a connected client with a running thread behind a finished close().
  SshdServer sshd;
  const int tasks = heldAfterWarmUp(sshd).tasks;
  auto faults = std::make_shared<Faults>();
  Client client(withFaults(options(sshd), faults));
  faults->beforeLoopStart = [&] { client.close(); };
  auto ok = client.connect();
  ASSERT_FALSE(ok.ok());
  EXPECT_TRUE(hasCode(ok.error(), ErrorCode::closed)) << ok.error().message;
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(threads(), tasks);
}

// A close() just before a handshake or login step, or while the step's request is out, ends the
// connect at once, in any order with what libssh saw of the shutdown (a missed one waited out the
// whole connect time-out inside the login call).
TEST_F(CloseTest, ACloseAtEveryLoginStepEndsTheConnectAtOnce) {
  SshdServer sshd;
  const auto& account = testAccount();
  struct Case {
    const char* name;
    LoginStep step;
    bool whileWaiting;
    bool withKey;
  };
  const Case cases[] = {
      {"before the key exchange", LoginStep::keyExchange, false, false},
      {"during the key exchange", LoginStep::keyExchange, true, false},
      {"before the none request", LoginStep::authNone, false, false},
      {"during the none request", LoginStep::authNone, true, false},
      {"before the password", LoginStep::password, false, false},
      {"during the password check", LoginStep::password, true, false},
      {"before the key", LoginStep::publicKey, false, true},
      {"during the key check", LoginStep::publicKey, true, true},
  };
  for (const auto& c : cases) {
    auto faults = std::make_shared<Faults>();
    auto o = options(sshd, c.withKey ? keyAuth(account.ed25519Key, "ssh-ed25519") : passwordAuth());
    o.timeout = std::chrono::seconds(60);
    o.faults = faults;
    Client client(std::move(o));
    std::atomic<int> closes{0};
    auto closeAt = [&](LoginStep step) {
      if (step == c.step && closes++ == 0) client.close();
    };
    (c.whileWaiting ? faults->loginStepWaits : faults->beforeLoginStep) = closeAt;
    const auto start = Clock::now();
    auto ok = client.connect();
    EXPECT_LT(Clock::now() - start, kPromptly) << c.name;
    EXPECT_EQ(closes.load(), 1) << c.name;
    ASSERT_FALSE(ok.ok()) << c.name;
    EXPECT_TRUE(hasCode(ok.error(), ErrorCode::closed)) << c.name << ": " << ok.error().message;
    EXPECT_FALSE(client.isConnected()) << c.name;
  }
}

TEST_F(CloseTest, DuringABlockedReadAndDuringATransfer) {
  SshdServer sshd;
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {{"blocked read", "echo started; sleep 30"}, {"transfer", "cat /dev/zero"}};
  for (const auto& c : cases) {
    auto client = connected(sshd);
    auto channel = client->exec(c.command);
    ASSERT_TRUE(channel.ok());
    // Output arriving shows the drain running; the blocked read then waits for more.
    std::atomic<bool> draining{false};
    auto [took, error] = closeDuring(
        *client,
        [&] {
          auto end = (*channel)->drain([&](Chunk&&) { draining = true; });
          return end.ok() ? platform::Error{"ended normally?", -1} : end.error();
        },
        [&] { return draining.load(); });
    EXPECT_LT(took, kPromptly) << c.name;
    EXPECT_TRUE(hasCode(error, ErrorCode::closed)) << c.name << ": " << error.message;
    EXPECT_FALSE(client->isConnected());
    client->close();  // idempotent
  }
}

TEST_F(CloseTest, IsConnectedTurnsFalseWhenTheServerIsKilled) {
  SshdServer sshd;
  auto idle = connected(sshd);
  auto busy = connected(sshd);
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

// Regression: a jump host whose death a forwarding channel's read found first shut the next
// hop's transport while it still counted as connected, so whoever saw the next hop end could
// not tell which hop had died. The jump host's loop is held where that happens: woken by the
// next hop's bytes (not by its socket) until the killed server's FIN is in, so that a channel's
// read and not the loop's own finds it; then after that channels' turn, until the next hop has
// seen its transport end.
TEST_F(CloseTest, AKilledJumpHostIsLostBeforeTheConnectionThroughItEnds) {
  SshdServer jumpServer;
  SshdServer targetServer;
  struct Hold {
    std::atomic<int> step{0};  // 1 armed, 2 held after poll, 3 let go, 4 seen
    std::atomic<Client*> jump{nullptr};
    std::atomic<Client*> next{nullptr};
    std::atomic<bool> jumpConnectedWhenNextEnded{false};
  };
  auto hold = std::make_shared<Hold>();
  auto faults = std::make_shared<Faults>();
  faults->afterPoll = [hold] {
    int armed = 1;
    if (!hold->step.compare_exchange_strong(armed, 2)) return;
    eventually([&] { return hold->step.load() == 3; }, std::chrono::seconds(10));
  };
  faults->afterChannelsTurn = [hold] {
    if (hold->step.load() != 3) return;
    Client* next = hold->next.load();
    // Only a turn that shut the next hop's transport lets it end while the loop is held here.
    if (!eventually([&] { return !next->isConnected(); }, std::chrono::seconds(1))) return;
    hold->jumpConnectedWhenNextEnded = hold->jump.load()->isConnected();
    hold->step = 4;
  };
  auto jump = connected(withFaults(options(jumpServer), faults));
  auto next = connected(targetServer, jump.get());
  hold->jump = jump.get();
  hold->next = next.get();
  // A command on each, so that nothing the servers sent after the login is still on its way (a
  // liveness check would leave the reply to its second keep-alive behind).
  ASSERT_TRUE(run(*jump, "true").end.ok());
  ASSERT_TRUE(run(*next, "true").end.ok());
  ASSERT_EQ(establishedTo(jumpServer.port()), 1);

  hold->step = 1;
  // Its keep-alive wakes the jump host's loop through the forwarding channel.
  auto probe = std::async(std::launch::async, [&] { return next->checkAlive(std::chrono::seconds(5)); });
  ASSERT_TRUE(eventually([&] { return hold->step.load() == 2; }));
  jumpServer.kill();
  EXPECT_TRUE(eventually([&] { return establishedTo(jumpServer.port()) == 0; }));
  hold->step = 3;
  probe.wait();
  ASSERT_TRUE(eventually([&] { return hold->step.load() == 4; })) << "the death was not found in a channel's turn";
  EXPECT_FALSE(hold->jumpConnectedWhenNextEnded.load());
  EXPECT_FALSE(jump->isConnected());
  EXPECT_FALSE(next->isConnected());
}

// Regression: a connection's end asked fstat whether the number it had given libssh was still
// its socket, after libssh might have closed it and another thread taken the number. libssh
// closes it on errors, and in ssh_disconnect when the goodbye cannot be written (after close()
// shut the socket down under a login step); a number libssh closed is not closed again.
TEST_F(CloseTest, ADescriptorNumberLibsshClosedIsNeverClosedAgain) {
  enum class End { closeConnected, killServer, refusePassword, refuseHostKey, closeDuringAuth };
  const std::pair<const char*, End> cases[] = {
      {"closed while connected", End::closeConnected},
      {"server killed", End::killServer},
      {"password refused", End::refusePassword},
      {"host key refused", End::refuseHostKey},
      {"closed during authentication", End::closeDuringAuth},
  };
  for (const auto& [name, end] : cases) {
    NumberSquatter squatter;
    auto faults = std::make_shared<Faults>();
    faults->afterSessionFreed = [&squatter] { squatter.take(); };
    // The stalled login needs a server that never answers the password.
    std::optional<SshdServer> sshd;
    std::optional<AsyncSshServer> stalling;
    if (end == End::closeDuringAuth) {
      stalling.emplace(AsyncSshOptions{.faults = {"stall-auth"}});
    } else {
      sshd.emplace();
    }
    auto o = sshd ? options(*sshd) : options(*stalling);
    if (end == End::refusePassword) o.auth = passwordAuth("not the password");
    if (end == End::refuseHostKey) {
      o.hostKeyHook = [](const HostKey&) -> platform::Result<void> { return platform::Error{"refused", 0}; };
    }
    o.faults = faults;
    {
      Client client(std::move(o));
      auto connecting = std::async(std::launch::async, [&] { return client.connect(); });
      if (end == End::closeDuringAuth) {
        EXPECT_TRUE(eventually(
            [&] {
              const auto lines = stalling->authAttempts();
              return std::any_of(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.rfind("AUTH password ", 0) == 0; });
            },
            std::chrono::seconds(20)))
            << name;
        client.close();
      }
      auto ok = connecting.get();
      EXPECT_EQ(ok.ok(), end == End::closeConnected || end == End::killServer) << name;
      if (ok.ok() && end == End::killServer) {
        sshd->kill();
        EXPECT_TRUE(eventually([&] { return !client.isConnected(); })) << name;
      }
      client.close();
    }
    EXPECT_GT(squatter.taken(), 0u) << name << ": the session was never freed";
    EXPECT_EQ(squatter.stolen(), 0) << name;
  }
}

TEST_F(CloseTest, NothingIsLeftAfterClose) {
  SshdServer sshd;
  const auto [fds, tasks] = heldAfterWarmUp(sshd);
  {
    auto hop1 = connected(sshd);
    auto hop2 = connected(sshd, hop1.get());
    auto target = connected(sshd, hop2.get());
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
    auto lost = connected(sshd);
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
