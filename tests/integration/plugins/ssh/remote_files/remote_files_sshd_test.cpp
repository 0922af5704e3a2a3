// The remote-file methods through the host, against a real sshd (and the asyncssh script for
// the faults sshd cannot be told to produce): calls and events over the bridge, files checked
// by SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/base64.h"
#include "platform/unique_fd.h"
#include "tests/fixtures/server_suite.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSession = "RF";
constexpr const char* kRefusedText =
    "Der Server erlaubt keine Befehle (nur Dateizugriff). Packen und Entpacken sind hier nicht möglich.";

// A folder in the test account's home, owned by it, so the server may write there.
struct RemoteDir {
  RemoteDir() {
    const auto& account = testAccount();
    path = account.home / ("rf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
    own(path);
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static void own(const fs::path& p) {
    const passwd* pw = ::getpwnam(testAccount().user.c_str());
    if (pw != nullptr) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  static inline int counter = 0;
  fs::path path;
};

std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

json::object objectOf(const std::optional<json::object>& frame) {
  return frame && frame->contains("data") ? frame->at("data").as_object() : json::object{};
}

// Connects `host` to `server` as the test account, with the session id `session`.
template <class Server>
void logIn(HostPeer& host, const Server& server, const std::string& session) {
  const auto& account = testAccount();
  host.connect(server.host(), server.port(), account.user, account.password, session);
}

// One sshd and one host with a session on it for the whole suite.
struct ConnectedHost {
  ConnectedHost() { logIn(host, sshd, kSession); }
  SshdServer sshd;
  HostPeer host;
};

class RemoteFilesSshdTest : public ServerSuite<ConnectedHost> {
 protected:
  void SetUpCase() override { host().clearEvents(); }
  static HostPeer& host() { return servers().host; }

  static std::optional<json::object> call(std::string_view method, json::object options) {
    options["sessionId"] = kSession;
    return host().call(method, std::move(options));
  }
  // The transfer's one sftpDone, checking that nothing of it follows.
  static json::object done(const std::string& id, std::chrono::milliseconds limit = 60s) {
    auto event = host().takeEvent("sftpDone", "transferId", id, limit);
    EXPECT_TRUE(event) << "no sftpDone for " << id;
    if (!event) return {};
    EXPECT_FALSE(host().takeEvent("sftpDone", "transferId", id, 50ms)) << "a second sftpDone";
    return event->data;
  }
  static std::vector<std::string> ids(const json::object& result, std::string_view key = "transferIds") {
    std::vector<std::string> list;
    for (const auto& v : result.at(key).as_array()) list.emplace_back(v.as_string());
    return list;
  }

  RemoteDir remote_;
  TempDir local_;
};

TEST_F(RemoteFilesSshdTest, UnknownSessionIsRefusedByEveryMethod) {
  for (const char* method : {"sftpList", "sftpMkdir", "sftpReadFile", "sftpWriteFile", "exec", "sftpRename",
                             "sftpDelete", "sftpUpload", "sftpDownload"}) {
    auto answer = host().call(method, json::object{{"sessionId", "nobody-has-this"}});
    EXPECT_EQ(rejectText(answer), "Sitzung nicht gefunden.") << method;
  }
  EXPECT_TRUE(resolved(host().call("sftpCancel", json::object{{"sessionId", "nobody-has-this"}})));
}

TEST_F(RemoteFilesSshdTest, ListingShowsALinkADirectoryAndAnUnreadableFile) {
  writeWhole(remote_ / "plain", "abc");
  fs::create_directory(remote_ / "dir");
  fs::create_symlink("plain", remote_ / "link");
  writeWhole(remote_ / "secret", "x");
  fs::permissions(remote_ / "secret", fs::perms::none);
  for (const auto& name : {"plain", "dir", "secret"}) RemoteDir::own(remote_ / name);

  auto answer = call("sftpList", {{"path", remote_.path.string()}});
  ASSERT_TRUE(resolved(answer)) << rejectText(answer);
  const auto listing = objectOf(answer);
  EXPECT_EQ(text(listing.at("cwd")), remote_.path.string());
  std::map<std::string, json::object> byName;
  for (const auto& e : listing.at("entries").as_array()) byName[std::string(e.at("name").as_string())] = e.as_object();
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["link"].at("type"), "link");
  EXPECT_EQ(byName["dir"].at("type"), "dir");
  EXPECT_EQ(byName["plain"].at("type"), "file");
  EXPECT_EQ(byName["plain"].at("size").as_double(), 3.0);
  EXPECT_EQ(byName["secret"].at("mode").to_number<std::int64_t>(), 0100000);
  EXPECT_GT(byName["plain"].at("mtime").as_double(), 1e12);

  auto home = call("sftpList", {});
  ASSERT_TRUE(resolved(home)) << rejectText(home);
  EXPECT_EQ(text(objectOf(home).at("cwd")), testAccount().home.string()) << "\".\" is the home folder";

  // The server's own text, passed on.
  EXPECT_EQ(rejectText(call("sftpReadFile", {{"path", (remote_ / "secret").string()}})), "Permission denied");
  EXPECT_EQ(rejectText(call("sftpList", {{"path", (remote_ / "none").string()}})), "No such file");
}

TEST_F(RemoteFilesSshdTest, ReadAtExactlyTheLimitAndOneByteOver) {
  const std::string content = randomBytes(70'000, 1);
  writeWhole(remote_ / "f", content);
  auto exact = call("sftpReadFile", {{"path", (remote_ / "f").string()}, {"maxBytes", 70'000}});
  ASSERT_TRUE(resolved(exact)) << rejectText(exact);
  auto decoded = platform::base64DecodeStrict(objectOf(exact).at("data").as_string());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), content);
  EXPECT_EQ(objectOf(exact).at("size").to_number<std::int64_t>(), 70'000);
  EXPECT_EQ(rejectText(call("sftpReadFile", {{"path", (remote_ / "f").string()}, {"maxBytes", 69'999}})),
            "Die Datei ist zu groß für den Editor.");
}

TEST_F(RemoteFilesSshdTest, WriteEmptyAndWithLineBreaksInTheBase64) {
  const auto path = (remote_ / "w.txt").string();
  auto written = call("sftpWriteFile", {{"path", path}, {"data", "aGVs\r\nbG8g\n d29y bGQ="}});
  ASSERT_TRUE(resolved(written)) << rejectText(written);
  EXPECT_EQ(objectOf(written), json::object{});
  EXPECT_EQ(readWhole(remote_ / "w.txt"), "hello world");
  ASSERT_TRUE(resolved(call("sftpWriteFile", {{"path", path}})));
  EXPECT_EQ(fs::file_size(remote_ / "w.txt"), 0u);
  EXPECT_EQ(rejectText(call("sftpWriteFile", {{"path", path}, {"data", "abcde"}})), "invalid base64");
}

// The server's disk fills during a save: the call fails and the old file stays whole.
TEST_F(RemoteFilesSshdTest, FailedSaveLeavesTheOldFile) {
  const velnor::testing::SmallDisk disk(remote_ / "small", "64k");
  ASSERT_TRUE(disk.mounted) << disk.error;
  const fs::path& small = disk.path;
  RemoteDir::own(small);
  const std::string old(20'000, 'o');
  writeWhole(small / "doc.txt", old);
  RemoteDir::own(small / "doc.txt");
  const std::string big(200'000, 'n');
  auto data = platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
  EXPECT_FALSE(resolved(call("sftpWriteFile", {{"path", (small / "doc.txt").string()}, {"data", data}})));
  EXPECT_EQ(readWhole(small / "doc.txt"), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator{}), 1) << "no temporary file left";
}

// A file its owner may not write is refused as the server refuses it, though its folder would take
// a replacement: a save must not get round the file's own mode.
TEST_F(RemoteFilesSshdTest, ASaveOfAReadOnlyFileIsRefusedAndKeepsIt) {
  writeWhole(remote_ / "ro.txt", "keep");
  RemoteDir::own(remote_ / "ro.txt");
  ::chmod((remote_ / "ro.txt").c_str(), 0444);
  EXPECT_FALSE(resolved(call("sftpWriteFile", {{"path", (remote_ / "ro.txt").string()}, {"data", "bmV3"}})));
  EXPECT_EQ(readWhole(remote_ / "ro.txt"), "keep");
  EXPECT_EQ(fs::status(remote_ / "ro.txt").permissions() & fs::perms::all, fs::perms(0444));
}

TEST_F(RemoteFilesSshdTest, MkdirRenameAndDeleteWithoutRecursion) {
  const auto dir = (remote_ / "made").string();
  ASSERT_TRUE(resolved(call("sftpMkdir", {{"path", dir}})));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(resolved(call("sftpMkdir", {{"path", dir}}))) << "an existing folder is the server's error";
  writeWhole(fs::path(dir) / "inner", "i");
  // A folder deleted as a file is refused and stays.
  EXPECT_FALSE(resolved(call("sftpDelete", {{"path", dir}})));
  EXPECT_FALSE(resolved(call("sftpDelete", {{"path", dir}, {"isDir", true}}))) << "not empty";
  EXPECT_TRUE(fs::exists(fs::path(dir) / "inner"));
  ASSERT_TRUE(resolved(call("sftpRename", {{"from", dir}, {"to", (remote_ / "moved").string()}})));
  EXPECT_TRUE(resolved(call("sftpDelete", {{"path", (remote_ / "moved" / "inner").string()}})));
  EXPECT_TRUE(resolved(call("sftpDelete", {{"path", (remote_ / "moved").string()}, {"isDir", true}})));
  EXPECT_FALSE(fs::exists(remote_ / "moved"));
}

// Up and back down again, checked by SHA-256; no part file stays on either side.
TEST_F(RemoteFilesSshdTest, UploadsAndDownloadsOfEverySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5} << 20, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    const std::string name = "s" + std::to_string(size) + ".bin";
    const std::string content = randomBytes(size, static_cast<unsigned>(size));
    writeWhole(local_.path / name, content);
    auto up = call("sftpUpload",
                   {{"remoteDir", remote_.path.string()}, {"localPaths", json::array{(local_.path / name).string()}}});
    ASSERT_TRUE(resolved(up)) << rejectText(up);
    const auto upIds = ids(objectOf(up));
    ASSERT_EQ(upIds.size(), 1u);
    EXPECT_EQ(done(upIds[0]), (json::object{{"transferId", upIds[0]}, {"ok", true}}));
    EXPECT_EQ(sha256OfFile(remote_ / name), sha256Hex(content));
    EXPECT_FALSE(fs::exists(remote_ / (name + ".velnor-part")));

    auto down = call("sftpDownload", {{"localDir", host().downloads().string()},
                                      {"remotePaths", json::array{(remote_ / name).string()}}});
    ASSERT_TRUE(resolved(down)) << rejectText(down);
    const auto downIds = ids(objectOf(down));
    ASSERT_EQ(downIds.size(), 1u);
    EXPECT_EQ(done(downIds[0]), (json::object{{"transferId", downIds[0]}, {"ok", true}}));
    EXPECT_EQ(sha256OfFile(host().downloads() / name), sha256Hex(content));
    EXPECT_FALSE(fs::exists(host().downloads() / (name + ".velnor-part")));
    auto last = host().eventsWith("transferId", downIds[0]);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().data.at("transferred").as_double(), static_cast<double>(size));
    fs::remove(host().downloads() / name);
    host().clearEvents();
  }
}

// A backslash is part of a name on both ends: the file keeps its whole name both ways.
TEST_F(RemoteFilesSshdTest, BackslashesStayInTheNamesOfUploadsAndDownloads) {
  writeWhole(local_.path / "x\\y.txt", "up");
  auto up = call("sftpUpload", {{"remoteDir", remote_.path.string()},
                                {"localPaths", json::array{(local_.path / "x\\y.txt").string()}}});
  ASSERT_TRUE(resolved(up)) << rejectText(up);
  ASSERT_EQ(ids(objectOf(up)).size(), 1u);
  EXPECT_EQ(done(ids(objectOf(up))[0]).at("ok"), true);
  EXPECT_EQ(readWhole(remote_ / "x\\y.txt"), "up");
  EXPECT_FALSE(fs::exists(remote_ / "y.txt"));

  writeWhole(remote_ / "back\\slash.txt", "down");
  auto down = call("sftpDownload", {{"localDir", host().downloads().string()},
                                    {"remotePaths", json::array{(remote_ / "back\\slash.txt").string()}}});
  ASSERT_TRUE(resolved(down)) << rejectText(down);
  ASSERT_EQ(ids(objectOf(down)).size(), 1u);
  EXPECT_EQ(done(ids(objectOf(down))[0]).at("ok"), true);
  EXPECT_EQ(readWhole(host().downloads() / "back\\slash.txt"), "down");
  EXPECT_FALSE(fs::exists(host().downloads() / "slash.txt"));
  fs::remove(host().downloads() / "back\\slash.txt");
}

// A picked file's copy goes once its upload completed or was cancelled; after a failure it
// stays, for the page to try again.
TEST_F(RemoteFilesSshdTest, APickedCopyGoesWithItsUploadUnlessTheUploadFailed) {
  const struct Case {
    const char* name;
    std::size_t size;
    bool intoMissingFolder;
    bool cancel;
    const char* expected;  // the sftpDone's error, "" for ok
    bool copyStays;
  } cases[] = {
      {"completed", 1000, false, false, "", false},
      {"cancelled", std::size_t{100} << 20, false, true, "Abgebrochen.", false},
      {"failed", 1000, true, false, "No such file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = host().dataDir() / "tmp" / "picked" / ("copy-" + std::string(c.name));
    fs::create_directories(folder);
    const fs::path copy = folder / "picked.bin";
    writeWhole(copy, randomBytes(c.size, 9));
    const std::string dir = c.intoMissingFolder ? (remote_ / "missing").string() : remote_.path.string();
    auto up = call("sftpUpload", {{"remoteDir", dir}, {"overwrite", true}, {"localPaths", json::array{copy.string()}}});
    ASSERT_TRUE(resolved(up)) << rejectText(up);
    const auto id = ids(objectOf(up)).at(0);
    if (c.cancel) {
      ASSERT_TRUE(host().takeEvent("sftpProgress", "transferId", id));
      ASSERT_TRUE(resolved(call("sftpCancel", {{"transferId", id}})));
    }
    const auto end = done(id);
    EXPECT_EQ(end.contains("error") ? text(end.at("error")) : std::string(), c.expected) << json::serialize(end);
    // The copy goes just after the sftpDone.
    const auto deadline = HostPeer::Clock::now() + 10s;
    while (!c.copyStays && fs::exists(folder) && HostPeer::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fs::exists(copy), c.copyStays);
    EXPECT_EQ(fs::exists(folder), c.copyStays);
    EXPECT_TRUE(fs::exists(folder.parent_path())) << "only the copy's own folder goes";
    fs::remove_all(folder);
  }
}

TEST_F(RemoteFilesSshdTest, ConflictsAreReportedAndOnlyTheOthersStart) {
  writeWhole(local_.path / "taken", "new");
  writeWhole(local_.path / "free", "new");
  writeWhole(remote_ / "taken", "old");
  RemoteDir::own(remote_ / "taken");
  auto up = call("sftpUpload",
                 {{"remoteDir", remote_.path.string()},
                  {"localPaths", json::array{(local_.path / "taken").string(), (local_.path / "free").string()}}});
  ASSERT_TRUE(resolved(up));
  EXPECT_EQ(objectOf(up).at("conflicts"), json::array{(local_.path / "taken").string()});
  ASSERT_EQ(ids(objectOf(up)).size(), 1u);
  EXPECT_EQ(done(ids(objectOf(up))[0]).at("ok"), true);
  EXPECT_EQ(readWhole(remote_ / "taken"), "old");

  auto none = call("sftpUpload", {});
  EXPECT_EQ(objectOf(none), (json::object{{"transferIds", json::array{}}, {"conflicts", json::array{}}}));

  // Locally: an existing file conflicts, a leftover part file does not.
  writeWhole(host().downloads() / "taken", "mine");
  writeWhole(remote_ / "other", "remote");
  writeWhole(host().downloads() / "other.velnor-part", "leftover");
  auto down =
      call("sftpDownload", {{"localDir", host().downloads().string() + "/"},
                            {"remotePaths", json::array{(remote_ / "taken").string(), (remote_ / "other").string()}}});
  ASSERT_TRUE(resolved(down)) << rejectText(down);
  EXPECT_EQ(objectOf(down).at("conflicts"), json::array{(remote_ / "taken").string()});
  ASSERT_EQ(ids(objectOf(down)).size(), 1u);
  EXPECT_EQ(done(ids(objectOf(down))[0]).at("ok"), true);
  EXPECT_EQ(readWhole(host().downloads() / "taken"), "mine");
  EXPECT_EQ(readWhole(host().downloads() / "other"), "remote");
  fs::remove(host().downloads() / "taken");
  fs::remove(host().downloads() / "other");
}

TEST_F(RemoteFilesSshdTest, DownloadsGoOnlyIntoTheDownloadsFolder) {
  for (const std::string& dir : {std::string(), local_.path.string(), (host().downloads() / "sub").string()}) {
    EXPECT_EQ(rejectText(call("sftpDownload", {{"localDir", dir}})), "Ungültiger Zielordner.") << dir;
  }
}

TEST_F(RemoteFilesSshdTest, CancelInTheMiddleRemovesThePartAndKeepsTheTarget) {
  writeWhole(remote_ / "big", randomBytes(100 << 20, 4));
  writeWhole(host().downloads() / "big", "keep me");
  auto down = call("sftpDownload", {{"localDir", host().downloads().string()},
                                    {"overwrite", true},
                                    {"remotePaths", json::array{(remote_ / "big").string()}}});
  ASSERT_TRUE(resolved(down));
  const auto id = ids(objectOf(down))[0];
  ASSERT_TRUE(host().takeEvent("sftpProgress", "transferId", id));
  ASSERT_TRUE(resolved(call("sftpCancel", {{"transferId", id}})));
  EXPECT_EQ(done(id),
            (json::object{{"transferId", id}, {"ok", false}, {"error", "Abgebrochen."}, {"cancelled", true}}));
  EXPECT_FALSE(fs::exists(host().downloads() / "big.velnor-part"));
  EXPECT_EQ(readWhole(host().downloads() / "big"), "keep me");
  fs::remove(host().downloads() / "big");
  // After its end a cancel changes nothing.
  EXPECT_TRUE(resolved(call("sftpCancel", {{"transferId", id}})));
}

TEST_F(RemoteFilesSshdTest, CommandsGiveTheirStatusAndCappedOutput) {
  struct Case {
    const char* command;
    json::value code;
    std::size_t out;
    std::size_t err;
  };
  const Case cases[] = {
      {"true", 0, 0, 0},
      {"echo out; echo err >&2; exit 2", 2, 4, 4},
      {"head -c 300000 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero | tr '\\0' b >&2", 0, 262'144, 1000},
  };
  for (const auto& c : cases) {
    auto answer = call("exec", {{"command", c.command}});
    ASSERT_TRUE(resolved(answer)) << c.command << ": " << rejectText(answer);
    const auto result = objectOf(answer);
    EXPECT_EQ(result.at("code"), c.code) << c.command;
    EXPECT_EQ(result.at("stdout").as_string().size(), c.out) << c.command;
    EXPECT_EQ(result.at("stderr").as_string().size(), c.err) << c.command;
  }
  // Invalid UTF-8 becomes U+FFFD.
  auto bytes = objectOf(call("exec", {{"command", "printf 'a\\377b'"}}));
  EXPECT_EQ(bytes.at("stdout"),
            "a\xEF\xBF\xBD"
            "b");
}

// Cases that start servers of their own.
class RemoteFilesSessionEnd : public ServerSuite<> {};
class RemoteFilesFaults : public ServerSuite<> {};

// Keeps writing into the pipe of an upload until it goes out of scope, so that the upload is
// still running whenever the test ends its session.
class PipeFeeder {
 public:
  explicit PipeFeeder(const platform::UniqueFd& writer) : thread_([this, fd = writer.get()] { feed(fd); }) {
    std::signal(SIGPIPE, SIG_IGN);  // the host's end of the pipe goes away with it
  }
  ~PipeFeeder() {
    feeding_ = false;
    thread_.join();
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

 private:
  void feed(int fd) {
    const std::string chunk(64 << 10, 'p');
    while (feeding_) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) {
        if (errno != EAGAIN) return;
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  std::atomic<bool> feeding_{true};
  std::thread thread_;  // last: it reads feeding_
};

// A session of its own, on a server and host of its own, for tests that end it.
struct OwnSession {
  OwnSession() { logIn(host, sshd, "S"); }
  // Starts downloading a 100 MiB file and waits for its first progress. Returns its id.
  std::string startBigDownload(unsigned seed) {
    writeWhole(remote / "big", randomBytes(100 << 20, seed));
    auto down = host.call("sftpDownload", {{"sessionId", "S"},
                                           {"localDir", host.downloads().string()},
                                           {"remotePaths", json::array{(remote / "big").string()}}});
    if (!resolved(down)) return {};
    std::string id(down->at("data").at("transferIds").at(0).as_string());
    return host.takeEvent("sftpProgress", "transferId", id) ? id : std::string();
  }
  // Starts uploading from a pipe `name` in the host's data folder and opens its writing end,
  // which can open without waiting only once the upload holds the reading end: until the test
  // closes `writer`, the upload is still running.
  void startPipeUpload(const std::string& name, std::string& id, platform::UniqueFd& writer) {
    const fs::path pipe = host.dataDir() / name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    auto up = host.call(
        "sftpUpload",
        {{"sessionId", "S"}, {"remoteDir", remote.path.string()}, {"localPaths", json::array{pipe.string()}}});
    ASSERT_TRUE(resolved(up));
    id = up->at("data").at("transferIds").at(0).as_string();
    const auto deadline = HostPeer::Clock::now() + 30s;
    while (!writer.valid() && HostPeer::Clock::now() < deadline) {
      writer = platform::UniqueFd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!writer.valid()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(writer.valid()) << "the upload never opened its source";
  }
  // startPipeUpload, with a feeder that keeps the upload running for as long as this session
  // lives; returns once the first bytes reached the part file on the server, `part`.
  void startFedUpload(std::string& id, fs::path& part) {
    ASSERT_NO_FATAL_FAILURE(startPipeUpload("feed", id, feedWriter));
    feeder.emplace(feedWriter);
    ASSERT_TRUE(host.takeEvent("sftpProgress", "transferId", id));
    part = remote / "feed.velnor-part";
    ASSERT_TRUE(fs::exists(part));
  }
  SshdServer sshd;
  HostPeer host;
  RemoteDir remote;
  platform::UniqueFd feedWriter;
  std::optional<PipeFeeder> feeder;  // after feedWriter: stops writing before it closes
};

// The user ends a session (disconnect, cancelConnect, exit in the shell) while a download and
// an upload run: both end as cancelled, without a retry, before the connection closes, so
// neither part file stays, on this side or on the server.
TEST_F(RemoteFilesSessionEnd, EndingTheSessionCancelsRunningTransfersAndRemovesTheirPartFiles) {
  const struct Case {
    const char* name;
    const char* method;
    json::object options;
    const char* code;
  } cases[] = {
      {"disconnect", "disconnect", {}, "disconnected-by-user"},
      {"cancelConnect", "cancelConnect", {}, "cancelled"},
      {"exit in the shell", "write", {{"data", "exit\n"}}, "session-ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnSession own;
    auto& host = own.host;
    std::string upId;
    fs::path upPart;
    ASSERT_NO_FATAL_FAILURE(own.startFedUpload(upId, upPart));
    const std::string downId = own.startBigDownload(5);
    ASSERT_FALSE(downId.empty());

    auto options = c.options;
    options["sessionId"] = "S";
    ASSERT_TRUE(resolved(host.call(c.method, options)));
    for (const auto& id : {upId, downId}) {
      auto end = host.takeEvent("sftpDone", "transferId", id);
      ASSERT_TRUE(end) << "no sftpDone of " << id;
      EXPECT_EQ(end->data,
                (json::object{{"transferId", id}, {"ok", false}, {"error", "Abgebrochen."}, {"cancelled", true}}))
          << json::serialize(end->data);
      // No second attempt: nothing started again from the first chunk.
      for (const auto& e : host.eventsWith("transferId", id)) {
        EXPECT_FALSE(e.name == "sftpProgress" && e.at > end->at) << "progress after the end";
      }
    }
    auto status = host.takeEvent([](const HostPeer::Event& e) { return e.name == "status"; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->data.at("code"), c.code);
    EXPECT_FALSE(fs::exists(host.downloads() / "big.velnor-part"));
    EXPECT_FALSE(fs::exists(host.downloads() / "big"));
    EXPECT_FALSE(fs::exists(upPart)) << "the part file stayed on the server";
    EXPECT_FALSE(fs::exists(own.remote / "feed"));
    // After the shell's own end the session leaves the registry just after its final status.
    const auto deadline = HostPeer::Clock::now() + 10s;
    std::string listed;
    do {
      listed = rejectText(host.call("sftpList", {{"sessionId", "S"}}));
      if (listed != "Sitzung nicht gefunden.") std::this_thread::sleep_for(10ms);
    } while (listed != "Sitzung nicht gefunden." && HostPeer::Clock::now() < deadline);
    EXPECT_EQ(listed, "Sitzung nicht gefunden.");
  }
}

// The web layer goes away while a download, a command and an upload run; the upload reads a
// local pipe, so it is still running after the session has ended. The host stops only after
// the command's call is answered and each transfer sent its sftpDone and removed its part file.
TEST_F(RemoteFilesSessionEnd, EndOfInputLetsRunningWorkFinishFirst) {
  OwnSession own;
  auto& host = own.host;
  std::string upId;
  platform::UniqueFd writer;
  ASSERT_NO_FATAL_FAILURE(own.startPipeUpload("pipe", upId, writer));

  const std::string downId = own.startBigDownload(6);
  ASSERT_FALSE(downId.empty());

  const int command = host.send("exec", {{"sessionId", "S"}, {"command", "sleep 30"}});
  host.endInput();
  ASSERT_TRUE(host.takeEvent(
      [](const HostPeer::Event& e) { return e.name == "status" && e.data.at("state") == "disconnected"; }));
  writer.reset();  // the upload now ends: its source is at its end and its session is gone
  ASSERT_TRUE(host.waitOutputEnd(60s));
  EXPECT_TRUE(host.answer(command, 0ms)) << "the command's call was never answered";
  EXPECT_TRUE(host.takeEvent("sftpDone", "transferId", downId, 0ms)) << "no sftpDone of the download";
  auto upEnd = host.takeEvent("sftpDone", "transferId", upId, 0ms);
  ASSERT_TRUE(upEnd) << "no sftpDone of the upload";
  EXPECT_EQ(upEnd->data.at("ok"), false);
  EXPECT_FALSE(fs::exists(host.downloads() / "big.velnor-part"));
}

// SIGTERM while an upload runs: before the session closes the upload ends (cancelled) and
// removes its part file from the server. Its source is a pipe the test keeps feeding, so the
// upload is still running whenever the signal comes.
TEST_F(RemoteFilesSessionEnd, SigtermLetsARunningUploadRemoveItsPartFile) {
  OwnSession own;
  auto& host = own.host;
  std::string id;
  fs::path part;
  ASSERT_NO_FATAL_FAILURE(own.startFedUpload(id, part));

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  auto end = host.takeEvent("sftpDone", "transferId", id, 20s);
  ASSERT_TRUE(host.waitOutputEnd(30s)) << "the host did not stop";
  ASSERT_TRUE(end) << "no sftpDone of the upload";
  EXPECT_EQ(end->data,
            (json::object{{"transferId", id}, {"ok", false}, {"error", "Abgebrochen."}, {"cancelled", true}}));
  EXPECT_FALSE(fs::exists(part)) << "the part file stayed on the server";
  EXPECT_FALSE(fs::exists(own.remote / "feed"));
}

// The server goes away under a running command: the output so far, and code null.
TEST_F(RemoteFilesSessionEnd, CommandOfADroppedConnectionEndsWithCodeNull) {
  SshdServer sshd;
  HostPeer host;
  RemoteDir remote;
  logIn(host, sshd, "D");
  const auto marker = remote / "started";
  const int id =
      host.send("exec", {{"sessionId", "D"}, {"command", "echo partial; touch " + marker.string() + "; sleep 30"}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(marker));
  sshd.kill();
  auto answer = host.answer(id);
  ASSERT_TRUE(resolved(answer)) << rejectText(answer);
  EXPECT_TRUE(answer->at("data").at("code").is_null()) << json::serialize(*answer);
  EXPECT_EQ(answer->at("data").at("stdout"), "partial\n");
}

TEST_F(RemoteFilesFaults, ServerRefusingCommandsGivesThePackingText) {
  AsyncSshServer server({.faults = {"refuse-exec"}});
  HostPeer host;
  logIn(host, server, "E");
  EXPECT_EQ(rejectText(host.call("exec", {{"sessionId", "E"}, {"command", "ls"}})), kRefusedText);
}

// A session on a server whose rename never replaces and that offers no replacing rename
// either, as plain SFTP v3 servers.
struct NoReplaceSession {
  NoReplaceSession() { logIn(host, server, "N"); }
  // Uploads local t.txt into the remote folder; the call's answer.
  std::optional<json::object> upload(bool overwrite) {
    return host.call("sftpUpload", {{"sessionId", "N"},
                                    {"remoteDir", remote.path.string()},
                                    {"overwrite", overwrite},
                                    {"localPaths", json::array{(local.path / "t.txt").string()}}});
  }
  // The same with overwrite: its one transfer's sftpDone data, or none.
  std::optional<json::object> overwrite() {
    auto up = upload(true);
    if (!resolved(up)) return std::nullopt;
    const std::string id(up->at("data").at("transferIds").at(0).as_string());
    auto end = host.takeEvent("sftpDone", "transferId", id);
    if (!end) return std::nullopt;
    return end->data;
  }
  AsyncSshServer server{AsyncSshOptions{.faults = {"rename-no-replace"}}};
  HostPeer host;
  RemoteDir remote;
  TempDir local;
};

// Overwrite removes the old target and renames again.
TEST_F(RemoteFilesFaults, OverwriteReplacesOnAServerThatRefusesToRenameOntoAFile) {
  NoReplaceSession n;
  writeWhole(n.remote / "t.txt", "old");
  RemoteDir::own(n.remote / "t.txt");
  writeWhole(n.local.path / "t.txt", "new");
  auto refused = n.upload(false);
  ASSERT_TRUE(resolved(refused));
  EXPECT_EQ(refused->at("data").at("conflicts").as_array().size(), 1u);
  const auto end = n.overwrite();
  ASSERT_TRUE(end) << "no sftpDone";
  EXPECT_EQ(end->at("ok"), true) << json::serialize(*end);
  EXPECT_EQ(readWhole(n.remote / "t.txt"), "new");
  EXPECT_FALSE(fs::exists(n.remote / "t.txt.velnor-part"));
}

// Without a replacing rename a save writes the file in place.
TEST_F(RemoteFilesFaults, SaveOnAServerWithoutReplacingRenameWritesInPlace) {
  NoReplaceSession n;
  writeWhole(n.remote / "t.txt", "old");
  RemoteDir::own(n.remote / "t.txt");
  auto written =
      n.host.call("sftpWriteFile", {{"sessionId", "N"}, {"path", (n.remote / "t.txt").string()}, {"data", "bmV3"}});
  ASSERT_TRUE(resolved(written)) << rejectText(written);
  EXPECT_EQ(readWhole(n.remote / "t.txt"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(n.remote.path), fs::directory_iterator{}), 1);
}

// A folder where the file would go: the upload fails without removing anything of the folder,
// and leaves no part file.
TEST_F(RemoteFilesFaults, UploadOntoAFolderOnAServerThatRefusesToRenameOntoAFileRemovesThePart) {
  NoReplaceSession n;
  fs::create_directory(n.remote / "t.txt");
  writeWhole(n.remote / "t.txt" / "inside", "keep");
  RemoteDir::own(n.remote / "t.txt");
  writeWhole(n.local.path / "t.txt", "new");
  const auto end = n.overwrite();
  ASSERT_TRUE(end) << "no sftpDone";
  EXPECT_EQ(end->at("ok"), false) << json::serialize(*end);
  EXPECT_EQ(readWhole(n.remote / "t.txt" / "inside"), "keep");
  EXPECT_FALSE(fs::exists(n.remote / "t.txt.velnor-part"));
}

// The downloads folder on a small tmpfs: the download ends with the system's text, the host lives.
TEST_F(RemoteFilesFaults, FullDiskEndsADownload) {
  SshdServer sshd;
  HostPeer host;
  RemoteDir remote;
  ASSERT_EQ(::mount("tmpfs", host.downloads().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{host.downloads()};
  logIn(host, sshd, "F");
  writeWhole(remote / "large", randomBytes(3 << 20, 6));
  auto down = host.call("sftpDownload", {{"sessionId", "F"},
                                         {"localDir", host.downloads().string()},
                                         {"remotePaths", json::array{(remote / "large").string()}}});
  ASSERT_TRUE(resolved(down)) << rejectText(down);
  const std::string id(down->at("data").at("transferIds").at(0).as_string());
  auto end = host.takeEvent("sftpDone", "transferId", id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, (json::object{{"transferId", id}, {"ok", false}, {"error", "No space left on device"}}));
  EXPECT_FALSE(fs::exists(host.downloads() / "large.velnor-part"));
  EXPECT_TRUE(resolved(host.call("sftpList", {{"sessionId", "F"}}))) << "the host and the session live on";
}

}  // namespace
}  // namespace velnor::testing
