// File transfers through part files against a real sftp-server over pipes (no SSH): the
// session is replaced at its edge by one that opens local sftp-server clients.
#include "plugins/ssh/transfer_engine.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "plugins/ssh/read_window.h"
#include "plugins/ssh/sftp_ops.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace velnor::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::testing::readWhole;
using velnor::testing::sha256Hex;
using velnor::testing::sha256OfFile;
using velnor::testing::TempDir;
using velnor::testing::writeWhole;

// The time is taken when the event is emitted, from the steady clock, so the distances the tests
// measure do not jump with the wall clock.
struct Event {
  std::string name;
  bridge::Object payload;
  std::chrono::steady_clock::time_point at;
};

// Opens sftp-server clients on demand, caches one as the session does, and records events.
class LocalSession : public TransferSession {
 public:
  explicit LocalSession(fs::path root) : root_(std::move(root)) {}

  platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> sftp() override {
    // The lock is held while a client is opened, so transfers that ask at the same time share one
    // client and do not open one each.
    std::lock_guard lock(mutex_);
    ++opens_;
    // A closed client is replaced here on the next call, which is how a retry gets a working one.
    // The server's pid is stored along with it, so the two stay a pair.
    if (!client_ || !client_->isActive()) client_ = velnor::testing::startLocalSftp(root_, timeout, &serverPid_);
    return client_;
  }
  bool mayRetry() override { return retryAllowed; }
  void dropSftpClient() override {
    std::lock_guard lock(mutex_);
    // Only the cached reference goes; the client is not closed here, and a transfer that still
    // holds it keeps it alive.
    client_.reset();
  }
  // As the session: a connection that does not answer is lost (its client closes, no retry);
  // one that answers gets the stalled client replaced.
  std::shared_ptr<ssh::sftp::SftpClient> replaceStalled(const ssh::sftp::SftpClient* stalled) override {
    // Counts each call, even one that finds the client already replaced, so a test can tell how
    // often a transfer reported a stall.
    ++stallChecks;
    std::shared_ptr<ssh::sftp::SftpClient> dropped;
    {
      std::lock_guard lock(mutex_);
      // While the connection answers, the cached client goes only if it is the stalled one. If
      // another transfer has already put a new one in its place, that one stays.
      if (client_ && (!connectionAnswers || client_.get() == stalled)) dropped.swap(client_);
    }
    // The client is closed after the lock is released, so other transfers need not wait for it.
    if (dropped) dropped->close();
    if (!connectionAnswers) {
      // From here on mayRetry() says no, so the transfer ends with the error it already has.
      retryAllowed = false;
      return nullptr;
    }
    // sftp() locks the same mutex, which is not recursive, so it can only be called once the block
    // above has released it.
    auto fresh = sftp();
    return fresh ? *fresh : nullptr;
  }
  void emitAlways(std::string_view name, bridge::Object payload) override {
    std::function<void(const Event&)> hook;
    Event event{std::string(name), std::move(payload), std::chrono::steady_clock::now()};
    {
      // The event is stored before the hook runs, and the hook is copied out and called without
      // the lock, because hooks call cached() and serverPid(), which take it themselves.
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      hook = onEvent;
    }
    changed_.notify_all();
    // The hook runs on the emitting thread, so the transfer does not go on until it returns. Tests
    // rely on this to cancel or break something right after a given report.
    if (hook) hook(event);
  }
  TransferTable& transfers() override { return table_; }

