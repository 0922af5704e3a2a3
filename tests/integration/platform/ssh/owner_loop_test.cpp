// The owner loop under peers that give it nothing to do, or too much: it sleeps while nothing can
// be read or written, it answers each keystroke without an idle stall, and a server's flood of
// channel-open requests neither grows memory nor stops the shell.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/ssh/faults.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class OwnerLoopTest : public velnor::testing::ServerSuite<> {
 protected:
  // The resident memory of this process.
  static long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

// Regression: libssh marks a write pending after every send until its own poll sees the socket
// writable, and a flush with nothing buffered never polls: the loop asked for POLLOUT on that
// mark and woke hundreds of thousands of times a second whenever no channel read in a turn
// (a reader slower than the output), until the server happened to send something.
TEST_F(OwnerLoopTest, SleepsWhileNothingCanBeReadOrWritten) {
  SshdServer sshd;
  auto turns = std::make_shared<std::atomic<long>>(0);
  auto faults = std::make_shared<Faults>();
  faults->afterPoll = [turns] { ++*turns; };
  auto client = connected(withFaults(options(sshd), faults));
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  ASSERT_TRUE((*shell)->write("stty -echo; echo REA''DY; exec sleep 600\n").ok());
  ASSERT_NE(readUntil(**shell, "READY").find("READY"), std::string::npos);

  std::shared_ptr<Channel> output;
  std::atomic<bool> reading{true};
  std::thread slowReader;
  std::optional<FrozenProcesses> frozen;
  // An idle loop wakes 4 times a second (its longest sleep is 250 ms); one that reads what its
  // peer sends wakes for each packet; a spinning one hundreds of thousands of times.
  constexpr long kIdle = 100;
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<void()> after;
    long quietTurns;  // wake-ups in a second at most
  } cases[] = {
      // Nothing echoes it and nothing reads it: the write is the loop's last act.
      {"a keystroke nobody answers", [&] { ASSERT_TRUE((*shell)->write("x").ok()); }, [] {}, kIdle},
      {"output nobody reads",
       [&] {
         auto exec = client->exec("cat /dev/zero");
         ASSERT_TRUE(exec.ok()) << exec.error().message;
         output = *exec;
       },
       [] {}, kIdle},
      // A page that reads slowly: each read lets the server send more, about a thousand packets
      // a second here.
      {"output read ten times a second",
       [&] {
         slowReader = std::thread([&] {
           while (reading) {
             if (!output->read().ok()) return;
             std::this_thread::sleep_for(100ms);
           }
         });
       },
       [&] {
         reading = false;
         slowReader.join();
         output->close();
       },
       10'000},
      // The server's processes are stopped: what they are sent stays in their sockets.
      {"input to a frozen server",
       [&] {
         frozen.emplace(sessionProcesses(sshd.pid()));
         ASSERT_TRUE((*shell)->write(std::string(std::size_t{4} << 20, 'y')).ok());
       },
       [&] { frozen.reset(); }, kIdle},
  };
  // Each window is one second; the first quiet one ends the wait.
  for (const auto& c : cases) {
    c.act();
    long last = 0;
    const bool quiet = eventually(
        [&] {
          const long before = turns->load();
          std::this_thread::sleep_for(1s);
          last = turns->load() - before;
          return last < c.quietTurns;
        },
        10s);
    EXPECT_TRUE(quiet) << c.name << ": " << last << " wake-ups in the last second";
    std::printf("%s: %ld wake-ups in a second\n", c.name, last);
    c.after();
  }
  client->close();
}

// Regression (one key in a thousand waited 250 ms): a channel's read of standard error made
// libssh take the next packet off the socket into the standard-output buffer, the turn counted
// as idle, and the loop slept its full idle time on a socket that had nothing left to read.
TEST_F(OwnerLoopTest, NoKeystrokeWaitsForTheIdleTimeout) {
  SshdServer sshd;
  auto client = connected(sshd);
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  ASSERT_TRUE((*shell)->write("stty raw -echo; echo REA''DY; exec cat\n").ok());
  ASSERT_NE(readUntil(**shell, "READY").find("READY"), std::string::npos);

  // The stall is the loop's idle time (250 ms); a loaded machine delays a key by a few
  // milliseconds, not by that.
  constexpr auto kStall = 240ms;
  constexpr int kKeys = 10'000;
  int stalls = 0;
  Clock::duration longest{};
  for (int i = 0; i < kKeys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    ASSERT_TRUE((*shell)->write(std::string(1, key)).ok());
    std::string echo;
    while (echo.empty()) {
      auto chunk = (*shell)->read();
      ASSERT_TRUE(chunk.ok() && chunk->has_value()) << "the shell ended at key " << i;
      echo = (*chunk)->bytes;
    }
    ASSERT_EQ(echo, std::string(1, key)) << "key " << i;
    const auto took = Clock::now() - start;
    longest = std::max(longest, took);
    stalls += took >= kStall;
  }
  EXPECT_EQ(stalls, 0) << "longest echo " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                       << " ms";
  std::printf("%d keys: longest echo %.3f ms\n", kKeys, std::chrono::duration<double, std::milli>(longest).count());
  client->close();
}

// Regression: without a handler libssh kept every channel-open request a server sent, unanswered:
// 3,000 opens of 200 kB each held about 570 MB, and 20,000 stopped the shell's echo.
TEST_F(OwnerLoopTest, ServerChannelOpensAreRefusedAtOnceAndFreed) {
  AsyncSshServer server({.faults = {"open-flood"}});
  auto client = connected(server);
  const long before = residentKiB();
  // The flood starts with the shell.
  auto shell = client->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  const std::string done = "OPENS refused 3000 of 3000";
  long grown = 0;
  // The flood is 600 MB that the Python server encrypts: 20 s here alone, over 60 s while the
  // machine is loaded. The bound is the test's own limit, not a speed.
  const bool answered = eventually(
      [&] {
        grown = std::max(grown, residentKiB() - before);
        return server.log().find(done) != std::string::npos || grown > 400L * 1024;
      },
      180s);
  std::printf("resident memory grew by %ld KiB during 3,000 opens of 200 kB\n", grown);
  EXPECT_TRUE(answered && server.log().find(done) != std::string::npos) << "not every open was refused";
  // 3,000 requests of 200 kB are 600 MB; one at a time they are a few buffers.
  EXPECT_LT(grown, 64L * 1024);
  ASSERT_TRUE((*shell)->write("echo STILL''HERE\n").ok());
  EXPECT_NE(readUntil(**shell, "STILLHERE").find("STILLHERE"), std::string::npos);
  EXPECT_TRUE(client->isConnected());
  client->close();
}

}  // namespace
}  // namespace velnor::ssh
