// The remote-file methods through the host (calls and events over the bridge, files checked by
// SHA-256), side by side with OpenSSH's sftp against the same sshd in one run. Needs root.
//
//   remote_files_bench [size-MiB=512] [only-cases-containing] [runs=3]
//
// Cases: download, upload, concurrent, exec, listing, echo, rtt (a 100 MiB download and upload
// over a link with a 20 ms round trip: a relay that holds each byte 10 ms each way, as this
// kernel has no tc netem), jump (a 100 MiB download through one jump host beside the same download direct).
// Transfers exclude the connect on both sides: ours times the call on a connected session,
// sftp runs over a connection an ssh control master made before the clock starts. Each case
// runs `runs` times, the two sides interleaved, and reports medians.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/sftp/delay_relay.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using velnor::testing::HostPeer;
using Clock = std::chrono::steady_clock;

// main sets these before the first case runs, and the helpers and cases below read them without
// passing them around.
const velnor::testing::TestAccount* account = nullptr;
int port = 0;
std::string configPath;
std::string only;
int runs = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "remote_files_bench: %s\n", what.c_str());
  std::exit(1);
}

// Matches part of a name: "load" picks both download and upload, and an empty filter picks every
// case.
bool wanted(const std::string& name) { return only.empty() || name.find(only) != std::string::npos; }

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Peak and current resident memory of a process, in KiB.
long statusKib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field must start the line and include its colon. The + 1 steps over the tab after it,
    // and strtol stops at the unit: "VmRSS:", a tab and "5120 kB" give 5120.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  // Not a size: the process is gone or its status has no such field.
  return -1;
}

