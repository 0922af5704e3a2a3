/*
 * Exercises commands, remote file methods and transfers over one SSH session per round.
 * prepareFiles has to run first, since the transfers read the files it writes and use the "up"
 * folder it creates. fileWork then connects, runs the three parts one after another on the same
 * session id and disconnects. The parts clean up what they created, so that the next round can use
 * the same names.
 */
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/soak/soak_work.h"
#include "platform/base64.h"
#include "tests/fixtures/ssh_servers.h"

namespace velnor::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2,097,152 bytes; the transfers compare the size of the copied files with this same constant.
constexpr std::size_t kWholeBytes = std::size_t{2} << 20;
// Large enough that a cancel after the first progress lands mid-way on loopback.
constexpr std::size_t kCancelledBytes = std::size_t{64} << 20;
constexpr std::size_t kEditorBytes = std::size_t{48} * 1024;

std::string randomText(std::size_t n, unsigned seed) {
  // The same seed gives the same bytes, and each byte is the low 8 bits of one generator output.
  // The result therefore holds NULs and bytes that are not valid UTF-8, which suits a check for
  // binary content.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

void writeOwned(const fs::path& path, const std::string& bytes, bool forAccount) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its owner changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!forAccount) return;
  if (const passwd* pw = ::getpwnam(testing::testAccount().user.c_str())) {
    (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }
}

void commands(SoakContext& c, int round, const std::string& id) {
  struct Case {
    std::string command;
    json::value code;
    std::size_t out;
    std::size_t err;
  };
  // Sizes include the newline: "out\n" is 4 bytes. The second command prints 300,000 bytes but
  // 262,144 are expected with exit code 0, so the case covers output that is cut at a limit
  // without failing the command.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", 3, 4, 4},
      {"head -c 300000 /dev/zero | tr '\\0' a", 0, 262'144, 0},
      {"true", 0, 0, 0},
  };
  // All at once, each in a channel of its own.
  std::vector<int> calls;
  calls.reserve(cases.size());
  // The ids are kept in the order of the cases, so calls[i] below fetches the answer to cases[i]
  // whatever order the commands finish in.
  for (const auto& k : cases) calls.push_back(c.host().send("exec", {{"sessionId", id}, {"command", k.command}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = c.resolvedData(round, "exec " + cases[i].command, c.host().answer(calls[i]));
    // The failure is filed already; going on still collects the remaining answers.
    if (!r) continue;
    if (r->at("code") != cases[i].code || textAt(*r, "stdout").size() != cases[i].out ||
        textAt(*r, "stderr").size() != cases[i].err) {
      c.problem(round, "exec " + cases[i].command + ": code " + json::serialize(r->at("code")) + ", " +
                           std::to_string(textAt(*r, "stdout").size()) + "/" +
                           std::to_string(textAt(*r, "stderr").size()) + " bytes");
    }
  }
}

// The steps build on each other: make a folder, write a file, list, read back, rename, delete.
// Each round has its own folder, such as "r7", and its own content, as the round number is the
// seed.
void remoteFiles(SoakContext& c, int round, const std::string& id) {
  const fs::path dir = c.remote() / ("r" + std::to_string(round));
  const std::string a = (dir / "a.txt").string();
  const std::string b = (dir / "b.txt").string();
  const std::string content = randomText(kEditorBytes, static_cast<unsigned>(round));
  // Adds the session id and files a rejection as a problem. The read of the old name after the
  // rename goes to the host directly, because there a rejection is the expected result.
  const auto call = [&](std::string_view method, json::object options) {
    options["sessionId"] = id;
    return c.resolvedData(round, std::string(method), c.host().call(method, std::move(options)));
  };
  call("sftpMkdir", {{"path", dir.string()}});
  call("sftpWriteFile", {{"path", a}, {"data", platform::base64Encode(content)}});
  if (auto listing = call("sftpList", {{"path", dir.string()}})) {
    const auto& entries = listing->at("entries").as_array();
    // Exactly one entry is allowed, so a listing that also reported "." and ".." would be filed.
    if (entries.size() != 1 || textAt(entries[0].as_object(), "name") != "a.txt") {
      c.problem(round, "sftpList: " + json::serialize(*listing));
    }
  }
  if (auto read = call("sftpReadFile", {{"path", a}})) {
    // Both sides are compared as base64, which spares decoding the answer.
    if (textAt(*read, "data") != platform::base64Encode(content)) c.problem(round, "sftpReadFile: other bytes");
  }
  call("sftpRename", {{"from", a}, {"to", b}});
  // The failure path: the old name is gone.
  if (testing::resolved(c.host().call("sftpReadFile", {{"sessionId", id}, {"path", a}}))) {
    c.problem(round, "sftpReadFile of a renamed file resolved");
  }
  // The file goes before its folder, which is then empty when it is deleted.
  call("sftpDelete", {{"path", b}});
  call("sftpDelete", {{"path", dir.string()}, {"isDir", true}});
}

// Starts one transfer; its id, or "" with the problem filed.
std::string startTransfer(SoakContext& c, int round, const std::string& id, bool upload, const std::string& path) {
  // Source and target swap sides: an upload takes local paths and a remote folder, a download
  // remote paths and a local folder.
  auto started = upload ? c.host().call("sftpUpload", {{"sessionId", id},
                                                       {"remoteDir", (c.remote() / "up").string()},
                                                       {"overwrite", true},
                                                       {"localPaths", json::array{path}}})
                        : c.host().call("sftpDownload", {{"sessionId", id},
                                                         {"localDir", c.host().downloads().string()},
                                                         {"overwrite", true},
                                                         {"remotePaths", json::array{path}}});
  auto data = c.resolvedData(round, upload ? "sftpUpload" : "sftpDownload", started);
  // One path was given, so exactly one transfer id has to come back. An answer that did not
  // resolve was filed by resolvedData, hence the second check before filing here.
  if (!data || data->at("transferIds").as_array().size() != 1) {
    if (data) c.problem(round, "transfer of " + path + ": " + json::serialize(*data));
    return {};
  }
  return std::string(data->at("transferIds").as_array()[0].as_string());
}

// Starts two uploads and two downloads, cancels one of each, waits for every started transfer to
// report its end and then checks the disks. An empty transferId marks one that never started and
// is skipped.
void transfers(SoakContext& c, int round, const std::string& id) {
  struct Transfer {
    bool upload;
    std::string path;
    bool cancel;
    std::string transferId;
  };
  std::vector<Transfer> list = {
      {true, c.source("whole.bin").string(), false, {}},
      {false, (c.remote() / "whole.bin").string(), false, {}},
      {true, c.source("cancelled.bin").string(), true, {}},
      {false, (c.remote() / "cancelled.bin").string(), true, {}},
  };
  // All are started before the first wait, so the cancels can arrive while the other transfers are
  // still under way.
  for (auto& t : list) t.transferId = startTransfer(c, round, id, t.upload, t.path);
  for (auto& t : list) {
    if (!t.cancel || t.transferId.empty()) continue;
    // Cancelled once bytes flow; a transfer that beat the cancel just ends well.
    c.host().takeEvent("sftpProgress", "transferId", t.transferId, 20s);
    c.host().call("sftpCancel", {{"sessionId", id}, {"transferId", t.transferId}});
  }
  for (const auto& t : list) {
    if (t.transferId.empty()) continue;
    // Cancelled transfers are awaited as well: the disk checks below must not run while one may
    // still be writing or removing its part file.
    auto done = c.host().takeEvent("sftpDone", "transferId", t.transferId, 60s);
    if (!done) {
      c.problem(round, t.path + ": no sftpDone");
      continue;
    }
    const auto* ok = done->data.if_contains("ok");
    const bool good = ok != nullptr && ok->is_bool() && ok->as_bool();
    const bool cancelled = done->data.if_contains("cancelled") != nullptr;
    // "cancelled" excuses only a transfer that this round asked to cancel. For the plain ones it
    // is a problem like any other failure.
    if (!good && !(t.cancel && cancelled)) c.problem(round, t.path + ": " + json::serialize(done->data));
  }
  std::error_code ec;
  // On an error such as a missing file, file_size returns the largest value of its type, which
  // differs from kWholeBytes, so that is filed too.
  if (fs::file_size(c.remote() / "up" / "whole.bin", ec) != kWholeBytes) c.problem(round, "uploaded file's size");
  if (fs::file_size(c.host().downloads() / "whole.bin", ec) != kWholeBytes) c.problem(round, "downloaded file's size");
  // Cancelled transfers take their part files with them: nothing piles up on either disk.
  for (const auto& dir : {c.host().downloads(), c.remote() / "up"}) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".velnor-part") c.problem(round, "left behind: " + entry.path().string());
    }
  }
  // Without this a file from an earlier round could satisfy the next round's size check.
  // "cancelled.bin" exists only when the transfer finished before its cancel; removing a missing
  // file is no error.
  for (const auto& name : {"whole.bin", "cancelled.bin"}) {
    fs::remove(c.host().downloads() / name, ec);
    fs::remove(c.remote() / "up" / name, ec);
  }
}

}  // namespace

