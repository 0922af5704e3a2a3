/*
 * Drives an SFTP client over live SSH connections. `connected` logs in, `sftpOn` opens an SFTP
 * channel on that login and starts a client on it, and the tests then work on paths below the home
 * directory that `realpath(".")` returns. They cover a full round trip of file operations on two
 * servers, eight threads sharing one client, a server that refuses the subsystem, and a connection
 * closed while a worker is still inside a call. Work done on extra threads is judged on the test's
 * thread after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/ssh/sftp/sftp_client.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;
using Clock = std::chrono::steady_clock;

// No servers are shared through the suite: each test declares its own before its clients, so the
// clients are destroyed first.
class SftpChannelTest : public velnor::testing::ServerSuite<> {
 protected:
  // Throws where a test would assert: gtest's fatal assertions work only in functions returning
  // void, and this one returns the client. gtest reports the exception as a failure of the running
  // test.
  static std::shared_ptr<sftp::SftpClient> sftpOn(Client& client) {
    auto transport = client.openSftpChannel();
    if (!transport) throw std::runtime_error("sftp channel: " + transport.error().message);
    auto sftp = sftp::SftpClient::start(*transport);
    if (!sftp) throw std::runtime_error("sftp start: " + sftp.error().message);
    return *sftp;
  }
};

// A name in the account's home of this process's own: other tests use the account at the same time.
std::string own(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

// Byte i is (i * 131 + i / 4096) mod 256. The first term repeats every 256 bytes, so the second
// shifts each 4096-byte block by one: byte 0 is 0 and byte 4096 is 1. A block that lands at
// another block's offset therefore shows up in a comparison, up to 1 MiB, where the pattern starts
// again.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST_F(SftpChannelTest, EveryOperationAgainstOpenSshAndDropbear) {
  SshdServer sshd;
  DropbearServer dropbear;
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"sshd", sshd.port()}, {"dropbear", dropbear.port()}};
  for (const auto& c : cases) {
    auto client = connected(options("127.0.0.1", c.port));
    auto sftp = sftpOn(*client);
    auto home = sftp->realpath(".");
    ASSERT_TRUE(home.ok()) << c.name << ": " << home.error().message;
    // The server's name is part of the path because both servers log in to the same account. The
    // `rm -rf` clears what an earlier process with the same id may have left, which would make
    // `mkdir` fail.
    const std::string dir = *home + "/" + own(std::string("sftp-") + c.name);
    (void)run(*client, "rm -rf " + dir);
    ASSERT_TRUE(sftp->mkdir(dir).ok()) << c.name;
    // A 262,144-byte write: more than OpenSSH's sftp-server takes in one packet.
    const std::string data = pattern(262'144);
    {
      auto file = sftp->open(dir + "/a.bin", sftp::kOpenWriteCreateTruncate);
      ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message;
      // One call carries the whole buffer, so splitting it into packets is left to `write`. The
      // size from `stat` and the bytes read back below show whether all the pieces arrived in
      // place.
      auto w = file->write(0, data);
      ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().message;
      ASSERT_TRUE(file->close().ok());
    }
    auto attrs = sftp->stat(dir + "/a.bin");
    ASSERT_TRUE(attrs.ok());
    EXPECT_EQ(attrs->size, 262'144u) << c.name;
    {
      auto file = sftp->open(dir + "/a.bin", sftp::kOpenRead);
      ASSERT_TRUE(file.ok());
      std::string back;
      // The next offset is the number of bytes received so far, so a reply shorter than 32 KiB
      // leaves no gap. An empty chunk means end of file: with full replies, eight reads return the
      // 262,144 bytes and a ninth ends the loop.
      for (;;) {
        auto chunk = file->read(back.size(), 32 * 1024);
        ASSERT_TRUE(chunk.ok()) << chunk.error().message;
        if (chunk->empty()) break;
        back += *chunk;
      }
      EXPECT_EQ(back, data) << c.name;
    }
    ASSERT_TRUE(sftp->rename(dir + "/a.bin", dir + "/b.bin").ok()) << c.name;
    auto listing = sftp->list(dir);
    ASSERT_TRUE(listing.ok());
    // Looked up by name, as the test relies neither on the order of a listing nor on what else it
    // holds.
    bool found = false;
    for (const auto& e : *listing) found |= e.name == "b.bin";
    EXPECT_TRUE(found) << c.name;
    EXPECT_TRUE(sftp->remove(dir + "/b.bin").ok()) << c.name;
    EXPECT_TRUE(sftp->rmdir(dir).ok()) << c.name;
    // The directory must really be gone: a `stat` that still succeeds means `rmdir` reported
    // success without effect.
    EXPECT_FALSE(sftp->stat(dir).ok()) << c.name;
    sftp->close();
    EXPECT_FALSE(sftp->isActive());
  }
}

TEST_F(SftpChannelTest, EightThreadsShareOneClientBesideAShell) {
  SshdServer sshd;
  auto client = connected(sshd);
  auto sftp = sftpOn(*client);
  auto home = sftp->realpath(".");
  ASSERT_TRUE(home.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  workers.reserve(8);
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // Each thread has its own path and its own length, so a reply handed to the wrong caller is
      // visible: thread 3 expects 100,003 bytes and would see another number.
      const std::string path = *home + "/" + own("mt-" + std::to_string(t));
      const std::string data = pattern(100'000 + t);
      for (int round = 0; round < 5; ++round) {
        auto f = sftp->open(path, sftp::kOpenWriteCreateTruncate);
        // Counted rather than asserted, since a fatal assertion would only leave the lambda. The
        // short circuit keeps `write` and `close` from touching a file that failed to open.
        if (!f || !f->write(0, data).ok() || !f->close().ok()) ++failures;
        auto st = sftp->stat(path);
        if (!st || st->size != data.size()) ++failures;
      }
      if (!sftp->remove(path).ok()) ++failures;
    });
  }
  // The lambdas hold references to locals of this function, so the threads have to end before it
  // returns.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(SftpChannelTest, RefusedSubsystemIsRequestRefused) {
  AsyncSshServer server({.faults = {"refuse-sftp"}});
  auto client = connected(server);
  // The login itself succeeds; only the request for the SFTP subsystem on the new channel is
  // turned down.
  auto transport = client->openSftpChannel();
  ASSERT_FALSE(transport.ok());
  EXPECT_TRUE(hasCode(transport.error(), ErrorCode::requestRefused)) << transport.error().message;
  EXPECT_EQ(transport.error().message, "Channel request subsystem failed");
}

TEST_F(SftpChannelTest, CloseInterruptsABlockedReadAndATransfer) {
  // A missed interrupt would wait out the 30 s call time-out (or write on for ever).
  constexpr auto kPromptly = std::chrono::seconds(3);
  SshdServer sshd;
  struct Case {
    const char* name;
    bool transfer;
  } cases[] = {{"blocked read", false}, {"transfer", true}};
  for (const auto& c : cases) {
    auto client = connected(sshd);
    auto sftp = sftpOn(*client);
    auto home = sftp->realpath(".");
    ASSERT_TRUE(home.ok());
    // Both stay empty in the transfer case, where the worker opens its own file.
    std::optional<sftp::File> file;
    std::optional<FrozenProcesses> frozen;
    if (!c.transfer) {
      const std::string small = *home + "/" + own("small");
      ASSERT_TRUE(run(*client, "head -c 100000 /dev/zero > " + small).end.ok());
      // Opened before the server is stopped, because opening needs an answer from it as well.
      auto f = sftp->open(small, sftp::kOpenRead);
      ASSERT_TRUE(f.ok()) << f.error().message;
      file.emplace(std::move(*f));
      // This connection's sftp-server, the only one of this sshd. Stopped, it never answers:
      // the read waits for its reply.
      const auto servers = sessionProcesses(sshd.pid(), "sftp-server");
      ASSERT_EQ(servers.size(), 1u);
      frozen.emplace(servers);
    }
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};
    // Not atomic: the worker writes it once, and it is read only after `join`, which orders the
    // two.
    Clock::time_point endedAt;
    std::thread worker([&] {
      if (c.transfer) {
        auto f = sftp->open(*home + "/" + own("big"), sftp::kOpenWriteCreateTruncate);
        if (f) {
          const std::string chunk = pattern(1 << 20);
          // Has no end of its own: 1 MiB chunks go to rising offsets until a write fails, which
          // closing the connection is expected to cause.
          for (std::uint64_t off = 0; f->write(off, chunk).ok(); off += chunk.size()) ++written;
        }
      } else {
        (void)file->read(0, 32 * 1024);
      }
      endedAt = Clock::now();
      ended = true;
    });
    // The read request has reached the stopped server; the transfer is under way.
    EXPECT_TRUE(eventually([&] { return c.transfer ? written >= 2 : unreadBytes(frozen->pids().front(), 0) > 0; },
                           std::chrono::seconds(20)))
        << c.name;
    // The worker must still be inside its call, or the close below would have nothing to
    // interrupt.
    EXPECT_FALSE(ended) << c.name;
    // Taken before `close`, so time spent inside `close` counts towards the limit too.
    const auto closedAt = Clock::now();
    client->close();
    worker.join();
    EXPECT_LT(endedAt - closedAt, kPromptly) << c.name;
    EXPECT_FALSE(sftp->isActive()) << c.name;
  }
  // Both earlier connections are closed, so the clean-up logs in again. The relative names work
  // because the command starts in the account's home.
  auto client = connected(sshd);
  EXPECT_TRUE(run(*client, "rm -f " + own("small") + " " + own("big")).end.ok());
}

}  // namespace
}  // namespace velnor::ssh