void shell(const std::string& command) {
  // A command that fails ends the whole run, so its time never gets into a median.
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// An ssh control master to 127.0.0.1:`to` (through `jump` when given), so that sftp's runs over
// it time the transfer and not the connect. Thread safety: one thread.
class ControlMaster {
 public:
  // The socket's path carries the port and a mark for the jump, so a direct master and a jumped
  // one to the same port don't meet on one socket.
  explicit ControlMaster(int to, const std::string& jump = {})
      : path_("/tmp/velnor-rfbench-cm-" + std::to_string(to) + (jump.empty() ? "" : "-j")) {
    // With -f, ssh goes to the background only after it has logged in, and -N runs no remote
    // command. When this returns, the connection is ready for sftp to share.
    shell("ssh -F " + configPath + " -p " + std::to_string(to) + (jump.empty() ? "" : " -J " + jump) +
          " -o ControlMaster=yes -o ControlPath=" + path_ + " -fN 127.0.0.1");
  }
  // Asks the master to quit through its socket. The status is ignored, so a master that has
  // already gone doesn't end the run.
  ~ControlMaster() {
    (void)std::system(("ssh -F " + configPath + " -o ControlPath=" + path_ + " -O exit 127.0.0.1 2>/dev/null").c_str());
  }
  ControlMaster(const ControlMaster&) = delete;
  ControlMaster& operator=(const ControlMaster&) = delete;
  // ControlMaster=no makes sftp use the socket as a client and not try to become a master itself.
  std::string options() const { return "-o ControlMaster=no -o ControlPath=" + path_; }

 private:
  std::string path_;
};

// OpenSSH's sftp in batch mode with `options`, running `batch`, over `master`'s connection.
double openssh(const ControlMaster& master, const std::string& options, const std::string& batch) {
  const auto start = Clock::now();
  // No port is given, because the control path already leads to a live connection. With -b, sftp
  // stops at the first command that fails and exits non-zero, which shell() turns into the end of
  // the run. The batch stands between single quotes, so it must not contain one.
  shell("echo '" + batch + "' | sftp -q -F " + configPath + " " + master.options() + " " + options +
        " -b - 127.0.0.1 >/dev/null");
  return seconds(start);
}

// OpenSSH's sftp with its own connect (for what it includes: a login).
double opensshWithLogin(const std::string& batch) {
  const auto start = Clock::now();
  // Passes the port and no control path, so the time covers the connect, the key exchange and the
  // login as well.
  shell("echo '" + batch + "' | sftp -q -F " + configPath + " -P " + std::to_string(port) +
        " -b - 127.0.0.1 >/dev/null");
  return seconds(start);
}

// Takes a copy, so the caller's order of runs is kept. The list must not be empty. An even count
// gives the upper of the two middle values: of 1, 2, 3 and 4 it returns 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The bench runs as root, so a folder it makes belongs to root. The sessions log in as the test
// account, which needs to own the folder to create uploads in it.
void chownToAccount(const fs::path& path) {
  const passwd* pw = ::getpwnam(account->user.c_str());
  if (pw != nullptr) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// The default for `to` is read at each call, so it is the port main stored and not the initial 0.
std::string connect(HostPeer& host, const std::string& id, int to = port) {
  return host.connect("127.0.0.1", to, account->user, account->password, id);
}

// Connects session `id` to the sshd through itself as one jump host.
void connectThroughJump(HostPeer& host, const std::string& id) {
  const json::object endpoint{{"host", "127.0.0.1"},
                              {"port", port},
                              {"username", account->user},
                              {"authType", "password"},
                              {"password", account->password}};
  // The hop and the target are separate copies of one endpoint, so the session id goes only into
  // the options and the name only into the hop.
  json::object options = endpoint;
  options["sessionId"] = id;
  json::object hop = endpoint;
  hop["name"] = "hop1";
  options["jump"] = json::array{hop};
  auto answer = host.call("connect", std::move(options));
  if (!velnor::testing::resolved(answer)) die("connect through a jump host: " + velnor::testing::rejectText(answer));
  // The answer to the call doesn't yet mean a usable session. This waits through "connecting"
  // until "ready"; another state, or a minute without a status, ends the run.
  for (;;) {
    auto status = host.takeEvent("status", "sessionId", id, std::chrono::minutes(1));
    if (!status) die("connect through a jump host: no status");
    if (status->data.at("state") == "ready") return;
    if (status->data.at("state") != "connecting") die("connect through a jump host: " + json::serialize(status->data));
  }
}

// One transfer through the host: the call until its sftpDone.
double transfer(HostPeer& host, const std::string& method, json::object options) {
  const auto start = Clock::now();
  auto answer = host.call(method, std::move(options));
  if (!velnor::testing::resolved(answer)) die(method + ": " + velnor::testing::rejectText(answer));
  // One call may start several transfers. Waiting for each id in turn gives the time until the
  // last one is done, whatever order they finish in.
  for (const auto& id : answer->at("data").at("transferIds").as_array()) {
    auto done = host.takeEvent("sftpDone", "transferId", id.as_string(), std::chrono::minutes(10));
    if (!done || done->data.at("ok") != true) die(method + " failed: " + (done ? json::serialize(done->data) : "-"));
  }
  const double took = seconds(start);
  // Done after the clock has been read: events left over from this transfer are dropped without
  // counting towards its time, and the next one starts with none.
  host.clearEvents();
  return took;
}

// Expects rates, not times, so a ratio above 1 means the host was faster: 200 against 160 MB/s
// prints 1.25x. The target is printed for the reader and decides nothing.
void report(const char* name, double ours, double theirs, const char* unit, double target) {
  std::printf("%-44s ours %9.1f %-5s OpenSSH %9.1f %-5s ratio %.2fx (target >= %.1fx)\n", name, ours, unit, theirs,
              unit, ours / theirs, target);
}

void throughput(const fs::path& remoteDir, std::size_t mib) {
  HostPeer host;
  (void)connect(host, "B");
  const std::string content = velnor::testing::randomBytes(mib << 20, 1);
  const std::string sum = velnor::testing::sha256Hex(content);
  // Rates are in decimal megabytes while sizes are given in MiB: 512 MiB counts as about 536.9 MB.
  const double mb = static_cast<double>(mib << 20) / 1e6;
  const fs::path local = "/tmp/velnor-rfbench.bin";
  velnor::testing::writeWhole(local, content);
  const fs::path remote = remoteDir / "velnor-rfbench.bin";
  // The sshd runs on this machine, so the "remote" file is written, and uploads are later checked,
  // straight through the file system.
  velnor::testing::writeWhole(remote, content);

  ControlMaster master(port);
  const auto download = [&] {
    return transfer(host, "sftpDownload",
                    {{"sessionId", "B"},
                     {"localDir", host.downloads().string()},
                     {"overwrite", true},
                     {"remotePaths", json::array{remote.string()}}});
  };
  if (wanted("download")) {
    std::vector<double> ours, theirs, theirsOne;
    for (int run = 0; run < runs; ++run) {
      ours.push_back(download());
      // The hash is checked after the time is taken, so it costs the result nothing. Removing the
      // file then makes the next run create it again.
      if (velnor::testing::sha256OfFile(host.downloads() / remote.filename()) != sum) die("download differs");
      fs::remove(host.downloads() / remote.filename());
      theirs.push_back(openssh(master, "", "get " + remote.string() + " /tmp/velnor-rfbench.get"));
      fs::remove("/tmp/velnor-rfbench.get");
      // One request of 32 KiB at a time: what a client reaches when it waits for each answer
      // before asking for more.
      theirsOne.push_back(openssh(master, "-R 1 -B 32768", "get " + remote.string() + " /tmp/velnor-rfbench.get"));
      fs::remove("/tmp/velnor-rfbench.get");
    }
    report("download vs sftp default", mb / median(ours), mb / median(theirs), "MB/s", 1.0);
    std::printf("%-44s sftp -R 1 -B 32768 %9.1f MB/s\n", "", mb / median(theirsOne));
  }
  if (wanted("upload")) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
      // `remote` and `local` share a file name, so the upload lands on this very path. Without the
      // removal, the hash below could match the copy written at the start or by the run before.
      fs::remove(remote);
      ours.push_back(transfer(host, "sftpUpload",
                              {{"sessionId", "B"},
                               {"remoteDir", remoteDir.string()},
                               {"overwrite", true},
                               {"localPaths", json::array{local.string()}}}));
      if (velnor::testing::sha256OfFile(remoteDir / local.filename()) != sum) die("upload differs");
      // A name of its own keeps sftp's upload apart from the host's file.
      theirs.push_back(openssh(master, "", "put " + local.string() + " " + (remoteDir / "their.bin").string()));
      fs::remove(remoteDir / "their.bin");
    }
    report("upload vs sftp default", mb / median(ours), mb / median(theirs), "MB/s", 1.0);
  }
  fs::remove(local);
  fs::remove(remote);
}