  // Unlike sftp() this never opens a client, so the result is null before the first open and after
  // a drop.
  std::shared_ptr<ssh::sftp::SftpClient> cached() {
    std::lock_guard lock(mutex_);
    return client_;
  }
  // The process behind the cached client.
  pid_t serverPid() {
    std::lock_guard lock(mutex_);
    return serverPid_;
  }
  std::vector<Event> events(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<Event> mine;
    for (const auto& e : events_) {
      // at() throws for a missing key, so each recorded event must carry a transferId.
      if (e.payload.at("transferId").as_string() == id) mine.push_back(e);
    }
    return mine;
  }
  bool waitDone(const std::string& id, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate looks through the whole record, so an sftpDone that came before this call
    // counts too. The result is false only if none arrived within the limit.
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == "sftpDone" && e.payload.at("transferId").as_string() == id) return true;
      }
      return false;
    });
  }

  // Registers and runs a job on a thread of its own, as the session does.
  std::string start(const TransferJob& job) {
    // The entry is made before the thread starts, so a cancel() right after start() finds it even
    // if the transfer has not begun.
    table_.add(job.id);
    // The job is captured by copy, as the caller's may be a temporary that is gone before the
    // thread reads it.
    threads_.emplace_back([this, job] { runTransfer(*this, job); });
    return job.id;
  }
  void join() {
    // Waits for every transfer started so far, not just one. The list is emptied afterwards, so a
    // further call with nothing new started returns at once.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // These switches are atomic because the test's thread sets them while transfer threads read
  // them; replaceStalled() also writes retryAllowed from a transfer's thread.
  std::atomic<bool> retryAllowed{true};
  std::atomic<bool> connectionAnswers{true};
  std::atomic<int> stallChecks{0};
  std::chrono::milliseconds timeout = ssh::sftp::SftpClient::Options{}.timeout;  // of new clients; set before starting
  std::function<void(const Event&)> onEvent;  // set before starting; runs on the transfer's thread

 private:
  fs::path root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<ssh::sftp::SftpClient> client_;
  pid_t serverPid_ = 0;
  int opens_ = 0;
  std::vector<Event> events_;
  TransferTable table_;
  std::vector<std::thread> threads_;
};

class TransferEngineTest : public ::testing::Test {
 protected:
  // The threads use session_ and must have ended before it is destroyed; destroying a std::thread
  // that is still joinable would also end the process.
  void TearDown() override { session_.join(); }
  fs::path local(const std::string& name) const { return localDir_.path / name; }
  fs::path remote(const std::string& name) const { return remoteDir_.path / name; }

  // The one sftpDone of `id`, after it ended.
  bridge::Object done(const std::string& id) {
    EXPECT_TRUE(session_.waitDone(id)) << "no sftpDone for " << id;
    // Joining after the wait makes the record final: an event sent after sftpDone would be in it
    // and fail the check below.
    session_.join();
    const auto events = session_.events(id);
    int count = 0;
    bridge::Object last;
    for (const auto& e : events) {
      if (e.name == "sftpDone") {
        ++count;
        last = e.payload;
      }
    }
    EXPECT_EQ(count, 1) << "exactly one sftpDone";
    EXPECT_EQ(events.back().name, "sftpDone") << "nothing after sftpDone";
    // An id without an entry counts as cancelled, so this holds for a transfer that succeeded only
    // if its entry is gone.
    EXPECT_TRUE(session_.transfers().isCancelled(id)) << "the entry is removed at the end";
    return last;
  }
  std::vector<bridge::Object> progress(const std::string& id) {
    std::vector<bridge::Object> list;
    for (const auto& e : session_.events(id)) {
      if (e.name == "sftpProgress") list.push_back(e.payload);
    }
    return list;
  }

  TempDir localDir_;
  TempDir remoteDir_;
  // Declared after remoteDir_, because its initializer reads that folder's path and members are
  // built in order of declaration.
  LocalSession session_{remoteDir_.path};
};

// The tests compare whole payloads with these objects, so an extra or missing key fails as well as
// a wrong value.
bridge::Object okDone(const std::string& id) { return {{"transferId", id}, {"ok", true}}; }
bridge::Object failedDone(const std::string& id, std::string_view error) {
  return {{"transferId", id}, {"ok", false}, {"error", error}};
}
bridge::Object cancelledDone(const std::string& id) {
  // A cancelled transfer has the error text and the flag; an ordinary failure has no "cancelled"
  // key at all.
  return {{"transferId", id}, {"ok", false}, {"error", kCancelledText}, {"cancelled", true}};
}

