#include "platform/ssh/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/ssh/client.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;

// A jump host, the target through it, a shell, a command and an SFTP channel: the first
// error, or none.
std::optional<platform::Error> runChain(const SshdServer& sshd, const std::shared_ptr<Faults>& faults) {
  const auto o = withFaults(options(sshd), faults);
  Client jump(o);
  if (auto ok = jump.connect(); !ok) return ok.error();
  Client target(o);
  if (auto ok = target.connect(jump); !ok) return ok.error();
  auto shell = target.openShell({});
  if (!shell) return shell.error();
  auto command = target.exec("echo hi");
  if (!command) return command.error();
  auto sftp = target.openSftpChannel();
  if (!sftp) return sftp.error();
  std::string out;
  if (auto end = (*command)->drain([&](Chunk&& c) { out += c.bytes; }); !end) return end.error();
  if (out != "hi\n") return platform::Error{"unexpected output: " + out, -1};
  target.close();
  jump.close();
  return std::nullopt;
}

class FaultSweep : public velnor::testing::ServerSuite<SshdServer> {};
class OwnerLoopFault : public velnor::testing::ServerSuite<SshdServer> {};

// Every guarded library call fails in turn (Beast's fail_count): each failure must come back
// as an error value, never a crash or a hang, and leave no descriptor or thread behind.
TEST_F(FaultSweep, EveryGuardedCallThatFailsEndsCleanly) {
  const auto& sshd = servers();
  ASSERT_FALSE(runChain(sshd, nullptr));  // warm-up, and the chain works without faults
  const int fds = openFds();
  const int tasks = threads();
  std::size_t failAt = 0;
  int channelRefusals = 0;
  for (; failAt < 100; ++failAt) {
    std::optional<platform::Error> error;
    {
      // Whatever path lets the descriptors go, a number libssh closed is not closed again.
      NumberSquatter squatter;
      auto faults = std::make_shared<Faults>(failAt);
      faults->afterSessionFreed = [&squatter] { squatter.take(); };
      error = runChain(sshd, faults);
      EXPECT_EQ(squatter.stolen(), 0) << failAt;
    }
    if (!error) break;
    EXPECT_FALSE(error->message.empty()) << failAt;
    EXPECT_NE(error->code, -1) << failAt << ": " << error->message;
    channelRefusals += hasCode(*error, ErrorCode::channelCreationFailed);
    EXPECT_EQ(openFds(), fds) << failAt << ": " << error->message;
    EXPECT_TRUE(eventually([&] { return threads() == tasks; })) << failAt << ": " << error->message;
  }
  EXPECT_LT(failAt, 100u) << "the chain never got through";
  EXPECT_GT(failAt, 10u) << "fewer guarded calls than expected";
  EXPECT_GT(channelRefusals, 0);
}

// An exception in the owner loop ends that connection, not the process: the loop ends as on a
// lost socket, so a shell reading on it ends with the fault's text and nothing is left behind.
TEST_F(OwnerLoopFault, AnExceptionInTheLoopEndsItsChannelsWithAnError) {
  const auto& sshd = servers();
  ASSERT_FALSE(runChain(sshd, nullptr));  // warm-up: the counts below hold no first-use leftovers
  const int fds = openFds();
  const int tasks = threads();
  {
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto faults = std::make_shared<Faults>();
    faults->afterPoll = [armed] {
      if (armed->exchange(false)) throw std::runtime_error("injected fault");
    };
    auto client = connected(withFaults(options(sshd), faults));
    auto shell = client->openShell({});
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    *armed = true;  // an idle loop's poll() returns within a second: the next turn throws
    auto end = (*shell)->drain([](Chunk&&) {});
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().message.find("injected fault"), std::string::npos) << end.error().message;
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->exec("true").ok());
    client->close();
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_TRUE(eventually([&] { return threads() == tasks; }));
}

}  // namespace
}  // namespace velnor::ssh
