// Starting the real host: one host per data folder, which keeps its port across restarts, clears
// what earlier runs left, makes its folders owner-only and opens the page in the desktop's browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/integration/host/served_host.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace net = boost::asio;

// Uses lstat, so a symlink reports its own mode and not that of its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A path that is missing gives
// 0, which fails a comparison with 0700 or 0600.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content comparison and not as an exception.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RestartTest, TheNextStartServesOnTheSamePortWithANewTokenThatTheOldPageCanTellApart) {
  TempDir data;
  std::uint16_t port = 0;
  // Port and token are copied out because the first host object is gone before they are compared
  // with the second one's.
  std::string token;
  {
    ServedHost first(data.path);
    port = first.port();
    token = first.token();
    // stop() waits for the process to end, so the port and the folder are free again when the next
    // host starts.
    EXPECT_EQ(first.stop(), 0);
  }
  ServedHost second(data.path);
  EXPECT_EQ(second.port(), port);
  EXPECT_NE(second.token(), token);
  unsigned refused = 0;
  // The old token comes with the new host's origin, so the token is the one thing wrong here and
  // must be what causes the 403.
  EXPECT_EQ(WsClient::connect(port, "/bridge?token=" + token, second.origin(), &refused), nullptr);
  EXPECT_EQ(refused, 403u);
  EXPECT_EQ(httpRequest(port, http::verb::get, "/check?token=" + token).status, 403u);
  EXPECT_EQ(httpRequest(port, http::verb::get, "/check?token=" + second.token()).status, 204u);
  // Even the current token is refused once the browser marks the request as coming from another
  // site.
  EXPECT_EQ(
      httpRequest(port, http::verb::get, "/check?token=" + second.token(), {{"Sec-Fetch-Site", "cross-site"}}).status,
      403u);
}

TEST(RestartTest, ATakenPortGivesWayToAFreeOneWhichIsRememberedInstead) {
  TempDir data;
  std::uint16_t firstPort = 0;
  {
    ServedHost first(data.path);
    firstPort = first.port();
    first.stop();
  }
  std::uint16_t secondPort = 0;
  {
    net::io_context ioc;
    // The acceptor binds and listens in its constructor and holds the remembered port to the end
    // of the block, so the second host cannot bind it.
    net::ip::tcp::acceptor squatter(ioc, {net::ip::make_address("127.0.0.1"), firstPort});
    ServedHost second(data.path);
    secondPort = second.port();
    EXPECT_NE(secondPort, firstPort);
    second.stop();
  }
  // The squatter is gone and firstPort could be bound again. Getting secondPort therefore shows
  // that the replacement was stored and not just picked because the old port was busy.
  ServedHost third(data.path);
  EXPECT_EQ(third.port(), secondPort);
  // A port given on the command line is used as it is and not remembered.
  third.stop();
  {
    // Port 0 lets the system choose a free port. The fourth start below then shows that this
    // choice did not overwrite the stored one.
    ServedHost given(data.path, {"--port", "0"});
    EXPECT_NE(given.port(), secondPort);
    given.stop();
  }
  ServedHost fourth(data.path);
  EXPECT_EQ(fourth.port(), secondPort);
}

TEST(OwnerTest, ASecondServedHostOnTheFolderStopsWithAFailure) {
  TempDir data;
  ServedHost first(data.path);
  // No URL is given, so there is nothing to hand over and the run has to end with status 1 while
  // the first host holds the folder.
  EXPECT_EQ(runVelnor({"--data-dir", data.path.string(), "--no-browser"}), 1);
  // The first still serves its page.
  EXPECT_EQ(first.openPage()->call(1, "AppInfo", "get").at("type"), "resolve");
}

