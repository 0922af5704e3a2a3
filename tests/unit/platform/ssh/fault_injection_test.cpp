/*
 * Makes chosen steps of the SSH client fail and checks that it reports the error and cleans up.
 * FailCount is checked alone first; the later tests pass a Faults object through ConnectOptions,
 * and its number picks the call that fails. The target is a local port that refuses, so a connect
 * that gets past the fault still ends in a known error.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include "platform/ssh/client.h"
#include "platform/ssh/error.h"
#include "platform/ssh/faults.h"

namespace velnor::ssh {
namespace {

// Gives -1 when /proc/self/fd cannot be opened; the entries . and .. are not counted.
int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // opendir's own
}

TEST(FailCount, FailsTheNthCallAndEveryOneAfter) {
  struct Case {
    std::size_t n;
    std::vector<bool> expected;
  } cases[] = {
      {0, {true, true, true}},
      {2, {false, false, true, true}},
      {FailCount::kNever, {false, false, false}},
  };
  for (const auto& c : cases) {
    // With n = 2 the calls numbered 0 and 1 pass and those from 2 on fail.
    FailCount count(c.n);
    std::vector<bool> seen;
    for (std::size_t i = 0; i < c.expected.size(); ++i) seen.push_back(count.fail());
    EXPECT_EQ(seen, c.expected) << c.n;
    EXPECT_EQ(count.calls(), c.expected.size());
  }
  EXPECT_FALSE(injectedFailure(nullptr));
}

ConnectOptions unreachable(std::shared_ptr<Faults> faults) {
  ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens: refused at once, without leaving the machine
  o.auth = PasswordAuth{"nobody", nullptr};
  o.hostKeyHook = [](const HostKey&) -> platform::Result<void> { return {}; };
  o.timeout = std::chrono::seconds(5);
  o.faults = std::move(faults);
  return o;
}

TEST(FaultInjection, EventDescriptorsThatCannotBeMadeFailTheConnectAndLeakNothing) {
  const int fds = openFds();
  struct Case {
    const char* name;
    std::size_t failAt;
    std::string error;
  } cases[] = {
      {"the cancel eventfd", 0, "Cannot create an event descriptor"},
      {"the wake eventfd", 1, "Cannot create an event descriptor"},
      {"none: the connect itself runs", 2, "Connection refused"},
  };
  for (const auto& c : cases) {
    // A new Faults per case starts its count at zero. The two event descriptors are calls 0 and 1,
    // so failAt 2 lets both succeed.
    Client client(unreachable(std::make_shared<Faults>(c.failAt)));
    auto ok = client.connect();
    ASSERT_FALSE(ok.ok()) << c.name;
    EXPECT_EQ(ok.error().message, c.error) << c.name;
    EXPECT_FALSE(client.isConnected()) << c.name;
    EXPECT_FALSE(client.checkAlive(std::chrono::milliseconds(10))) << c.name;
    EXPECT_FALSE(client.exec("true").ok()) << c.name;
    client.close();
  }
  EXPECT_EQ(openFds(), fds);
}

TEST(FaultInjection, AJumpHopWithoutEventDescriptorsFailsBeforeTouchingTheJumpHost) {
  Client via(unreachable(nullptr));
  // Neither client is connected, so the error text tells which check ran first.
  Client hop(unreachable(std::make_shared<Faults>(0)));
  auto ok = hop.connect(via);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().message, "Cannot create an event descriptor");
  // Without the fault, a jump host that is not connected is refused as such.
  Client plain(unreachable(nullptr));
  auto refused = plain.connect(via);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The jump host is not connected");
}

}  // namespace
}  // namespace velnor::ssh
