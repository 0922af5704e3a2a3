/*
 * Runs commands and shells over SSH channels and checks what comes back: the bytes of both output
 * streams, the exit status and the way the channel ended. Most tests open their channels on the
 * fixture's shared client; those that need a session limit or a misbehaving server start their
 * own. A channel comes from exec() or openShell(), takes input through write(), and is emptied by
 * drain() up to its end or by reads up to an expected text. An end that is not normal arrives as
 * an error beside the output, so tests look at both.
 */
#include "platform/ssh/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;

class ChannelTest : public velnor::testing::ServerSuite<SshdServer> {
 protected:
  void SetUpCase() override { client_ = connected(servers()); }

  std::shared_ptr<Client> client_;
};

TEST_F(ChannelTest, ExecEndsByExitStatus) {
  // The cat row can finish only if the command's input is at its end. The kill row's code is not
  // compared, since that case is checked by its message.
  struct Case {
    const char* command;
    std::string out;
    std::string err;
    int code;  // 0 = normal end
    std::optional<int> status;
  } cases[] = {
      {"true", "", "", 0, 0},
      {"echo out; echo err >&2", "out\n", "err\n", 0, 0},
      {"echo partial; exit 2", "partial\n", "", int(ErrorCode::commandFailed), 2},
      {"cat; echo after-stdin-eof", "after-stdin-eof\n", "", 0, 0},
      {"kill -9 $$", "", "", 0 /* other error */, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(*client_, c.command);
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
    // A shell killed by a signal has no exit status to report, so status stays empty and the end
    // is an error even though no command failed by number.
    if (std::string(c.command).starts_with("kill")) {
      ASSERT_FALSE(r.end.ok()) << c.command;
      EXPECT_EQ(r.end.error().message, "The command ended without an exit status");
    } else if (c.code == 0) {
      EXPECT_TRUE(r.end.ok()) << c.command << ": " << r.end.error().message;
    } else {
      ASSERT_FALSE(r.end.ok()) << c.command;
      EXPECT_EQ(r.end.error().code, c.code) << c.command;
      EXPECT_EQ(r.end.error().message, "Command failed with exit status 2");
    }
  }
}

TEST_F(ChannelTest, LargeOutputArrivesWholeOnBothStreams) {
  // The non-zero exit follows the output at once, so a status that arrives early must not cut off
  // bytes still on their way.
  auto r = run(*client_, "head -c 5000000 /dev/zero; head -c 700000 /dev/zero >&2; exit 4");
  EXPECT_EQ(r.out.size(), 5'000'000u);
  EXPECT_EQ(r.err.size(), 700'000u);
  EXPECT_EQ(r.status, 4);
}

TEST_F(ChannelTest, ShellRoundTripAndWindowChange) {
  auto shell = client_->openShell({.term = "xterm-256color", .cols = 100, .rows = 30});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  // The terminal echoes this line with $TERM unexpanded, so waiting for the expanded value matches
  // only the command's own output.
  ASSERT_TRUE((*shell)->write("stty size; echo term=$TERM\n").ok());
  std::string out = readUntil(**shell, "term=xterm-256color");
  // stty prints rows before columns, the reverse of changeSize(): 100 columns by 30 rows reads "30
  // 100".
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;

  ASSERT_TRUE((*shell)->changeSize(120, 40, 0, 0).ok());
  ASSERT_TRUE((*shell)->write("stty size\n").ok());
  out = readUntil(**shell, "40 120");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;

  ASSERT_TRUE((*shell)->write("exit\n").ok());
  EXPECT_TRUE((*shell)->drain([](Chunk&&) {}).ok());
  // Once the shell has exited and the channel is drained, a write must report an error instead of
  // seeming to succeed.
  EXPECT_FALSE((*shell)->write("late").ok());
}

TEST_F(ChannelTest, WritesLargerThanTheWindowArriveInOrder) {
  auto shell = client_->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  // Raw mode: no line discipline between our bytes and the command.
  ASSERT_TRUE((*shell)->write("stty raw -echo; head -c 6000000 | md5sum; exit\n").ok());
  std::string payload;
  // The i / 1000 term shifts the letters every thousand bytes, so the text does not just repeat
  // every 26. For example, i = 1 gives 'h', and i = 1000 gives 7001 % 26 = 7, again 'h', where the
  // plain pattern would give 'g'.
  for (int i = 0; i < 6'000'000; ++i) payload += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  for (std::size_t at = 0; at < payload.size(); at += 100'000)
    ASSERT_TRUE((*shell)->write(payload.substr(at, 100'000)).ok());
  std::string out;
  // The exit on the command line above ends the shell after md5sum, which lets this drain finish.
  EXPECT_TRUE((*shell)->drain([&](Chunk&& c) { out += c.bytes; }).ok());
  // md5 of the payload, computed the same way on the server side for reference.
  auto reference = run(*client_, "awk 'BEGIN{for(i=0;i<6000000;i++) printf \"%c\", 97+(i*7+int(i/1000))%26}' | md5sum");
  // An empty reference would be found in any output and make the next check pass for nothing.
  ASSERT_FALSE(reference.out.empty());
  // The first 32 characters are the MD5 sum in hex; md5sum prints a file name after it.
  EXPECT_NE(out.find(reference.out.substr(0, 32)), std::string::npos) << out;
}

TEST_F(ChannelTest, KeystrokeWritesFromTwoThreadsKeepEachThreadsOrder) {
  // A write goes out on the writing thread while the loop idles and is left to the loop while it
  // is busy (here with the echoed bytes): either way each thread's bytes keep their order.
  auto shell = client_->openShell({});
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  constexpr int kWrites = 4000;  // per thread, 1 to 3 bytes each
  // The two alphabets share no character, so the mixed stream can be split by thread again
  // afterwards.
  struct Typist {
    char first;
    int alphabet;
    std::string typed;
  } typists[] = {{'a', 26, {}}, {'0', 10, {}}};
  std::vector<std::vector<std::string>> pieces(2);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0, k = 0; i < kWrites; ++i) {
      std::string piece;
      // k runs on across pieces while their length cycles through 1, 2 and 3: "a", "bc", "def",
      // "g". A lost or swapped piece therefore breaks the sequence.
      for (int n = 0; n <= i % 3; ++n, ++k) piece += static_cast<char>(typists[t].first + k % typists[t].alphabet);
      typists[t].typed += piece;
      pieces[t].push_back(std::move(piece));
    }
  }
  const std::size_t total = typists[0].typed.size() + typists[1].typed.size();
  // Each marker is printed from two halves, so the echo of this command line cannot be mistaken
  // for it.
  ASSERT_TRUE((*shell)
                  ->write("stty raw -echo; printf '%s%s\\n' __RE ADY__; head -c " + std::to_string(total) +
                          "; printf '%s%s\\n' __E ND__\n")
                  .ok());
  // The marker is printed after stty, so from here on the terminal neither echoes nor edits the
  // input.
  std::string out = readUntil(**shell, "__READY__");
  ASSERT_NE(out.find("__READY__"), std::string::npos) << out;
  out.erase(0, out.find("__READY__") + 9);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kWrites; ++i) {
        (void)(*shell)->write(pieces[t][i]);
        // Eight size changes, from 80 to 87 columns, put other channel requests in among the
        // writes.
        if (t == 0 && i % 500 == 0) (void)(*shell)->changeSize(80 + i / 500, 24, 0, 0);
      }
    });
  }
  go = true;
  for (auto& w : writers) w.join();
  // head stops only after total bytes, so a lost write, whose result was ignored above, shows up
  // as a missing end marker.
  out += readUntil(**shell, "__END__");
  ASSERT_NE(out.find("__END__"), std::string::npos) << out.size();
  // What follows the marker may be a shell prompt, whose letters and digits would spoil the split.
  out.erase(out.find("__END__"));
  std::string letters, digits;
  for (char c : out) {
    if (c >= 'a' && c <= 'z') letters += c;
    if (c >= '0' && c <= '9') digits += c;
  }
  EXPECT_EQ(letters, typists[0].typed);
  EXPECT_EQ(digits, typists[1].typed);
  (void)(*shell)->write("exit\n");
}

