// The SFTP client against OpenSSH's real sftp-server, spoken to over its stdin and stdout.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/read_chain.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "platform/ssh/sftp/write_chain.h"
#include "tests/fixtures/process_transport.h"
#include "tests/integration/platform/ssh/process_tree.h"

namespace velnor::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as both user and group id. The test directory is given to this pair and the transport
// gets the same pair, so the two uses must agree.
constexpr int kNobody = 65534;

// The same seed gives the same bytes, so a failing run can be repeated. Random content also shows
// a chunk that lands at the wrong offset, which a constant fill would hide.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads from the disk, not through the client, so it checks what the server really stored. A
// missing file gives an empty string, just as an empty one does.
std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes as the test's own account: when that is root, the server can reach the file only through
// the permissions for others.
void writeLocal(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Gives each test its own directory, server process and client, so tests cannot disturb each other
// through leftover files or a dead session.
class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/velnor-sftp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // As root the server runs as nobody, so that permissions are checked.
    if (geteuid() == 0) {
      // mkdtemp creates the directory with mode 0700, so without this change of owner a server
      // running as nobody could not enter it.
      ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    }
    startClient(SftpClient::Options{});
  }

  // Replaces both members. A test that wants other options closes the client from SetUp first and
  // then calls this again.
  void startClient(SftpClient::Options options) {
    auto transport = testing::ProcessTransport::spawn({dir_.string(), kNobody, kNobody});
    ASSERT_TRUE(transport) << transport.error().message;
    // Stored before the client starts, so that TearDown still reaches the process when the start
    // fails.
    transport_ = *transport;
    auto client = SftpClient::start(transport_, options);
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
  }

  void TearDown() override {
    // The client is null when startClient gave up early.
    if (client_) client_->close();
    client_.reset();
    // A server that is still stopped could not act on the end of its input or on SIGTERM. SIGCONT
    // leaves a running process as it is.
    if (transport_) kill(transport_->pid(), SIGCONT);
    transport_.reset();
    std::error_code ec;
    // The error_code overload does not throw, so leftovers that cannot be removed do not fail the
    // test.
    fs::remove_all(dir_, ec);
  }

  // Client and server share one file system, so the same absolute path works for remote calls and
  // for local checks.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // Whether a request waits unread at the (stopped) server: the caller is now blocked on it.
  bool requestReachedServer() const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Descriptor 0 is the server's stdin, where requests arrive. The test covers 0 (nothing yet)
    // and -1 (the count could not be had), so without the right to inspect the process this polls
    // for 20 s and returns false. A running server might take the bytes between two polls, so it
    // has to be stopped first.
    while (ssh::test::unreadBytes(transport_->pid(), 0) <= 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void putRemote(std::string_view name, std::string_view data) {
    auto file = client_->open(path(name), kOpenWriteCreateTruncate);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->write(0, data));
    ASSERT_TRUE(file->close());
  }

  std::string getRemote(std::string_view name) {
    auto file = client_->open(path(name), kOpenRead);
    // ASSERT returns without a value, which a function returning a string cannot do, so failures
    // are recorded with EXPECT and the exits are written out.
    EXPECT_TRUE(file) << file.error().message;
    if (!file) return {};
    std::string all;
    for (;;) {
      // The offset is what has arrived so far, so a short read leaves no gap. With full replies,
      // 262144 bytes take eight reads, and a ninth, empty one marks the end.
      auto chunk = file->read(all.size(), 32768);
      EXPECT_TRUE(chunk) << chunk.error().message;
      if (!chunk || chunk->empty()) break;
      all += *chunk;
    }
    EXPECT_TRUE(file->close());
    return all;
  }

  fs::path dir_;
  std::shared_ptr<testing::ProcessTransport> transport_;
  std::shared_ptr<SftpClient> client_;
};

TEST_F(SftpServerTest, StartNotesExtensionsAndLimits) {
  EXPECT_TRUE(client_->isActive());
  EXPECT_TRUE(client_->hasExtension(kLimitsExtension));
  EXPECT_TRUE(client_->hasExtension(kPosixRenameExtension));
  EXPECT_EQ(client_->maxWriteLength(), 261120u);
  EXPECT_EQ(client_->maxReadLength(), 261120u);
  auto cwd = client_->realpath(".");
  ASSERT_TRUE(cwd) << cwd.error().message;
  // canonical resolves symbolic links, as the server's realpath does. The match also shows that
  // the server was started inside the test directory.
  EXPECT_EQ(*cwd, fs::canonical(dir_).string());
}