void concurrent(const fs::path& remoteDir) {
  constexpr int kCount = 20;
  constexpr std::size_t kMib = 32;
  HostPeer host;
  (void)connect(host, "C");
  json::array paths;
  for (int i = 0; i < kCount; ++i) {
    const auto path = remoteDir / ("c" + std::to_string(i) + ".bin");
    // The index seeds the content, so the files differ, and bytes that ended up in the wrong file
    // would show in the hashes.
    velnor::testing::writeWhole(path, velnor::testing::randomBytes(kMib << 20, static_cast<unsigned>(i)));
    paths.push_back(json::string(path.string()));
  }
  // The current size before the load, set against the highest size ever reached (VmHWM) after it.
  // The peak may have passed by the time the downloads end, so reading VmRSS again could miss it.
  const long before = statusKib(host.pid(), "VmRSS:");
  // One call carries all 20 paths, and transfer() returns when the last has finished, so the total
  // rate is 671.1 MB over that time.
  const double took = transfer(host, "sftpDownload",
                               {{"sessionId", "C"}, {"localDir", host.downloads().string()}, {"remotePaths", paths}});
  for (int i = 0; i < kCount; ++i) {
    const auto name = "c" + std::to_string(i) + ".bin";
    if (velnor::testing::sha256OfFile(host.downloads() / name) != velnor::testing::sha256OfFile(remoteDir / name)) {
      die("concurrent download differs");
    }
    fs::remove(remoteDir / name);
  }
  std::printf("%-44s %d x %zu MiB in %.2f s (%.1f MB/s total); host RSS before %ld KiB, peak %ld KiB\n",
              "20 concurrent downloads, one session", kCount, kMib, took,
              static_cast<double>(kCount * (kMib << 20)) / 1e6 / took, before, statusKib(host.pid(), "VmHWM:"));
}