// Sizes around the chunk sizes; the content is checked by SHA-256 and no part file stays.
TEST_F(TransferEngineTest, UploadsAndDownloadsArriveWhole) {
  // The last size is 5 MiB, or 5,242,880 bytes. The size also seeds the random content, so a
  // failing run can be repeated with the same bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262'144}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const std::string content = velnor::testing::randomBytes(size, static_cast<unsigned>(size));
    const std::string name = "f" + std::to_string(size);
    writeWhole(local(name), content);
    const auto up =
        session_.start(uploadJob(platform::newUuidString(), local(name).string(), remoteDir_.path.string()));
    EXPECT_EQ(done(up), okDone(up));
    EXPECT_EQ(sha256OfFile(remote(name)), sha256Hex(content));
    EXPECT_FALSE(fs::exists(remote(name + ".velnor-part")));
    auto ups = progress(up);
    // This holds for the empty file too: it still gets a report, with 0 of 0 transferred.
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back().at("transferred").as_double(), static_cast<double>(size));
    EXPECT_EQ(ups.back().at("total").as_double(), static_cast<double>(size));

    // The source has to go first, or the checks after the download would pass on the file that was
    // already there.
    fs::remove(local(name));
    const auto down =
        session_.start(downloadJob(platform::newUuidString(), remote(name).string(), localDir_.path.string()));
    EXPECT_EQ(done(down), okDone(down));
    EXPECT_EQ(sha256OfFile(local(name)), sha256Hex(content));
    EXPECT_FALSE(fs::exists(local(name + ".velnor-part")));
    auto downs = progress(down);
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(downs.back().at("transferred").as_double(), static_cast<double>(size));
    EXPECT_EQ(downs.back().at("total").as_double(), static_cast<double>(size));
  }
}

// A name at the file systems' limit of 255 bytes leaves no room for the part suffix.
TEST_F(TransferEngineTest, NamesOfTheLongestLengthGoBothWays) {
  // 253 letters and one character of two UTF-8 bytes make 255 bytes. Shortening the name by bytes
  // to make room for a suffix could cut that last character in half.
  const std::string name = std::string(253, 'l') + "\xc3\xa4";
  const std::string content = "lang";
  writeWhole(local(name), content);
  const auto up = session_.start(uploadJob(platform::newUuidString(), local(name).string(), remoteDir_.path.string()));
  EXPECT_EQ(done(up), okDone(up));
  EXPECT_EQ(readWhole(remote(name)), content);
  fs::remove(local(name));
  const auto down =
      session_.start(downloadJob(platform::newUuidString(), remote(name).string(), localDir_.path.string()));
  EXPECT_EQ(done(down), okDone(down));
  EXPECT_EQ(readWhole(local(name)), content);
  // Exactly one entry may be left, which also catches a part file under some shortened name that
  // the test cannot know.
  EXPECT_EQ(std::distance(fs::directory_iterator(localDir_.path), fs::directory_iterator()), 1);
}

// A pipe's open would wait for a writer; nothing is asked of it, and nothing is left here.
TEST_F(TransferEngineTest, DownloadRefusesAPipe) {
  ASSERT_EQ(::mkfifo(remote("pipe").c_str(), 0644), 0);
  const auto down =
      session_.start(downloadJob(platform::newUuidString(), remote("pipe").string(), localDir_.path.string()));
  EXPECT_EQ(done(down), failedDone(down, kNotForDownloadText));
  EXPECT_TRUE(fs::is_empty(localDir_.path));
}

TEST_F(TransferEngineTest, ProgressIsThrottledToOneEventPerTenthOfASecond) {
  writeWhole(remote("big"), velnor::testing::randomBytes(8 << 20, 9));
  const auto id = session_.start(downloadJob("T", remote("big").string(), localDir_.path.string()));
  EXPECT_EQ(done(id), okDone(id));
  const auto events = session_.events(id);
  // At least the first report and sftpDone, so events[0] below exists and is a progress report.
  ASSERT_GE(events.size(), 2u);
  // 32768 bytes is one chunk of 32 KiB, out of the 8 MiB of the file.
  EXPECT_EQ(events[0].payload.at("transferred").as_double(), 32768.0) << "the first chunk always reports";
  // Every report but the unconditional last one keeps its distance to the one before.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    // The bound i + 2 leaves out the last two events, the final report and sftpDone, which may
    // follow at any distance. Of 5 events only those at 1 and 2 are checked.
    EXPECT_GE(events[i].at - events[i - 1].at, 100ms) << i;
  }
}