TEST_F(ChannelTest, MaxSessionsRefusesExtraChannelsAndFreesSlots) {
  SshdServer small({.maxSessions = 2});
  auto client = connected(small);
  // Both run until the test makes a file: however slow the machine, the slots stay taken.
  const std::string go = "/tmp/velnor-slots-" + std::to_string(::getpid());
  // A file left by an earlier process with the same number would end both commands at once and
  // free their slots.
  std::filesystem::remove(go);
  const std::string hold = "while [ ! -e " + go + " ]; do sleep 0.05; done";
  auto a = client->exec(hold);
  auto b = client->exec(hold);
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = client->exec("true");
  ASSERT_FALSE(c.ok());
  // No room is not a refusal.
  EXPECT_TRUE(hasCode(c.error(), ErrorCode::channelOpenFailed)) << c.error().message;
  EXPECT_NE(c.error().message.find("error (2) open failed"), std::string::npos) << c.error().message;
  { std::ofstream touch(go); }
  EXPECT_TRUE((*a)->drain([](Chunk&&) {}).ok());
  EXPECT_TRUE((*b)->drain([](Chunk&&) {}).ok());
  // Ended channels give their slots back (sshd frees them a moment after the close): many
  // commands in a row on two slots.
  for (int i = 0; i < 12; ++i) {
    // Declared outside the retry so that the last attempt's result can still be checked and
    // printed.
    std::optional<CommandResult> r;
    EXPECT_TRUE(eventually(
        [&] {
          r = run(*client, "echo " + std::to_string(i));
          return r->end.ok();
        },
        std::chrono::seconds(10)))
        << i << ": " << r->end.error().message;
    EXPECT_EQ(r->out, std::to_string(i) + "\n");
  }
  std::filesystem::remove(go);
}

