// Opened URLs handed from a second velnor to the running one over the data folder's socket.
#include "host/url_handoff.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace fs = std::filesystem;

// Gathers what the listener's callback hands over; the mutex lets the callback add URLs while the
// test waits.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> urls;

  void add(std::string url) {
    std::lock_guard lock(mutex);
    urls.push_back(std::move(url));
    changed.notify_all();
  }
  // Wakes once count URLs are in, or after five seconds, and returns a copy of everything so far.
  // A time-out is not reported: the caller's comparison then fails on a list that is too short.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return urls.size() >= count; });
    return urls;
  }
};

TEST(UrlHandoffTest, UrlsReachTheListenerInOrderAndOddLinesAreDropped) {
  TempDir dir;
  Received received;
  UrlHandoffListener listener([&](std::string url) { received.add(std::move(url)); });
  const fs::path socket = handoffSocketPath(dir.path);
  ASSERT_TRUE(listener.start(socket));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto handed = handOffUrls(socket, {"ssh://anna@example.org:2222", "ssh://b@c"});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(*handed, HandOff::delivered);
  EXPECT_EQ(received.waitFor(2), (std::vector<std::string>{"ssh://anna@example.org:2222", "ssh://b@c"}));

  // One host per folder: a second listener is refused while the first serves.
  UrlHandoffListener second([](const std::string&) {});
  EXPECT_FALSE(second.start(socket));
  listener.stop();
  // stop() takes the socket file away, so a later sender gets noHost as an ordinary value, not an
  // error.
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(*handOffUrls(socket, {"ssh://x"}), HandOff::noHost);
}

TEST(UrlHandoffTest, RefusedUrlsFailTheirSenderWhileTheOthersArrive) {
  TempDir dir;
  Received received;
  UrlHandoffListener listener([&](std::string url) { received.add(std::move(url)); });
  const fs::path socket = handoffSocketPath(dir.path);
  ASSERT_TRUE(listener.start(socket));
  // Each row's why is a fragment its error message must contain. The long URL is 6 + 8200 = 8206
  // bytes, past the 8192 the message names.
  const struct Case {
    const char* name;
    std::string url;
    const char* why;
  } refused[] = {
      {"control byte", "bad\x01line", "control character"},
      {"tab", "ssh://a\tb", "control character"},
      {"line break", "ssh://a\nssh://b", "control character"},
      {"too long", "ssh://" + std::string(8200, 'x'), "longer than 8192 bytes"},
      {"empty", "", "empty"},
  };
  std::size_t good = 0;
  for (const auto& c : refused) {
    // The acceptable URL goes first in the same call: the error for the second must not hold it
    // back.
    auto handed = handOffUrls(socket, {"ssh://before", c.url});
    ASSERT_FALSE(handed) << c.name;
    EXPECT_NE(handed.error().message.find(c.why), std::string::npos) << c.name << ": " << handed.error().message;
    good += 1;
  }
  // Only the acceptable ones, each once.
  EXPECT_EQ(received.waitFor(good), std::vector<std::string>(good, "ssh://before"));
}

TEST(UrlHandoffTest, AStaleSocketFileIsReplaced) {
  TempDir dir;
  const fs::path socket = handoffSocketPath(dir.path);
  // The temporary stream closes at the end of this statement and leaves a plain file where the
  // socket belongs. Binding to an existing path fails, so start() has to clear it first.
  std::ofstream(socket) << "left behind";
  Received received;
  UrlHandoffListener listener([&](std::string url) { received.add(std::move(url)); });
  ASSERT_TRUE(listener.start(socket));
  // A value here could also be noHost; the URL arriving below proves the delivery.
  ASSERT_TRUE(handOffUrls(socket, {"ssh://h"}));
  EXPECT_EQ(received.waitFor(1).size(), 1u);
}

TEST(UrlHandoffTest, AnotherUsersProcessIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  ::chmod(dir.path.c_str(), 0755);  // the folder may be entered; the socket itself is owner-only
  Received received;
  UrlHandoffListener listener([&](std::string url) { received.add(std::move(url)); });
  const fs::path socket = handoffSocketPath(dir.path);
  ASSERT_TRUE(listener.start(socket));
  // Only the calling thread lives on in the child, so the listener keeps serving in the parent
  // alone. The child leaves by _exit, which skips the exit handling it inherited.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, as giving up root takes away the right to change it. Exit code 2 means
    // the switch failed, 1 a wrong answer.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    auto handed = handOffUrls(socket, {"ssh://intruder"});
    ::_exit(handed && *handed == HandOff::noHost ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The listener still serves its own user, and heard nothing of the other.
  ASSERT_TRUE(handOffUrls(socket, {"ssh://own"}));
  EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"ssh://own"});
}

}  // namespace
}  // namespace velnor::host::testing