TEST(OwnerTest, TheOwnerClearsWhatEarlierRunsLeftAndNothingElse) {
  TempDir data;
  TempDir outside;
  const fs::path downloads = data.path / "Documents" / "Downloads";
  // A directory with the suffix of partial files: the cleanup has to leave it, as the suffix alone
  // is not enough to be removed.
  fs::create_directories(downloads / "folder.velnor-part");
  fs::create_directories(data.path / "tmp" / "picked" / "A");
  fs::create_directories(data.path / "tmp" / "uploads" / "B");
  std::ofstream(downloads / "cut.bin.velnor-part") << "half";
  std::ofstream(downloads / "done.bin") << "whole";
  std::ofstream(outside.path / "target") << "not ours";
  // A link with the partial suffix that points out of the data folder. The link itself has to go
  // while the file behind it keeps its content.
  fs::create_symlink(outside.path / "target", downloads / "planted.velnor-part");
  std::ofstream(data.path / "tmp" / "picked" / "A" / "id_ed25519") << "secret";
  std::ofstream(data.path / "tmp" / "uploads" / "B" / "file") << "staged";

  // The constructor returns once the serving line is printed. The checks below do not wait, so the
  // cleanup has to be finished by then.
  ServedHost host(data.path);
  EXPECT_FALSE(fs::exists(downloads / "cut.bin.velnor-part"));
  // symlink_status looks at the link itself. Plain exists() follows it and would also say false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / "planted.velnor-part")));
  EXPECT_EQ(readAll(outside.path / "target"), "not ours");
  EXPECT_TRUE(fs::is_directory(downloads / "folder.velnor-part"));
  EXPECT_EQ(readAll(downloads / "done.bin"), "whole");
  EXPECT_FALSE(fs::exists(data.path / "tmp" / "picked" / "A"));
  EXPECT_FALSE(fs::exists(data.path / "tmp" / "uploads" / "B"));

  // A host that does not own the folder (a stdio scene beside the served one) clears nothing.
  std::ofstream(downloads / "running.velnor-part") << "a transfer of the owner";
  velnor::testing::HostProcess stdio({velnorBinary(), "--stdio", "--data-dir", data.path.string()});
  ASSERT_TRUE(stdio.readLine(std::chrono::seconds(20)).has_value());  // hello: it has started
  stdio.closeInput();
  // Waiting for the exit before looking at the file also covers anything the stdio host might
  // remove while it shuts down.
  EXPECT_EQ(stdio.wait(), 0);
  EXPECT_TRUE(fs::exists(downloads / "running.velnor-part"));
}

TEST(OwnerTest, FoldersVelnorMakesAreOwnerOnly) {
  TempDir data;
  ServedHost host(data.path);
  auto page = host.openPage();
  page->readJson();
  // These calls go before the mode checks because modeOf gives 0 for a folder that does not exist
  // yet.
  EXPECT_EQ(page->call(1, "FilePicker", "downloadDir").at("type"), "resolve");
  EXPECT_EQ(page->call(2, "FilePicker", "saveTargetPath", {{"name", "x.txt"}}).at("type"), "resolve");
  for (const auto& folder : {fs::path("Documents") / "Downloads", fs::path("Documents") / "Exports",
                             fs::path("Documents"), fs::path("tmp"), fs::path("Library") / "Application Support"}) {
    EXPECT_EQ(modeOf(data.path / folder), 0700u) << folder;
  }
  const fs::path port = data.path / "Library" / "Application Support" / "port";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(port); }));  // kept once serving
  EXPECT_EQ(modeOf(port), 0600u);
}

TEST(BrowserTest, WithADisplayThePageOpensThroughAnOwnerOnlyFileThatHidesTheToken) {
  TempDir data;
  TempDir tools;
  const fs::path args = tools.path / "args";
  const fs::path script = tools.path / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (tools.path / "args.tmp").string() << "\nmv "
                        << (tools.path / "args.tmp").string() << " " << args.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  // The tools folder comes first in PATH, so the script is found before an installed xdg-open.
  const std::string path = tools.path.string() + ":" + std::getenv("PATH");
  // env sets the variables for the child alone. The display need not exist, since the script never
  // connects to it.
  ServedHost host(data.path, {}, {"/usr/bin/env", "DISPLAY=:99", "PATH=" + path}, true);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(args); }));
  const std::string given = readAll(args);
  // Other local users can normally read a process's command line, so the token must not be among
  // the arguments.
  EXPECT_EQ(given.find(host.token()), std::string::npos) << "the token is on a command line: " << given;
  const fs::path page = data.path / "tmp" / "open.html";
  // The full comparison also proves that exactly one argument was passed, as a second one would
  // add a line.
  EXPECT_EQ(given, page.string() + "\n");
  EXPECT_EQ(modeOf(page), 0600u);
  EXPECT_NE(readAll(page).find("http://127.0.0.1:" + std::to_string(host.port()) + "/#token=" + host.token()),
            std::string::npos);
}

}  // namespace
}  // namespace velnor::host::testing