// Downloads at once, each with its window of READs: whole, progress in order, and the
// host-wide read budget all given back at the end.
TEST_F(TransferEngineTest, ConcurrentWindowedDownloadsStayWholeInOrderAndReturnTheBudget) {
  // Taken before any download starts and compared after all have been joined, so a window that
  // kept part of its share would show as a smaller number.
  const std::size_t before = ReadBudget::hostWide().left();
  std::vector<std::pair<std::string, std::string>> started;  // id, content
  for (int i = 0; i < 6; ++i) {
    const std::string name = "w" + std::to_string(i) + ".bin";
    // The sizes are 6 MiB plus i times 4099 bytes, so from i = 1 on the last chunk is a short one.
    // The seeds differ too, so content mixed up between two downloads changes the hash.
    std::string content = velnor::testing::randomBytes((std::size_t{6} << 20) + static_cast<std::size_t>(i) * 4099,
                                                       static_cast<unsigned>(20 + i));
    writeWhole(remote(name), content);
    // The file name serves as transfer id too, which is why local(id) finds the result below.
    started.emplace_back(session_.start(downloadJob(name, remote(name).string(), localDir_.path.string())),
                         std::move(content));
  }
  for (const auto& [id, content] : started) {
    EXPECT_TRUE(session_.waitDone(id)) << id;
  }
  for (const auto& [id, content] : started) {
    EXPECT_EQ(done(id), okDone(id));
    EXPECT_EQ(sha256OfFile(local(id)), sha256Hex(content)) << id;
    double last = 0;
    for (const auto& p : progress(id)) {
      EXPECT_GE(p.at("transferred").as_double(), last) << id;
      last = p.at("transferred").as_double();
    }
    EXPECT_EQ(last, static_cast<double>(content.size())) << id;
  }
  EXPECT_EQ(ReadBudget::hostWide().left(), before);
}

TEST_F(TransferEngineTest, UploadReplacesAnExistingTarget) {
  writeWhole(remote("a.txt"), "old");
  writeWhole(local("a.txt"), "new content");
  const auto id = session_.start(uploadJob("U", local("a.txt").string(), remoteDir_.path.string()));
  EXPECT_EQ(done(id), okDone(id));
  EXPECT_EQ(readWhole(remote("a.txt")), "new content");
}

// The old file stays until the new one is in place: it is never deleted on the way.
TEST_F(TransferEngineTest, UploadReplacesAnExistingTargetInOneStep) {
  writeWhole(remote("a.txt"), "old");
  writeWhole(local("a.txt"), "new content");
  // Non-blocking, so that the read at the end returns at once with an error when there is no event
  // to report.
  const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // The watch reports only names deleted from the folder. Renaming the part over the target raises
  // move events instead, while deleting the old file first would be seen.
  ASSERT_GE(::inotify_add_watch(watch.get(), remoteDir_.path.c_str(), IN_DELETE), 0);
  const auto id = session_.start(uploadJob("U", local("a.txt").string(), remoteDir_.path.string()));
  EXPECT_EQ(done(id), okDone(id));
  EXPECT_EQ(readWhole(remote("a.txt")), "new content");
  alignas(inotify_event) char events[4096];
  const auto got = ::read(watch.get(), events, sizeof events);
  EXPECT_LT(got, 0) << "a file of the folder was deleted";
}