TEST_F(ChannelTest, RefusedRequestsAreDistinguishable) {
  AsyncSshServer refuseExec({.faults = {"refuse-exec"}});
  AsyncSshServer refusePty({.faults = {"refuse-pty"}});
  auto execClient = connected(refuseExec);
  auto exec = execClient->exec("echo hi");
  ASSERT_FALSE(exec.ok());
  EXPECT_TRUE(hasCode(exec.error(), ErrorCode::requestRefused)) << exec.error().message;
  EXPECT_EQ(exec.error().message, "Channel request exec failed");
  // A refused request costs only its channel; the connection stays up.
  EXPECT_TRUE(execClient->isConnected());

  auto ptyClient = connected(refusePty);
  auto shell = ptyClient->openShell({});
  ASSERT_FALSE(shell.ok());
  EXPECT_TRUE(hasCode(shell.error(), ErrorCode::requestRefused)) << shell.error().message;
  EXPECT_EQ(shell.error().message, "Channel request pty-req failed");
  // Commands still run there.
  EXPECT_EQ(run(*ptyClient, "echo fine").out, "fine\n");
}

TEST_F(ChannelTest, ConnectionDroppedMidStreamEndsWithAnError) {
  AsyncSshServer dropping({.faults = {"drop-mid-stream"}});
  auto client = connected(dropping);
  auto r = run(*client, "anything");
  // Bytes received before the drop must still reach the reader ahead of the error.
  EXPECT_EQ(r.out.size(), 65536u);
  ASSERT_FALSE(r.end.ok());
  EXPECT_EQ(r.end.error().code, 0) << r.end.error().message;
  EXPECT_FALSE(r.end.error().message.empty());
  EXPECT_TRUE(eventually([&] { return !client->isConnected(); }));
}

TEST_F(ChannelTest, ShellOutputFlowsBesideABusyCommand) {
  auto shell = client_->openShell({});
  ASSERT_TRUE(shell.ok());
  auto busy = client_->exec("cat /dev/zero");
  ASSERT_TRUE(busy.ok());
  std::atomic<std::size_t> bulk{0};
  // Draining all the time keeps the endless command sending; unread, it would stall on a full
  // window and no longer compete with the shell.
  std::thread reader([&] { (void)(*busy)->drain([&](Chunk&& c) { bulk += c.bytes.size(); }); });
  ASSERT_TRUE(eventually([&] { return bulk > 10'000'000; }));
  const auto start = std::chrono::steady_clock::now();
  // The shell works out the sum, so "still-42" cannot come from the echo of the typed line.
  ASSERT_TRUE((*shell)->write("echo still-$((40+2))\n").ok());
  std::string out = readUntil(**shell, "still-42");
  EXPECT_NE(out.find("still-42"), std::string::npos);
  // Starved, it would wait as long as the command runs: for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  (*busy)->close();
  // Closing the channel ends the reader's drain; without that, this join would never return.
  reader.join();
}

// Small outputs on both streams, each its own packet, while the command still runs: a stream the
// reader skips as empty must still be read once libssh takes its bytes in.
TEST_F(ChannelTest, SmallOutputOnEitherStreamArrivesWhileTheCommandRuns) {
  auto ch = client_->exec("for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done; echo last-err >&2; sleep 60");
  ASSERT_TRUE(ch.ok());
  std::string out;
  std::string err;
  // Chunks of the two streams may interleave in any way, so each is gathered by its tag and only
  // the order within a stream is compared.
  while (err.find("last-err") == std::string::npos) {
    auto chunk = (*ch)->read();
    ASSERT_TRUE(chunk.ok() && chunk->has_value());
    ((*chunk)->tag == StreamTag::standardError ? err : out) += (*chunk)->bytes;
  }
  EXPECT_EQ(out, "o1\no2\no3\no4\no5\n");
  EXPECT_EQ(err, "e1\ne2\ne3\ne4\ne5\nlast-err\n");
  // Not held back until the end: the command is still sleeping.
  EXPECT_FALSE((*ch)->exitStatus().has_value());
  (*ch)->close();
}

}  // namespace
}  // namespace velnor::ssh