// The server ends the session on a WRITE of more than 262,119 data bytes.
TEST_F(SftpServerTest, LargeWriteIsSplitAndReadsBack) {
  // 262144 is 1024 more than the maximum write length of 261120, so one write call needs at least
  // two requests.
  const std::string data = randomBytes(262144, 1);
  putRemote("big", data);
  EXPECT_TRUE(client_->isActive());
  EXPECT_EQ(readLocal(dir_ / "big"), data);
  EXPECT_EQ(getRemote("big"), data);

  auto attrs = client_->stat(path("big"));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 262144u);

  // A write at an offset lands there and leaves the rest.
  auto file = client_->open(path("big"), kOpenWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(100, "XYZ"));
  ASSERT_TRUE(file->close());
  std::string expected = data;
  // Bytes 100 to 102 change and the length stays 262144, so this also shows that kOpenWrite alone
  // does not truncate.
  expected.replace(100, 3, "XYZ");
  EXPECT_EQ(readLocal(dir_ / "big"), expected);
}

TEST_F(SftpServerTest, ReadChainWithAWindowReadsWholeFileInOrder) {
  // 5243003 bytes are 160 full pieces of 32768 and a tail of 123, so the end does not fall on a
  // piece boundary.
  const std::string data = randomBytes(5 * 1024 * 1024 + 123, 2);
  writeLocal(dir_ / "stream", data);
  auto file = client_->open(path("stream"), kOpenRead);
  ASSERT_TRUE(file);
  ReadChain reader(*file, 0, 32768, 16);
  std::string all;
  for (;;) {
    auto chunk = reader.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (chunk->empty()) break;
    all += *chunk;
  }
  EXPECT_EQ(all.size(), data.size());
  // Compared as a bool, because EXPECT_EQ would print megabytes of binary data on a mismatch.
  EXPECT_TRUE(all == data);
  // The offset counts bytes handed out, not bytes asked for, so requests sent past the end must
  // not move it.
  EXPECT_EQ(reader.offset(), data.size());
  // Replies beyond the end, still in flight, must not disturb later calls.
  EXPECT_TRUE(file->close());
  EXPECT_TRUE(client_->stat(path("stream")));
}

TEST_F(SftpServerTest, WriteChainStreamsChunks) {
  const std::string data = randomBytes(std::size_t{3} * 1024 * 1024, 3);
  auto file = client_->open(path("upload"), kOpenWriteCreateTruncate);
  ASSERT_TRUE(file);
  WriteChain writer(*file);
  // Twelve pieces of 262144 bytes, each above the maximum write length, so splitting and streaming
  // are tested together.
  for (std::size_t pos = 0; pos < data.size(); pos += 262144) {
    ASSERT_TRUE(writer.write(pos, std::string_view(data).substr(pos, 262144)));
  }
  // Must come before the check of confirmed(): only after a flush is the whole 3145728 bytes sure
  // to be acknowledged.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.confirmed(), data.size());
  ASSERT_TRUE(file->close());
  EXPECT_TRUE(readLocal(dir_ / "upload") == data);
}

TEST_F(SftpServerTest, EmptyFileReadsAsEndOfFile) {
  putRemote("empty", "");
  // file_size throws for a missing file, so this proves that the file was created; readLocal could
  // not tell the two cases apart.
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  EXPECT_EQ(getRemote("empty"), "");
}

TEST_F(SftpServerTest, ListingCollectsEveryBatch) {
  // The server lists these two entries as well, and the client is expected to pass them on. With
  // 300 files and one directory that makes 303 names.
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 300; ++i) {
    std::string name = "file-" + std::to_string(i);
    writeLocal(dir_ / name, "x");
    expected.insert(name);
  }
  fs::create_directory(dir_ / "sub");
  expected.insert("sub");

  auto entries = client_->list(dir_.string());
  ASSERT_TRUE(entries) << entries.error().message;
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name);
    if (e.name == "sub") {
      ASSERT_TRUE(e.attributes.permissions);
      // The top four bits of the mode hold the file type, and 0x4000 is a directory. A regular
      // file would give 0x8000.
      EXPECT_EQ(*e.attributes.permissions & 0xF000, 0x4000u);
    } else if (e.name == "file-7") {
      EXPECT_EQ(e.attributes.size, 1u);
    }
  }
  // The set swallows duplicates, so only the count shows a batch that was delivered twice.
  EXPECT_EQ(entries->size(), expected.size());
  EXPECT_EQ(names, expected);
}