// Peak memory after a command printing 1 MiB, then after one printing 1 GiB: the output beyond
// the caps is read and dropped, so the second adds nothing that grows with the output.
void execMemory() {
  HostPeer host;
  (void)connect(host, "E");
  // VmHWM never falls by itself, so the later readings can only show what each command added to
  // the peak.
  const long before = statusKib(host.pid(), "VmHWM:");
  const auto run = [&](std::size_t bytes) {
    const auto start = Clock::now();
    auto answer =
        host.call("exec", {{"sessionId", "E"}, {"command", "head -c " + std::to_string(bytes) + " /dev/zero"}},
                  std::chrono::minutes(10));
    if (!velnor::testing::resolved(answer)) die("exec: " + velnor::testing::rejectText(answer));
    // Either size is past the cap, so both runs must return exactly 262,144 bytes. A shorter or
    // longer stdout would make the memory figures meaningless.
    if (answer->at("data").at("stdout").as_string().size() != std::min<std::size_t>(bytes, 262144)) {
      die("exec: stdout not capped at 262,144 bytes");
    }
    return seconds(start);
  };
  (void)run(1 << 20);
  // 1 MiB already fills the capped output, so what the next run adds on top reflects the amount
  // printed and not the cap being reached.
  const long afterSmall = statusKib(host.pid(), "VmHWM:");
  const double took = run(std::size_t{1} << 30);
  const long afterLarge = statusKib(host.pid(), "VmHWM:");
  // 1073.741824 is 1 GiB in decimal megabytes, in line with the other rates.
  std::printf(
      "%-44s %.2f s (%.0f MB/s read); host peak RSS %ld KiB, after 1 MiB printed %ld KiB, after 1 GiB %ld KiB "
      "(+%ld KiB)\n",
      "exec printing 1 GiB", took, 1073.741824 / took, before, afterSmall, afterLarge, afterLarge - afterSmall);
}