// A folder of the target's name: the upload fails, the folder stays and no part file is left.
TEST_F(TransferEngineTest, UploadOntoAFolderFailsAndRemovesThePart) {
  fs::create_directory(remote("a.txt"));
  // The file inside keeps the folder from being removed or replaced as an empty one, and shows
  // afterwards that it was left alone.
  writeWhole(remote("a.txt") / "inside", "keep");
  writeWhole(local("a.txt"), "new content");
  // Without a retry the test sees the outcome of a single attempt and does not sit through the
  // pause before a second.
  session_.retryAllowed = false;
  const auto id = session_.start(uploadJob("F", local("a.txt").string(), remoteDir_.path.string()));
  const auto end = done(id);
  EXPECT_EQ(end.at("ok"), false);
  EXPECT_FALSE(end.contains("cancelled"));
  EXPECT_EQ(readWhole(remote("a.txt") / "inside"), "keep");
  EXPECT_FALSE(fs::exists(remote("a.txt.velnor-part")));
}

TEST_F(TransferEngineTest, MissingLocalSourceFailsAfterOneRetry) {
  const auto started = std::chrono::steady_clock::now();
  const auto id = session_.start(uploadJob("M", local("missing").string(), remoteDir_.path.string()));
  EXPECT_EQ(done(id), failedDone(id, kLocalFileMissingText + local("missing").string()));
  // The retry is seen only through the time taken, as neither attempt sends a progress report.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRetryDelay) << "the second attempt waited";
  EXPECT_TRUE(progress(id).empty());
}

TEST_F(TransferEngineTest, UnreadableLocalSourceEndsTheAttemptAndRemovesThePart) {
  fs::create_directory(local("folder"));
  session_.retryAllowed = false;
  const auto id = session_.start(uploadJob("R", local("folder").string(), remoteDir_.path.string()));
  // On Linux a folder can be opened for reading and only the read fails, with EISDIR. The text is
  // that error's, so this is a source that fails after it was opened.
  EXPECT_EQ(done(id), failedDone(id, "Is a directory"));
  EXPECT_FALSE(fs::exists(remote("folder.velnor-part")));
  EXPECT_FALSE(fs::exists(remote("folder")));
}

TEST_F(TransferEngineTest, CancelBeforeTheFirstChunkReportsZeroAndLeavesTheTarget) {
  for (auto direction : {TransferJob::Direction::upload, TransferJob::Direction::download}) {
    SCOPED_TRACE(direction == TransferJob::Direction::upload ? "upload" : "download");
    writeWhole(local("c.bin"), "local original");
    writeWhole(remote("c.bin"), "remote original");
    const bool up = direction == TransferJob::Direction::upload;
    auto job = up ? uploadJob(platform::newUuidString(), local("c.bin").string(), remoteDir_.path.string())
                  : downloadJob(platform::newUuidString(), remote("c.bin").string(), localDir_.path.string());
    // The job is registered and cancelled by hand and then run on the test's own thread. With
    // start() the transfer could move a chunk before the cancel came.
    session_.transfers().add(job.id);
    session_.transfers().cancel(job.id);
    runTransfer(session_, job);
    EXPECT_EQ(done(job.id), cancelledDone(job.id));
    auto reports = progress(job.id);
    // Even a transfer that moved nothing sends its final report, here with 0, before sftpDone.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("transferred").as_double(), 0.0);
    EXPECT_FALSE(fs::exists(job.part()));
    EXPECT_EQ(readWhole(local("c.bin")), "local original");
    EXPECT_EQ(readWhole(remote("c.bin")), "remote original");
  }
}