TEST_F(SftpServerTest, StatReportsSizePermissionsAndTimes) {
  writeLocal(dir_ / "f", "hello");
  // Set explicitly, because the mode of a new file depends on the umask.
  ASSERT_EQ(chmod((dir_ / "f").c_str(), 0640), 0);
  // utimensat takes the access time first and the modification time second. The values differ, so
  // a client that swapped them would fail below.
  timespec times[2] = {{1'000'000, 0}, {2'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
  auto attrs = client_->stat(path("f"));
  ASSERT_TRUE(attrs) << attrs.error().message;
  EXPECT_EQ(attrs->size, 5u);
  // Octal 0100000 is the type of a regular file and 0640 the mode set above.
  EXPECT_EQ(attrs->permissions, 0100640u);
  ASSERT_TRUE(attrs->mtime);
  EXPECT_EQ(attrs->mtime->time_since_epoch().count(), 2'000'000'000);
  EXPECT_EQ(attrs->atime->time_since_epoch().count(), 1'000'000);
}

TEST_F(SftpServerTest, DirectoryAndRenameOperations) {
  ASSERT_TRUE(client_->mkdir(path("d")));
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
  auto again = client_->mkdir(path("d"));
  ASSERT_FALSE(again);
  // Version 3 of the protocol has no status code for an existing name, so the server answers with
  // the general failure.
  EXPECT_EQ(again.error().code, static_cast<int>(StatusCode::failure));

  putRemote("d/a", "1");
  ASSERT_TRUE(client_->rename(path("d/a"), path("d/b")));
  EXPECT_FALSE(fs::exists(dir_ / "d/a"));
  EXPECT_EQ(readLocal(dir_ / "d/b"), "1");

  // Plain RENAME onto an existing file: OpenSSH refuses it and nothing is lost.
  putRemote("d/c", "2");
  auto onto = client_->rename(path("d/b"), path("d/c"));
  ASSERT_FALSE(onto);
  EXPECT_EQ(readLocal(dir_ / "d/b"), "1");
  EXPECT_EQ(readLocal(dir_ / "d/c"), "2");

  auto notEmpty = client_->rmdir(path("d"));
  ASSERT_FALSE(notEmpty);
  EXPECT_TRUE(fs::exists(dir_ / "d/b"));
  auto fileAsDir = client_->rmdir(path("d/b"));
  EXPECT_FALSE(fileAsDir);

  ASSERT_TRUE(client_->remove(path("d/b")));
  ASSERT_TRUE(client_->remove(path("d/c")));
  ASSERT_TRUE(client_->rmdir(path("d")));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(SftpServerTest, ServerErrorsKeepTextAndCode) {
  writeLocal(dir_ / "secret", "s");
  ASSERT_EQ(chmod((dir_ / "secret").c_str(), 0600), 0);
  // As root the server is nobody, so a file owned by root with mode 0600 is closed to it.
  // Otherwise the server shares the test's account, and only mode 0 keeps the owner out.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir_ / "secret").c_str(), 0, 0), 0);
  } else {
    ASSERT_EQ(chmod((dir_ / "secret").c_str(), 0), 0);
  }

  struct Case {
    const char* name;
    std::function<platform::Result<void>()> call;
    StatusCode code;
    const char* text;
  };
  // The calls return different value types; dropping the value lets one table hold them all.
  auto asVoid = [](auto r) -> platform::Result<void> {
    if (!r) return r.error();
    return {};
  };
  const Case cases[] = {
      {"stat missing", [&] { return asVoid(client_->stat(path("missing"))); }, StatusCode::noSuchFile, "No such file"},
      {"open missing", [&] { return asVoid(client_->open(path("missing"), kOpenRead)); }, StatusCode::noSuchFile,
       "No such file"},
      {"list missing", [&] { return asVoid(client_->list(path("missing"))); }, StatusCode::noSuchFile, "No such file"},
      {"realpath below missing", [&] { return asVoid(client_->realpath(path("missing/x"))); }, StatusCode::noSuchFile,
       "No such file"},
      {"remove missing", [&] { return client_->remove(path("missing")); }, StatusCode::noSuchFile, "No such file"},
      {"create in missing dir", [&] { return asVoid(client_->open(path("missing/x"), kOpenWriteCreateTruncate)); },
       StatusCode::noSuchFile, "No such file"},
      {"open unreadable", [&] { return asVoid(client_->open(path("secret"), kOpenRead)); },
       StatusCode::permissionDenied, "Permission denied"},
      {"write into root dir", [&] { return asVoid(client_->open("/velnor-denied", kOpenWriteCreateTruncate)); },
       StatusCode::permissionDenied, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, static_cast<int>(c.code)) << c.name;
    // The server's text must arrive exactly, with nothing added by the client.
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // A refused request is an ordinary answer and must not end the session.
  EXPECT_TRUE(client_->isActive());
}

TEST_F(SftpServerTest, PathWithNulIsRefusedLocally) {
  // The length is explicit because a view built from the bare literal would stop at the NUL and
  // hold only "a".
  auto r = client_->stat(std::string_view("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrorInvalidArgument);
  // The server would have ended the session on such a packet.
  EXPECT_TRUE(client_->realpath("."));
}

TEST_F(SftpServerTest, ConcurrentCallsFromEightThreads) {
  std::vector<std::future<std::string>> results;
  results.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // Failures come back as text, since ASSERT cannot return from a lambda that yields a string.
    // An empty result means success.
    results.push_back(std::async(std::launch::async, [this, t]() -> std::string {
      const std::string name = "t" + std::to_string(t);
      // Name, size and seed differ per thread, from 300000 bytes for thread 0 to 307000 for thread
      // 7, so a reply given to the wrong caller shows up as a wrong size or content. Every size is
      // above the maximum write length, so split writes can interleave.
      const std::string data = randomBytes(300'000 + t * 1000, 10 + t);
      for (int round = 0; round < 5; ++round) {
        auto file = client_->open(path(name), kOpenWriteCreateTruncate);
        if (!file) return "open: " + file.error().message;
        if (auto w = file->write(0, data); !w) return "write: " + w.error().message;
        if (auto c = file->close(); !c) return "close: " + c.error().message;
        auto attrs = client_->stat(path(name));
        if (!attrs || attrs->size != data.size()) return "stat";
        auto in = client_->open(path(name), kOpenRead);
        if (!in) return "open read";
        std::string back;
        for (;;) {
          auto chunk = in->read(back.size(), 65536);
          if (!chunk) return "read: " + chunk.error().message;
          if (chunk->empty()) break;
          back += *chunk;
        }
        (void)in->close();
        if (back != data) return "content differs";
        // Other threads are creating files meanwhile, so only success is checked, not the names.
        if (!client_->list(dir_.string())) return "list";
      }
      return "";
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
}

TEST_F(SftpServerTest, CloseEndsBlockedReadAtOnce) {
  writeLocal(dir_ / "f", "data");
  auto file = client_->open(path("f"), kOpenRead);
  ASSERT_TRUE(file);
  // Opening the file needs an answer, so it comes before the freeze. Being declared before the
  // future, this object outlives it: on an early return the future still waits for its read while
  // the server is stopped.
  ssh::test::FrozenProcesses frozen({transport_->pid()});  // the server stops answering
  auto blocked = std::async(std::launch::async, [&] { return file->read(0, 100); });
  // Without this wait, close() might run before the read was sent, and the test would no longer
  // cover a blocked call.
  EXPECT_TRUE(requestReachedServer());
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  client_->close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // A missed interrupt would wait out the 30 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  // A close on this side gives noConnection, while the death of the server gives connectionLost.
  EXPECT_EQ(r.error().code, static_cast<int>(StatusCode::noConnection));
  EXPECT_FALSE(client_->isActive());
  // Later calls fail at once with the same error.
  auto later = client_->stat(path("f"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "SFTP session closed");
}

TEST_F(SftpServerTest, ServerDeathEndsBlockedCalls) {
  // Stopped first, so that the stat cannot be answered before the kill.
  ssh::test::FrozenProcesses frozen({transport_->pid()});
  auto blocked = std::async(std::launch::async, [&] { return client_->stat(path(".")); });
  EXPECT_TRUE(requestReachedServer());
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  // SIGKILL acts on a stopped process too; SIGTERM would stay pending until it is continued.
  ASSERT_EQ(kill(transport_->pid(), SIGKILL), 0);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, static_cast<int>(StatusCode::connectionLost));
  EXPECT_FALSE(client_->isActive());
}

TEST_F(SftpServerTest, TimedOutCallLeavesClientUsable) {
  // startClient overwrites the members, so the first session is ended here while it can still be
  // reached.
  client_->close();
  // Long enough for a loaded machine's replies, short beside the default 30 s.
  constexpr auto kTimeout = 1s;
  startClient(SftpClient::Options{.timeout = kTimeout});
  writeLocal(dir_ / "f", "abc");
  {
    // The inner block ends the freeze: the server then runs again and answers the open that was
    // given up on.
    ssh::test::FrozenProcesses frozen({transport_->pid()});
    auto t0 = std::chrono::steady_clock::now();
    auto r = client_->open(path("f"), kOpenRead);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kErrorTimedOut);
    EXPECT_GE(waited, kTimeout);
    // Far below the default of 30 s, so this shows that the option passed above took effect.
    EXPECT_LT(waited, 10s);
  }
  // The late handle is closed by the client; the next calls get their own replies.
  auto attrs = client_->stat(path("f"));
  ASSERT_TRUE(attrs) << attrs.error().message;
  EXPECT_EQ(attrs->size, 3u);
  EXPECT_EQ(getRemote("f"), "abc");
}

}  // namespace
}  // namespace velnor::ssh::sftp
