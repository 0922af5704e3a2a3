// The fault matrix: one activity of a real host (`velnor --stdio`, in a network namespace of its
// own) against real sshd (in the test's namespace), one fault, and what must hold afterwards:
// the final status or sftpDone within a bound, the data whole or the target untouched, no part
// file left, the host's threads and descriptors back to their baseline, and a new session that
// works. One row per cell; a row with `knownFault` set is skipped until that fault is fixed
// (VELNOR_KNOWN_FAULTS=1 runs them anyway).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/faults/bridge_peer.h"
#include "tests/integration/faults/fault_net.h"
#include "tests/integration/faults/line_check.h"
#include "tests/integration/platform/ssh/process_tree.h"
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> namespaceError;

class OwnNamespaces : public ::testing::Environment {
 public:
  void SetUp() override { namespaceError = enterOwnNamespaces(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OwnNamespaces);

enum class Activity { idleShell, streamingShell, download, upload, exec, listing, connecting, jumpShell };
enum class Fault {
  linkDownThenProbe,  // the host's interface goes down, then the page probes
  serverKilled,       // SIGKILL to sshd and every session process
  targetKilled,       // behind a jump host: the target's sshd killed, the jump host alive
  frozenThenResumed,  // SIGSTOP to sshd and its session processes for a while, then SIGCONT
  connectionReset,    // the connection's own sshd processes killed; the listener stays
  sftpServerKilled,   // only the SFTP subsystem's process killed; the connection stays
  stalledThenProbe,   // every packet dropped, interfaces up; then the page probes
  stalled,            // every packet dropped, and nothing called
  localDiskFull,      // the downloads folder is a small tmpfs
  remoteDiskFull,     // the remote folder is a small tmpfs
  hostTerminated,     // SIGTERM to the host
  hostKilled,         // SIGKILL to the host, then a new host on the same data folder
};

// What ends the cell: the session's final status ("" for state: the session lives on), the
// transfer's ok, or an answer to the pending call.
struct Cell {
  const char* name;
  Activity activity;
  Fault fault;
  const char* state;  // final status; "" = still ready afterwards; "*" = not looked at
  const char* code;
  bool ok;                 // transfers: sftpDone's ok; exec and listing: resolved (else rejected)
  int boundSeconds;        // from the fault to the final event
  const char* error = "";  // transfers: a text sftpDone's error must contain (the cause, not a later one)
  const char* knownFault = "";
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

constexpr const char* kClosed = "connection-closed";
constexpr const char* kLost = "Connection lost";  // what the probe found

// clang-format off
const Cell kCells[] = {
  {"IdleShellLinkDownThenProbe",         Activity::idleShell,      Fault::linkDownThenProbe, "error", kClosed, false, 8},
  {"IdleShellServerKilled",              Activity::idleShell,      Fault::serverKilled,      "error", kClosed, false, 3},
  {"IdleShellFrozenThenResumed",         Activity::idleShell,      Fault::frozenThenResumed, "",      "",      false, 5},
  {"IdleShellConnectionReset",           Activity::idleShell,      Fault::connectionReset,   "error", kClosed, false, 3},
  {"IdleShellStalledThenProbe",          Activity::idleShell,      Fault::stalledThenProbe,  "error", kClosed, false, 8},
  {"IdleShellHostTerminated",            Activity::idleShell,      Fault::hostTerminated,    "disconnected", "", false, 12},
  {"IdleShellHostKilled",                Activity::idleShell,      Fault::hostKilled,        "",      "",      false, 5},
  {"StreamingShellLinkDownThenProbe",    Activity::streamingShell, Fault::linkDownThenProbe, "error", kClosed, false, 8},
  {"StreamingShellServerKilled",         Activity::streamingShell, Fault::serverKilled,      "error", kClosed, false, 3},
  {"StreamingShellFrozenThenResumed",    Activity::streamingShell, Fault::frozenThenResumed, "",      "",      false, 10},
  {"StreamingShellStalledThenProbe",     Activity::streamingShell, Fault::stalledThenProbe,  "error", kClosed, false, 8},
  {"DownloadLinkDownThenProbe",          Activity::download,       Fault::linkDownThenProbe, "error", kClosed, false, 10, kLost},
  {"DownloadServerKilled",               Activity::download,       Fault::serverKilled,      "error", kClosed, false, 5},
  {"DownloadFrozenThenResumed",          Activity::download,       Fault::frozenThenResumed, "",      "",      true,  15},
  {"DownloadConnectionReset",            Activity::download,       Fault::connectionReset,   "error", kClosed, false, 5},
  {"DownloadSftpServerKilled",           Activity::download,       Fault::sftpServerKilled,  "",      "",      true,  15},
  {"DownloadStalledThenProbe",           Activity::download,       Fault::stalledThenProbe,  "error", kClosed, false, 10, kLost},
  // The SFTP time-out (30 s) and one liveness check; no retry on the dead connection.
  {"DownloadStalled",                    Activity::download,       Fault::stalled,           "*",     "",      false, 36, "SFTP request timed out"},
  {"DownloadLocalDiskFull",              Activity::download,       Fault::localDiskFull,     "",      "",      false, 10},
  {"DownloadHostTerminated",             Activity::download,       Fault::hostTerminated,    "disconnected", "", false, 12},
  {"DownloadHostKilled",                 Activity::download,       Fault::hostKilled,        "",      "",      false, 5},
  {"UploadLinkDownThenProbe",            Activity::upload,         Fault::linkDownThenProbe, "error", kClosed, false, 10, kLost},
  {"UploadServerKilled",                 Activity::upload,         Fault::serverKilled,      "error", kClosed, false, 5},
  {"UploadFrozenThenResumed",            Activity::upload,         Fault::frozenThenResumed, "",      "",      true,  15},
  {"UploadSftpServerKilled",             Activity::upload,         Fault::sftpServerKilled,  "",      "",      true,  15},
  {"UploadRemoteDiskFull",               Activity::upload,         Fault::remoteDiskFull,    "",      "",      false, 10},
  {"UploadHostTerminated",               Activity::upload,         Fault::hostTerminated,    "disconnected", "", false, 12},
  {"ExecLinkDownThenProbe",              Activity::exec,           Fault::linkDownThenProbe, "error", kClosed, true,  8},
  {"ExecServerKilled",                   Activity::exec,           Fault::serverKilled,      "error", kClosed, true,  3},
  {"ExecFrozenThenResumed",              Activity::exec,           Fault::frozenThenResumed, "",      "",      true,  10},
  {"ListingLinkDownThenProbe",           Activity::listing,        Fault::linkDownThenProbe, "error", kClosed, false, 8},
  {"ListingServerKilled",                Activity::listing,        Fault::serverKilled,      "error", kClosed, false, 3},
  {"ListingFrozenThenResumed",           Activity::listing,        Fault::frozenThenResumed, "",      "",      true,  8},
  {"ConnectingStalled",                  Activity::connecting,     Fault::stalled,           "error", "network-error", false, 8},
  {"ConnectingFrozenServer",             Activity::connecting,     Fault::frozenThenResumed, "error", "network-error", false, 8},
  {"ConnectingServerKilled",             Activity::connecting,     Fault::serverKilled,      "error", "network-error", false, 3},
  {"ConnectingHostTerminated",           Activity::connecting,     Fault::hostTerminated,    "",      "",      false, 12},
  {"JumpShellLinkDownThenProbe",         Activity::jumpShell,      Fault::linkDownThenProbe, "error", kClosed, false, 8},
  {"JumpShellJumpServerKilled",          Activity::jumpShell,      Fault::serverKilled,      "error", kClosed, false, 3},
  {"JumpShellJumpFrozenThenResumed",     Activity::jumpShell,      Fault::frozenThenResumed, "",      "",      false, 5},
  {"JumpShellJumpConnectionReset",       Activity::jumpShell,      Fault::connectionReset,   "error", kClosed, false, 3},
  {"JumpShellTargetKilled",              Activity::jumpShell,      Fault::targetKilled,      "error", kClosed, false, 3},
};
// clang-format on

constexpr std::size_t kTransferBytes = std::size_t{48} << 20;
constexpr int kLinkMbit = 320;  // about 40 MB/s: a transfer lasts about a second
// The first echo keeps the shell's prompt off the first numbered line.
constexpr const char* kStream = "echo; for i in $(seq 1 1500); do echo L$i; sleep 0.002; done; echo STREAM''END\n";
constexpr const char* kExecCommand = "sleep 3; echo EXEC-DONE";

bool knownFaultsOn() { return std::getenv("VELNOR_KNOWN_FAULTS") != nullptr; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A folder the test account owns, optionally a small tmpfs.
class RemoteFolder {
 public:
  explicit RemoteFolder(bool small) {
    const auto& account = testAccount();
    path_ = account.home / ("faults-" + std::to_string(::getpid()));
    fs::create_directories(path_);
    const passwd* pw = ::getpwnam(account.user.c_str());
    if (small) {
      const std::string data =
          "size=16m,mode=0755,uid=" + std::to_string(pw->pw_uid) + ",gid=" + std::to_string(pw->pw_gid);
      mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, data.c_str()) == 0;
    }
    (void)::chown(path_.c_str(), pw->pw_uid, pw->pw_gid);
  }
  ~RemoteFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  bool mounted() const { return mounted_; }
  void own(const fs::path& file) const {
    const passwd* pw = ::getpwnam(testAccount().user.c_str());
    (void)::chown(file.c_str(), pw->pw_uid, pw->pw_gid);
  }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// The host's data folder; its downloads folder optionally a small tmpfs.
class DataFolder {
 public:
  explicit DataFolder(bool smallDownloads) {
    char tmpl[] = "/tmp/velnor-faults-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::create_directories(downloads());
    if (smallDownloads) mounted_ = ::mount("tmpfs", downloads().c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0;
  }
  ~DataFolder() {
    if (mounted_) ::umount2(downloads().c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path downloads() const { return path_ / "Documents" / "Downloads"; }
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

std::vector<fs::path> partFiles(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().string().ends_with(".velnor-part")) found.push_back(it->path());
  }
  return found;
}

class FaultMatrixTest : public ::testing::TestWithParam<Cell> {
 protected:
  void SetUp() override {
    if (auto why = serversUnavailable()) GTEST_SKIP() << *why;
    const Cell& cell = GetParam();
    if (*cell.knownFault != '\0' && !knownFaultsOn()) GTEST_SKIP() << "known fault: " << cell.knownFault;
    ASSERT_FALSE(namespaceError) << *namespaceError;
    net_ = std::make_unique<FaultNet>();
    if (cell.activity == Activity::download || cell.activity == Activity::upload) net_->limitRate(kLinkMbit);
    target_ = std::make_unique<SshdServer>(targetOptions());
    if (cell.activity == Activity::jumpShell) {
      SshdOptions jump;
      jump.extraConfig = {std::string("ListenAddress ") + FaultNet::kJumpAddress};
      jump_ = std::make_unique<SshdServer>(jump);
    }
    remote_ = std::make_unique<RemoteFolder>(cell.fault == Fault::remoteDiskFull);
    data_ = std::make_unique<DataFolder>(cell.fault == Fault::localDiskFull);
    if (cell.fault == Fault::remoteDiskFull) {
      ASSERT_TRUE(remote_->mounted());
    }
    if (cell.fault == Fault::localDiskFull) {
      ASSERT_TRUE(data_->mounted());
    }
    startHost();
    // A first session brings up what the host keeps for later ones; the baseline is taken after.
    ASSERT_EQ(connectDirect("warm"), std::nullopt);
    ASSERT_TRUE(disconnect("warm"));
    baseline_ = settledFigures();
  }

  static SshdOptions targetOptions() {
    SshdOptions o;
    o.extraConfig = {std::string("ListenAddress ") + FaultNet::kTargetAddress};
    return o;
  }

  void startHost() {
    host_ = std::make_unique<BridgePeer>(BridgePeerOptions{data_->path(), net_->hostWrapper(), nullptr});
  }

  json::object endpoint(int readyTimeoutMs = 20000) const {
    const auto& account = testAccount();
    json::object o{{"host", FaultNet::kTargetAddress}, {"port", target_->port()},
                   {"username", account.user},         {"authType", "password"},
                   {"password", account.password},     {"readyTimeoutMs", readyTimeoutMs}};
    if (jump_) {
      o["host"] = "127.0.0.1";  // as the jump host sees the target
      o["jump"] = json::array{json::object{{"host", FaultNet::kJumpAddress},
                                           {"port", jump_->port()},
                                           {"username", account.user},
                                           {"authType", "password"},
                                           {"password", account.password},
                                           {"name", "bastion"}}};
    }
    return o;
  }
  std::optional<std::string> connectDirect(const std::string& id) { return host_->connect(id, endpoint()); }
  bool disconnect(const std::string& id) {
    host_->call("disconnect", {{"sessionId", id}}, 10s);
    auto last = host_->finalStatus(id, 10s);
    return last && text(last->data, "code") == "disconnected-by-user";
  }

  // The host's threads and descriptors once they stop changing.
  ProcessFigures settledFigures() const {
    ProcessFigures last = figuresOf(host_->pid());
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      const ProcessFigures now = figuresOf(host_->pid());
      if (now.threads == last.threads && now.fds == last.fds) return now;
      last = now;
    }
    return last;
  }
  // Waits (bounded) until the host is back to the baseline's threads and descriptors.
  void expectBaseline() const {
    ProcessFigures now;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      now = figuresOf(host_->pid());
      if (now.threads <= baseline_.threads && now.fds <= baseline_.fds) return;
    }
    EXPECT_LE(now.threads, baseline_.threads) << "threads left behind";
    EXPECT_LE(now.fds, baseline_.fds) << "descriptors left behind";
  }

  SshdServer& faulted() const { return jump_ ? *jump_ : *target_; }
  std::vector<pid_t> serverTree(const SshdServer& server) const {
    auto tree = ssh::test::sessionProcesses(server.pid());
    tree.push_back(server.pid());
    return tree;
  }

  void report(const std::string& what, double took) {
    RecordProperty("outcome", what);
    RecordProperty("seconds", std::to_string(took));
    std::printf("[cell] %s: %s in %.2f s\n", GetParam().name, what.c_str(), took);
  }

  std::unique_ptr<FaultNet> net_;
  std::unique_ptr<SshdServer> target_;
  std::unique_ptr<SshdServer> jump_;
  std::unique_ptr<RemoteFolder> remote_;
  std::unique_ptr<DataFolder> data_;
  std::unique_ptr<BridgePeer> host_;
  ProcessFigures baseline_;
};

TEST_P(FaultMatrixTest, EndsAsDocumentedAndLeavesNothingBehind) {
  const Cell& cell = GetParam();
  const std::string session = "S";
  const Link link = cell.activity == Activity::jumpShell ? Link::jump : Link::target;
  const bool transfer = cell.activity == Activity::download || cell.activity == Activity::upload;
  const std::string name = "payload.bin";
  std::string content;
  std::string transferId;
  int pendingCall = 0;

  // The activity, running when the fault comes.
  if (cell.activity == Activity::connecting) {
    if (cell.fault == Fault::stalled || cell.fault == Fault::hostTerminated) net_->stall(link);
  } else {
    ASSERT_EQ(connectDirect(session), std::nullopt);
  }
  std::optional<ssh::test::FrozenProcesses> frozen;
  if (cell.activity == Activity::connecting && cell.fault != Fault::stalled && cell.fault != Fault::hostTerminated) {
    frozen.emplace(std::vector<pid_t>{target_->pid()});  // accepts in the kernel, never answers
  }
  switch (cell.activity) {
    case Activity::streamingShell:
      ASSERT_TRUE(host_->call("write", {{"sessionId", session}, {"data", kStream}}, 5s));
      ASSERT_TRUE(host_->awaitOutput(session, "\nL100\r\n", 10s));
      break;
    case Activity::download: {
      content = randomBytes(kTransferBytes, 17);
      writeWhole(remote_->path() / name, content);
      remote_->own(remote_->path() / name);
      auto started = host_->call("sftpDownload", {{"sessionId", session},
                                                  {"localDir", data_->downloads().string()},
                                                  {"remotePaths", json::array{(remote_->path() / name).string()}}});
      ASSERT_TRUE(resolved(started)) << rejectText(started);
      transferId = std::string(started->at("data").at("transferIds").at(0).as_string());
      break;
    }
    case Activity::upload: {
      content = randomBytes(kTransferBytes, 18);
      writeWhole(data_->path() / name, content);
      auto started = host_->call("sftpUpload", {{"sessionId", session},
                                                {"remoteDir", remote_->path().string()},
                                                {"localPaths", json::array{(data_->path() / name).string()}}});
      ASSERT_TRUE(resolved(started)) << rejectText(started);
      transferId = std::string(started->at("data").at("transferIds").at(0).as_string());
      break;
    }
    case Activity::exec:
      pendingCall = host_->send("exec", {{"sessionId", session}, {"command", kExecCommand}});
      for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (!ssh::test::sessionProcesses(target_->pid(), "sleep").empty()) break;
      }
      ASSERT_FALSE(ssh::test::sessionProcesses(target_->pid(), "sleep").empty()) << "the command did not start";
      break;
    case Activity::listing:
      // The SFTP channel is open before the fault: the listing after it goes over the faulted path.
      ASSERT_TRUE(resolved(host_->call("sftpList", {{"sessionId", session}, {"path", remote_->path().string()}})));
      break;
    case Activity::connecting:
      ASSERT_TRUE(resolved(host_->call("connect", [&] {
        auto o = endpoint(3000);
        o["sessionId"] = session;
        return o;
      }())));
      ASSERT_TRUE(host_->awaitState(session, "connecting", 5s));
      break;
    default:
      break;
  }
  if (transfer && cell.fault != Fault::localDiskFull && cell.fault != Fault::remoteDiskFull) {
    ASSERT_TRUE(host_->awaitTransferred(transferId, static_cast<double>(kTransferBytes) / 4, 20s))
        << "the transfer did not get going";
  }

  // The fault.
  const auto faultAt = Clock::now();
  bool hostGone = false;
  switch (cell.fault) {
    case Fault::linkDownThenProbe:
      net_->down(link);
      host_->call("probe", {}, 5s);
      break;
    case Fault::stalledThenProbe:
      net_->stall(link);
      host_->call("probe", {}, 5s);
      break;
    case Fault::stalled:
      if (cell.activity != Activity::connecting) net_->stall(link);
      break;
    case Fault::serverKilled:
      faulted().kill();
      break;
    case Fault::targetKilled:
      target_->kill();
      break;
    case Fault::connectionReset:
      for (pid_t p : ssh::test::sessionProcesses(faulted().pid())) ::kill(p, SIGKILL);
      break;
    case Fault::sftpServerKilled:
      for (pid_t p : ssh::test::sessionProcesses(target_->pid(), "sftp-server")) ::kill(p, SIGKILL);
      break;
    case Fault::frozenThenResumed:
      if (cell.activity != Activity::connecting) {
        ssh::test::FrozenProcesses hold(serverTree(faulted()));
        std::this_thread::sleep_for(2s);  // the fault's length, not a wait for a condition
      }
      break;
    case Fault::hostTerminated:
      host_->signal(SIGTERM);
      hostGone = true;
      break;
    case Fault::hostKilled:
      host_->kill();
      hostGone = true;
      break;
    case Fault::localDiskFull:
    case Fault::remoteDiskFull:
      break;
  }
  if (cell.activity == Activity::listing) {
    pendingCall = host_->send("sftpList", {{"sessionId", session}, {"path", remote_->path().string()}});
    if (cell.fault == Fault::linkDownThenProbe) host_->call("probe", {}, 5s);
  }
  const auto bound = std::chrono::seconds(cell.boundSeconds);
  std::string outcome;
  double took = 0;

  // What ended it, within the bound.
  if (cell.fault == Fault::hostKilled) {
    EXPECT_TRUE(host_->awaitEnd(5s));
    took = seconds(Clock::now() - faultAt);
    outcome = "host killed";
  } else if (*cell.state != '\0' && *cell.state != '*') {
    auto last = host_->finalStatus(session, bound);
    ASSERT_TRUE(last) << "no final status within " << cell.boundSeconds << " s";
    outcome = json::serialize(last->data);
    took = seconds(last->at - faultAt);
    EXPECT_EQ(text(last->data, "state"), cell.state) << outcome;
    if (*cell.code != '\0') {
      EXPECT_EQ(text(last->data, "code"), cell.code) << outcome;
    }
    if (cell.activity == Activity::jumpShell && cell.fault != Fault::targetKilled) {
      EXPECT_TRUE(last->data.contains("hop")) << "the jump host is not named: " << outcome;
    }
  } else if (cell.activity == Activity::connecting) {
    auto last = host_->finalStatus(session, bound);
    ASSERT_TRUE(last) << "no final status within " << cell.boundSeconds << " s";
    outcome = json::serialize(last->data);
    took = seconds(last->at - faultAt);
  }
  if (transfer) {
    auto done = host_->sftpDone(transferId, hostGone ? 12s : bound);
    if (cell.fault != Fault::hostKilled) {
      ASSERT_TRUE(done) << "no sftpDone within " << cell.boundSeconds << " s";
      if (*cell.state == '\0' || *cell.state == '*') took = seconds(done->at - faultAt);
      outcome += (outcome.empty() ? "" : " + ") + json::serialize(done->data);
      const bool ok = done->data.at("ok").as_bool();
      if (cell.fault == Fault::hostTerminated) {
        // The grace time may let it finish; either way it ends in one documented shape.
      } else {
        EXPECT_EQ(ok, cell.ok) << outcome;
      }
      if (*cell.error != '\0') {
        EXPECT_NE(text(done->data, "error").find(cell.error), std::string::npos) << outcome;
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(host_->sftpDoneCount(transferId), 1);
      const fs::path target = cell.activity == Activity::download ? data_->downloads() / name : remote_->path() / name;
      if (ok) {
        EXPECT_EQ(sha256OfFile(target), sha256Hex(content)) << "what arrived differs from the source";
      } else {
        EXPECT_FALSE(fs::exists(target)) << "a failed transfer touched its target";
      }
    }
  }
  if (pendingCall != 0) {
    auto answered = host_->answer(pendingCall, bound);
    took = std::max(took, seconds(Clock::now() - faultAt));
    ASSERT_TRUE(answered) << "call not answered within " << cell.boundSeconds << " s";
    outcome += (outcome.empty() ? "" : " + ") + json::serialize(*answered);
    EXPECT_EQ(resolved(answered), cell.ok) << outcome;
    if (cell.activity == Activity::exec && resolved(answered)) {
      // A command cut off by the connection's end has no exit status.
      const auto& result = answered->at("data").as_object();
      if (*cell.state == '\0') {
        EXPECT_EQ(json::serialize(result.at("code")), "0") << outcome;
        EXPECT_EQ(text(result, "stdout"), "EXEC-DONE\n") << outcome;
      } else {
        EXPECT_TRUE(result.at("code").is_null()) << outcome;
      }
    }
  }
  if (*cell.state == '\0' && !hostGone && cell.activity != Activity::connecting) {
    EXPECT_FALSE(host_->finalStatus(session, 0ms))
        << "the session ended: " << json::serialize(host_->statuses(session).back());
    if (outcome.empty()) outcome = "session lives on";
    took = std::max(took, seconds(Clock::now() - faultAt));
  }
  if (cell.activity == Activity::streamingShell && *cell.state == '\0') {
    EXPECT_TRUE(host_->awaitOutput(session, "STREAMEND", bound));
    LineCheck lines("L", "STREAMEND");
    lines.feed(host_->output(session));
    EXPECT_TRUE(lines.whole(1500)) << "terminal output lost: " << lines.what();
  }
  report(outcome, took);

  // The host, or its successor on the same data folder, is whole again.
  if (cell.fault == Fault::hostTerminated) {
    EXPECT_TRUE(host_->awaitEnd(12s)) << "the host did not exit within its grace time";
    EXPECT_EQ(host_->exitStatus(), 0);
  }
  if (hostGone) {
    host_.reset();
    net_->unstall(link);
    startHost();
    baseline_ = settledFigures();
  }
  if (cell.activity == Activity::download || cell.activity == Activity::listing) {
    EXPECT_EQ(partFiles(data_->downloads()).size(), 0u) << "a local part file stayed";
  }
  const bool connectionSurvived = cell.fault == Fault::remoteDiskFull || cell.fault == Fault::sftpServerKilled ||
                                  cell.fault == Fault::frozenThenResumed || cell.fault == Fault::hostTerminated;
  if (cell.activity == Activity::upload && connectionSurvived) {
    EXPECT_EQ(partFiles(remote_->path()).size(), 0u) << "a remote part file stayed";
  }

  // Repair the path and bring killed servers back, then a new session must work.
  switch (cell.fault) {
    case Fault::linkDownThenProbe:
      net_->up(link);
      break;
    case Fault::stalledThenProbe:
    case Fault::stalled:
      net_->unstall(link);
      break;
    case Fault::serverKilled:
    case Fault::targetKilled:
      frozen.reset();
      if (jump_ && cell.fault == Fault::serverKilled) {
        SshdOptions jump;
        jump.extraConfig = {std::string("ListenAddress ") + FaultNet::kJumpAddress};
        jump_ = std::make_unique<SshdServer>(jump);
      } else {
        target_ = std::make_unique<SshdServer>(targetOptions());
      }
      break;
    default:
      frozen.reset();
      break;
  }
  if (!hostGone) {
    // Nothing is left to do, so the host must sleep: a loop that spins on a dead or stuck
    // connection shows here. One second of watching is the measurement, not a wait.
    const double before = figuresOf(host_->pid()).cpuSeconds;
    std::this_thread::sleep_for(1s);
    EXPECT_LT(figuresOf(host_->pid()).cpuSeconds - before, 0.3) << "the host spins while idle";
    // Whatever still holds the old session goes once it has ended.
    if (!host_->finalStatus(session, 0ms)) disconnect(session);
    expectBaseline();
  }
  ASSERT_EQ(connectDirect("after"), std::nullopt) << "no new session after the fault";
  ASSERT_TRUE(host_->call("write", {{"sessionId", "after"}, {"data", "echo AF''TER\n"}}, 5s));
  EXPECT_TRUE(host_->awaitOutput("after", "AFTER", 10s));
  EXPECT_TRUE(disconnect("after"));
  expectBaseline();
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrixTest, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::testing