TEST_F(TransferEngineTest, CancelInTheMiddleRemovesThePartAndLeavesTheTarget) {
  for (auto direction : {TransferJob::Direction::upload, TransferJob::Direction::download}) {
    const bool up = direction == TransferJob::Direction::upload;
    SCOPED_TRACE(up ? "upload" : "download");
    // The source has 4 MiB and the target a short text of its own, so a target that was touched
    // cannot be mistaken for the original.
    writeWhole(up ? local("m.bin") : remote("m.bin"), velnor::testing::randomBytes(4 << 20, 5));
    writeWhole(up ? remote("m.bin") : local("m.bin"), "original");
    auto job = up ? uploadJob(platform::newUuidString(), local("m.bin").string(), remoteDir_.path.string())
                  : downloadJob(platform::newUuidString(), remote("m.bin").string(), localDir_.path.string());
    // The first progress report comes after the first chunk: cancel right there.
    session_.onEvent = [&, id = job.id](const Event& e) {
      // The hook runs on the transfer's thread, so the cancel is in place before that thread goes
      // on to the next chunk.
      if (e.name == "sftpProgress") session_.transfers().cancel(id);
    };
    session_.start(job);
    EXPECT_EQ(done(job.id), cancelledDone(job.id));
    // done() has joined the thread by now, so no transfer can be reading the hook while it is
    // changed.
    session_.onEvent = nullptr;
    auto reports = progress(job.id);
    ASSERT_EQ(reports.size(), 2u) << "the first chunk's and the final one";
    EXPECT_LT(reports.back().at("transferred").as_double(), static_cast<double>(4 << 20));
    EXPECT_FALSE(fs::exists(job.part()));
    EXPECT_EQ(readWhole(up ? remote("m.bin") : local("m.bin")), "original");
  }
}

// A broken SFTP client fails the attempt; the retry opens a fresh one and completes.
TEST_F(TransferEngineTest, RetryRunsOnAFreshClientAfterHalfASecond) {
  const std::string content = velnor::testing::randomBytes(2 << 20, 7);
  writeWhole(remote("r.bin"), content);
  std::atomic<int> reports{0};
  session_.onEvent = [&](const Event& e) {
    // The counter lets only the first report close the client. The second attempt's reports must
    // leave theirs alone, or the retry would fail as well.
    if (e.name == "sftpProgress" && reports++ == 0) session_.cached()->close();
  };
  const auto id = session_.start(downloadJob("X", remote("r.bin").string(), localDir_.path.string()));
  EXPECT_EQ(done(id), okDone(id));
  session_.onEvent = nullptr;
  EXPECT_EQ(sha256OfFile(local("r.bin")), sha256Hex(content));
  const auto events = session_.events(id);
  // The first attempt's report, then the second attempt starts again from 0 at least 0.5 s later.
  ASSERT_GE(events.size(), 3u);
  EXPECT_GE(events[1].at - events[0].at, kRetryDelay);
  // The same 32768 as in the first report: the second attempt reads from the start and does not go
  // on from where the first one broke off.
  EXPECT_EQ(events[1].payload.at("transferred").as_double(), 32768.0);
}

TEST_F(TransferEngineTest, NoRetryWhenTheSessionMayNotRetry) {
  writeWhole(remote("n.bin"), velnor::testing::randomBytes(1 << 20, 8));
  session_.retryAllowed = false;
  // No counter is needed here, as there is no second attempt whose client would have to stay open.
  session_.onEvent = [&](const Event& e) {
    if (e.name == "sftpProgress") session_.cached()->close();
  };
  const auto id = session_.start(downloadJob("N", remote("n.bin").string(), localDir_.path.string()));
  EXPECT_EQ(done(id), failedDone(id, "SFTP session closed"));
  session_.onEvent = nullptr;
  EXPECT_FALSE(fs::exists(local("n.bin.velnor-part")));
  EXPECT_FALSE(fs::exists(local("n.bin")));
}

TEST_F(TransferEngineTest, DownloadOntoAFolderFailsAndKeepsTheFolder) {
  writeWhole(remote("d"), "data");
  fs::create_directory(local("d"));
  writeWhole(local("d") / "inside", "keep");
  session_.retryAllowed = false;
  const auto id = session_.start(downloadJob("D", remote("d").string(), localDir_.path.string()));
  // The name is taken by a folder that is not empty, so the part file cannot be moved there; the
  // message carries the full local path.
  EXPECT_EQ(done(id), failedDone(id, kCannotSaveText + local("d").string()));
  EXPECT_EQ(readWhole(local("d") / "inside"), "keep");
  EXPECT_FALSE(fs::exists(local("d.velnor-part")));
}