void listing(const fs::path& remoteDir) {
  const fs::path dir = remoteDir / "many";
  fs::create_directories(dir);
  // Each temporary stream creates an empty file and closes it at once, so 10,000 entries don't
  // need 10,000 open descriptors.
  for (int i = 0; i < 10'000; ++i) std::ofstream(dir / ("entry-" + std::to_string(i) + ".txt"));
  HostPeer host;
  (void)connect(host, "L");
  std::vector<double> times;
  std::size_t bytes = 0;
  // Five runs whatever `runs` says: the report below takes times[2] as the median and times[0] as
  // the best.
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    auto answer = host.call("sftpList", {{"sessionId", "L"}, {"path", dir.string()}});
    // Taken before the answer is checked and serialized, so neither step is part of the time.
    times.push_back(seconds(start));
    if (!velnor::testing::resolved(answer)) die("list: " + velnor::testing::rejectText(answer));
    if (answer->at("data").at("entries").as_array().size() != 10'000) die("list: wrong count");
    bytes = json::serialize(*answer).size();
  }
  std::sort(times.begin(), times.end());
  const double theirs = opensshWithLogin("ls -l " + dir.string());
  std::printf("%-44s median %.1f ms (best %.1f ms), answer %zu bytes; OpenSSH sftp ls -l (with login) %.1f ms\n",
              "listing of 10,000 entries", times[2] * 1e3, times[0] * 1e3, bytes, theirs * 1e3);
  fs::remove_all(dir);
}

// Keystroke echo through the shell, idle and while a 100 MiB download runs on the session.
void echoDuringTransfer(const fs::path& remoteDir) {
  HostPeer host;
  (void)connect(host, "T");
  const auto sample = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      // Drops output that has already arrived, such as the shell's prompt or an earlier echo,
      // which would otherwise be taken for this key's echo.
      host.clearEvents();
      const auto start = Clock::now();
      host.send("write", {{"sessionId", "T"}, {"data", "x"}});
      if (!host.takeEvent("termData", "sessionId", "T")) die("no echo");
      ms.push_back(seconds(start) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    // With 50 samples these are the sorted values at index 25 and index 47.
    return std::make_pair(ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
  };
  const auto idle = sample(50);
  const auto remote = remoteDir / "echo.bin";
  // Written after the idle samples, so that making and storing 100 MiB doesn't disturb them.
  velnor::testing::writeWhole(remote, velnor::testing::randomBytes(100 << 20, 2));
  auto answer = host.call("sftpDownload", {{"sessionId", "T"},
                                           {"localDir", host.downloads().string()},
                                           {"overwrite", true},
                                           {"remotePaths", json::array{remote.string()}}});
  const auto busy = sample(50);
  const std::string id(answer->at("data").at("transferIds").at(0).as_string());
  const bool stillRunning =
      host.eventsWith("transferId", id).empty() || host.eventsWith("transferId", id).back().name != "sftpDone";
  host.takeEvent("sftpDone", "transferId", id, std::chrono::minutes(5));
  std::printf("%-44s idle p50 %.2f ms p95 %.2f ms; during a 100 MiB download p50 %.2f ms p95 %.2f ms%s\n",
              "shell echo round trip", idle.first, idle.second, busy.first, busy.second,
              stillRunning ? "" : " (download ended before the samples did)");
  fs::remove(remote);
}

// A 100 MiB download over a link with a 20 ms round trip, beside OpenSSH's sftp over the same
// link: one 32 KiB read in flight, and its default of many.
void overSlowLink(const fs::path& remoteDir) {
  constexpr std::size_t kMib = 100;
  // Declared before the host and the control master, so it is destroyed after them and their
  // connections keep a working relay until they close.
  velnor::bench::DelayRelay relay(static_cast<std::uint16_t>(port), std::chrono::milliseconds(10));
  HostPeer host;
  (void)connect(host, "R", relay.port());
  const auto remote = remoteDir / "rtt.bin";
  const std::string content = velnor::testing::randomBytes(kMib << 20, 3);
  velnor::testing::writeWhole(remote, content);
  // A listing of an empty folder through the host, the SFTP client already open: what a page
  // sees of the link's round trip.
  const auto empty = remoteDir / "empty";
  fs::create_directories(empty);
  double roundTrip = 0;
  // The first pass also pays for opening the SFTP client. The second overwrites its time, so the
  // figure printed is that of a listing alone.
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    if (!velnor::testing::resolved(host.call("sftpList", {{"sessionId", "R"}, {"path", empty.string()}}))) {
      die("list over the slow link failed");
    }
    roundTrip = seconds(start);
  }
  // Dials the relay's port and not the sshd's, so sftp's bytes are held for the same time as the
  // host's.
  ControlMaster master(relay.port());
  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(transfer(host, "sftpDownload",
                            {{"sessionId", "R"},
                             {"localDir", host.downloads().string()},
                             {"overwrite", true},
                             {"remotePaths", json::array{remote.string()}}}));
    if (velnor::testing::sha256OfFile(host.downloads() / remote.filename()) != velnor::testing::sha256Hex(content)) {
      die("download over the slow link differs");
    }
    fs::remove(host.downloads() / remote.filename());
    theirs.push_back(openssh(master, "", "get " + remote.string() + " /tmp/velnor-rfbench.get"));
    fs::remove("/tmp/velnor-rfbench.get");
  }
  const double mb = static_cast<double>(kMib << 20) / 1e6;
  report("100 MiB download, 20 ms RTT, vs sftp default", mb / median(ours), mb / median(theirs), "MB/s", 1.0);
  std::printf("%-44s sftpList of an empty folder %.1f ms (a few round trips)\n", "", roundTrip * 1e3);
  fs::remove(remote);

  const fs::path local = "/tmp/velnor-rfbench-rtt.bin";
  velnor::testing::writeWhole(local, content);
  std::vector<double> oursUp, theirsUp;
  for (int run = 0; run < runs; ++run) {
    // Takes away the previous run's upload, so the hash below can only match a file that this run
    // has written.
    fs::remove(remoteDir / local.filename());
    oursUp.push_back(transfer(host, "sftpUpload",
                              {{"sessionId", "R"},
                               {"remoteDir", remoteDir.string()},
                               {"overwrite", true},
                               {"localPaths", json::array{local.string()}}}));
    if (velnor::testing::sha256OfFile(remoteDir / local.filename()) != velnor::testing::sha256Hex(content)) {
      die("upload over the slow link differs");
    }
    theirsUp.push_back(openssh(master, "", "put " + local.string() + " " + (remoteDir / "their-rtt.bin").string()));
    fs::remove(remoteDir / "their-rtt.bin");
  }
  // Both medians come from runs taken in turn over the same relay, so a slow spell of the machine
  // tends to touch both sides.
  report("100 MiB upload, 20 ms RTT, vs sftp default", mb / median(oursUp), mb / median(theirsUp), "MB/s", 1.0);
  fs::remove(remoteDir / local.filename());
  fs::remove(local);
}