// The folders come first, since opening an output stream does not create them. The remote folder
// and "up" are given to the test account because the session makes its round folders and uploads
// in them.
void prepareFiles(SoakContext& c) {
  fs::create_directories(c.sources());
  fs::create_directories(c.remote() / "up");
  if (const passwd* pw = ::getpwnam(testing::testAccount().user.c_str())) {
    (void)::chown(c.remote().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown((c.remote() / "up").c_str(), pw->pw_uid, pw->pw_gid);
  }
  // Seeds 1 to 4 make the contents differ, and the last argument hands only the remote files to
  // the account.
  writeOwned(c.source("whole.bin"), randomText(kWholeBytes, 1), false);
  writeOwned(c.source("cancelled.bin"), randomText(kCancelledBytes, 2), false);
  writeOwned(c.remote() / "whole.bin", randomText(kWholeBytes, 3), true);
  writeOwned(c.remote() / "cancelled.bin", randomText(kCancelledBytes, 4), true);
}

// Without a ready session nothing else can run, and connectReady has filed the reason. Otherwise
// the parts run whatever the earlier ones filed, and the session's end is checked last.
void fileWork(SoakContext& c, int round) {
  const std::string id = "files-" + std::to_string(round);
  if (!c.connectReady(round, c.endpoint(id))) return;
  commands(c, round, id);
  remoteFiles(c, round, id);
  transfers(c, round, id);
  c.host().call("disconnect", {{"sessionId", id}});
  c.expectEnd(round, id, "disconnected", "disconnected-by-user");
}

}  // namespace velnor::bench