// A folder, or a link to one, is refused in words before anything is written.
TEST_F(TransferEngineTest, DownloadOfAFolderOrALinkToOneSaysItIsAFolder) {
  fs::create_directory(remote("dir"));
  writeWhole(remote("dir") / "inside", "x");
  fs::create_symlink("dir", remote("link"));
  for (const auto* name : {"dir", "link"}) {
    SCOPED_TRACE(name);
    // The id is the name, so the two rounds have separate events in the one session.
    const auto id = session_.start(downloadJob(name, remote(name).string(), localDir_.path.string()));
    EXPECT_EQ(done(id), failedDone(id, kFolderDownloadText));
    EXPECT_FALSE(fs::exists(local(name)));
    EXPECT_FALSE(fs::exists(local(std::string(name) + ".velnor-part")));
  }
}

TEST_F(TransferEngineTest, DownloadIntoAMissingFolderCannotBeSaved) {
  writeWhole(remote("f"), "data");
  // Neither "no" nor "such" exists, and the transfer is expected to fail rather than create them.
  const auto dir = (localDir_.path / "no" / "such").string();
  const auto id = session_.start(downloadJob("F", remote("f").string(), dir));
  EXPECT_EQ(done(id), failedDone(id, kCannotSaveText + dir + "/f"));
}