// A 100 MiB download through one jump host beside the same download direct, both ours, and
// OpenSSH's sftp through the same jump host.
void throughJump(const fs::path& remoteDir) {
  constexpr std::size_t kMib = 100;
  HostPeer host;
  (void)connect(host, "D");
  // Both sessions belong to one host process and are connected before the clock starts, so the
  // logins through the hop stay out of the times.
  connectThroughJump(host, "J");
  const auto remote = remoteDir / "jump.bin";
  const std::string content = velnor::testing::randomBytes(kMib << 20, 4);
  velnor::testing::writeWhole(remote, content);
  // Both sessions fetch the same file into the same folder, which leaves the route as the
  // difference between them. Removing the copy gives the next download a free path.
  const auto download = [&](const char* session) {
    const double took = transfer(host, "sftpDownload",
                                 {{"sessionId", session},
                                  {"localDir", host.downloads().string()},
                                  {"overwrite", true},
                                  {"remotePaths", json::array{remote.string()}}});
    if (velnor::testing::sha256OfFile(host.downloads() / remote.filename()) != velnor::testing::sha256Hex(content)) {
      die("download differs");
    }
    fs::remove(host.downloads() / remote.filename());
    return took;
  };
  // "localhost": OpenSSH refuses a jump host spelt as the target itself.
  ControlMaster master(port, "localhost:" + std::to_string(port));
  std::vector<double> direct, jumped, theirs;
  for (int run = 0; run < runs; ++run) {
    direct.push_back(download("D"));
    jumped.push_back(download("J"));
    theirs.push_back(openssh(master, "", "get " + remote.string() + " /tmp/velnor-rfbench.get"));
    fs::remove("/tmp/velnor-rfbench.get");
  }
  const double mb = static_cast<double>(kMib << 20) / 1e6;
  // The ratio divides times, not rates, so the direct one is on top: 1.0 s direct and 1.25 s
  // through the hop give 0.80x, the same as jump rate over direct rate.
  std::printf("%-44s jump %9.1f MB/s  direct %9.1f MB/s  ratio %.2fx (target >= 0.8x)\n",
              "100 MiB download, 1 jump host, vs ours direct", mb / median(jumped), mb / median(direct),
              median(direct) / median(jumped));
  std::printf("%-44s sftp default through the jump host %9.1f MB/s\n", "", mb / median(theirs));
  fs::remove(remote);
}

}  // namespace

int main(int argc, char** argv) {
  // The size applies to the download and upload cases; the others have fixed sizes of their own.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  if (argc > 2) only = argv[2];
  // At least one run, since median() needs a value: "0" or a word that is no number becomes 1.
  if (argc > 3) runs = std::max(1, std::atoi(argv[3]));
  if (auto why = velnor::testing::serversUnavailable()) die(*why);
  account = &velnor::testing::testAccount();
  // Lives until main returns, so the server is there for all the cases, and its port is known
  // before the config and the sessions need it.
  velnor::testing::SshdServer sshd;
  port = sshd.port();
  configPath = "/tmp/velnor-rfbench-ssh_config";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first ssh reads it. BatchMode makes ssh fail where it would otherwise wait for someone to
  // type, and AddressFamily keeps the name "localhost" on IPv4.
  std::ofstream(configPath) << "Host *\n  User " << account->user << "\n  IdentityFile " << account->ed25519Key.string()
                            << "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n"
                            << "  LogLevel ERROR\n  AddressFamily inet\n";
  const fs::path remoteDir = account->home / "rfbench";
  fs::create_directories(remoteDir);
  chownToAccount(remoteDir);
  std::printf("loopback, sshd on port %d; ours through velnor --stdio, %zu MiB files\n", port, mib);
  // The two cases share one function because they share the files and the session it sets up; it
  // asks wanted() again for each of them.
  if (wanted("download") || wanted("upload")) throughput(remoteDir, mib);
  if (wanted("concurrent")) concurrent(remoteDir);
  if (wanted("exec")) execMemory();
  if (wanted("listing")) listing(remoteDir);
  if (wanted("echo")) echoDuringTransfer(remoteDir);
  if (wanted("rtt")) overSlowLink(remoteDir);
  if (wanted("jump")) throughJump(remoteDir);
  // Comes after the last case, as they all keep their remote files under this folder.
  fs::remove_all(remoteDir);
  std::remove(configPath.c_str());
  return 0;
}