// A full disk fails the download's write: the attempt ends, the part file goes, the process lives.
TEST_F(TransferEngineTest, FullDiskEndsTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mount;
  // The disk holds 1 MiB and the file has 3 MiB, so the write fails after part of the content has
  // been stored.
  ASSERT_EQ(::mount("tmpfs", mount.path.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  writeWhole(remote("large"), velnor::testing::randomBytes(3 << 20, 11));
  const auto id = session_.start(downloadJob("S", remote("large").string(), mount.path.string()));
  // done() also joins the transfer's thread. A file it still held open would make the umount()
  // below fail as busy.
  const auto result = done(id);
  EXPECT_EQ(result, failedDone(id, "No space left on device"));
  EXPECT_FALSE(fs::exists(mount.path / "large.velnor-part"));
  EXPECT_FALSE(fs::exists(mount.path / "large"));
  ASSERT_EQ(::umount(mount.path.c_str()), 0) << std::strerror(errno);
}

// Two transfers onto one target: the later one starts only when the earlier one has ended.
TEST_F(TransferEngineTest, TransfersOfOneTargetRunOneAfterTheOther) {
  writeWhole(remote("same"), velnor::testing::randomBytes(3 << 20, 12));
  const auto first = session_.start(downloadJob("A", remote("same").string(), localDir_.path.string()));
  const auto second = session_.start(downloadJob("B", remote("same").string(), localDir_.path.string()));
  EXPECT_EQ(done(first), okDone(first));
  EXPECT_EQ(done(second), okDone(second));
  const auto a = session_.events(first);
  const auto b = session_.events(second);
  // Either thread may get to the target first, whatever the order of the start() calls, so the
  // order is read from the first event of each.
  const bool aFirst = a.front().at < b.front().at;
  const auto& earlier = aFirst ? a : b;
  const auto& later = aFirst ? b : a;
  // back() is the sftpDone that done() has checked to be the last event, so the two spans may
  // touch but not overlap.
  EXPECT_LE(earlier.back().at, later.front().at) << "the later one began after the earlier one's sftpDone";
  EXPECT_EQ(sha256OfFile(local("same")), sha256OfFile(remote("same")));
}

// The server stops answering in the middle (its process stopped): after the first time-out
// nothing waits on that client again. A connection that no longer answers ends the transfer
// with that first error and no retry; one that answers gets the part removed through a new
// client and the retry.
TEST_F(TransferEngineTest, AfterATimeOutNothingWaitsOnTheStalledClient) {
  constexpr auto kTimeout = 3s;
  struct Case {
    const char* name;
    TransferJob::Direction direction;
    bool answers;
  };
  const Case cases[] = {
      {"upload, connection gone", TransferJob::Direction::upload, false},
      {"upload, connection answers", TransferJob::Direction::upload, true},
      {"download, connection gone", TransferJob::Direction::download, false},
      {"download, connection answers", TransferJob::Direction::download, true},
  };
  // The time-out is given to a client when it is opened, so it has to be set before the first one
  // is.
  session_.timeout = kTimeout;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool up = c.direction == TransferJob::Direction::upload;
    const std::string content = velnor::testing::randomBytes(16 << 20, 14);
    writeWhole(up ? local("t.bin") : remote("t.bin"), content);
    // The previous case may have left a complete file there, which would hide a transfer that
    // delivered nothing.
    fs::remove(up ? remote("t.bin") : local("t.bin"));
    // Forces a fresh client and server process for each case, so serverPid() names a process that
    // this case started.
    session_.dropSftpClient();
    // The cases without an answering connection clear this flag in replaceStalled(), so it has to
    // be set again for the next one.
    session_.retryAllowed = true;
    session_.connectionAnswers = c.answers;
    session_.stallChecks = 0;
    auto job = up ? uploadJob(platform::newUuidString(), local("t.bin").string(), remoteDir_.path.string())
                  : downloadJob(platform::newUuidString(), remote("t.bin").string(), localDir_.path.string());
    std::unique_ptr<ssh::test::FrozenProcesses> frozen;
    session_.onEvent = [&](const Event& e) {
      // Only the first report freezes a server. On the retry frozen is already set, so the new
      // client's server is left running.
      if (e.name == "sftpProgress" && !frozen) {
        frozen = std::make_unique<ssh::test::FrozenProcesses>(std::vector<pid_t>{session_.serverPid()});
      }
    };
    const auto started = std::chrono::steady_clock::now();
    session_.start(job);
    const auto result = done(job.id);
    const auto took = std::chrono::steady_clock::now() - started;
    session_.onEvent = nullptr;
    // The old server stays frozen until the transfer has ended, so anything that still waited on
    // it would have to run into the time-out again.
    frozen.reset();
    EXPECT_EQ(session_.stallChecks, 1);
    if (c.answers) {
      EXPECT_EQ(result, okDone(job.id));
      EXPECT_EQ(sha256OfFile(up ? remote("t.bin") : local("t.bin")), sha256Hex(content));
      // The time-out, the retry's pause and a whole transfer; no second wait on the stalled client.
      EXPECT_LT(took, kTimeout + 3s);
    } else {
      EXPECT_EQ(result, failedDone(job.id, "SFTP request timed out")) << "the first error, no retry";
      // The limit is 5 s, and two time-outs in a row would already take 6 s.
      EXPECT_LT(took, kTimeout + 2s);
    }
    // Only a server that no longer answers keeps an upload's part file.
    if (!up || c.answers) {
      // Checked in three of the four cases. For an upload whose connection is gone nothing can
      // reach the server to remove the part, so its presence is left open.
      EXPECT_FALSE(fs::exists(job.part()));
    }
  }
}

TEST_F(TransferEngineTest, CancelWhileWaitingForTheTargetEndsAtOnce) {
  writeWhole(remote("w"), velnor::testing::randomBytes(2 << 20, 13));
  // While the first holds the target, the second starts and is cancelled: it never runs.
  std::atomic<bool> startedSecond{false};
  session_.onEvent = [&](const Event& e) {
    // exchange() returns the old value, so only the first report starts the second transfer,
    // although the hook runs for the later ones too.
    if (e.name == "sftpProgress" && !startedSecond.exchange(true)) {
      session_.start(downloadJob("B", remote("w").string(), localDir_.path.string()));
      // start() has entered "B" in the table before it returns, so this cancel finds it. The first
      // transfer cannot finish meanwhile, as this hook runs on its thread.
      session_.transfers().cancel("B");
    }
  };
  const auto first = session_.start(downloadJob("A", remote("w").string(), localDir_.path.string()));
  EXPECT_EQ(done(first), okDone(first));
  EXPECT_EQ(done("B"), cancelledDone("B"));
  // Cancelled while it waited, the transfer sends no report at all, unlike one cancelled before
  // its first chunk, which still reports 0.
  EXPECT_TRUE(progress("B").empty());
  session_.onEvent = nullptr;
}

}  // namespace
}  // namespace velnor::plugins
