/*
 * Puts one host process under shells and file transfers at once, and gathers what was lost and
 * what it cost into a LoadResult. The transfer files and their hashes exist before the host
 * starts, so the baseline is read from an idle process. Then sessions connect, shells write,
 * transfers run, and the disconnects and the settling follow in that order. Terminal output takes
 * its own path: a callback feeds it to one LineCheck per session under a mutex, and the main
 * thread polls those checks. A sampler thread keeps the peak figures until the final statuses are
 * in.
 */
#include "tests/integration/faults/load_run.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/faults/line_check.h"
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velnor::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The output callback and runLoad both hold this through a shared_ptr, so it lives as long as
// either. The mutex guards the map and the checks in it; the byte count is atomic and is added to
// outside the lock.
struct Shared {
  std::mutex mutex;
  std::map<std::string, LineCheck> checks;
  std::atomic<std::size_t> terminalBytes{0};
};

// Hands one path to the test account, not what lies below it, so folders and files each need their
// own call. An unknown account or a refused chown is passed over silently.
void own(const fs::path& p) {
  const passwd* pw = ::getpwnam(testAccount().user.c_str());
  if (pw != nullptr) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

// How often the host's trimming thread ("velnor-trim") went to sleep so far, or -1 without one:
// each round of it ends in one such sleep.
long trimSleeps(pid_t host) {
  const fs::path tasks = "/proc/" + std::to_string(host) + "/task";
  std::error_code ec;
  // With the error code, a process that is gone gives an empty loop and so -1, not an exception.
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    // The kernel ends comm with a newline, so the comparison needs it too.
    if (readText(task.path() / "comm") != "velnor-trim\n") continue;
    std::istringstream status(readText(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // The match must be at position 0, or the nonvoluntary counter would pass as well. 24 is the
      // length of the label with its colon; stol skips the blank after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return -1;
}

// Waits until the trimming thread has ended two more rounds: the second began and ended after
// this call. False without the thread, or at the deadline.
bool trimRoundPassed(pid_t host, Clock::duration limit) {
  const long start = trimSleeps(host);
  if (start < 0) return false;
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    // From a start of 7, the count 8 may end a round that was already running, and only 9 ends one
    // that began later. If the thread vanishes, -1 never reaches the goal and the loop runs to its
    // deadline.
    if (trimSleeps(host) >= start + 2) return true;
  }
  return false;
}

// Each figure takes its own maximum, so the result can mix several samples. Fields not named here,
// such as cpuSeconds, stay those of `a`.
ProcessFigures larger(ProcessFigures a, const ProcessFigures& b) {
  a.threads = std::max(a.threads, b.threads);
  a.fds = std::max(a.fds, b.fds);
  a.rssKb = std::max(a.rssKb, b.rssKb);
  a.peakRssKb = std::max(a.peakRssKb, b.peakRssKb);
  return a;
}

}  // namespace

LoadResult runLoad(const LoadPlan& plan, int port) {
  LoadResult result;
  const auto& account = testAccount();
  char tmpl[] = "/tmp/velnor-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    result.problems.emplace_back("mkdtemp failed");
    return result;
  }
  const fs::path data = tmpl;
  const fs::path remote = account.home / ("load-" + std::to_string(::getpid()));
  fs::create_directories(data / "Documents" / "Downloads");
  fs::create_directories(data / "sources");
  fs::create_directories(remote / "up");
  own(remote);
  own(remote / "up");

  // The sources and their hashes, made before the host starts.
  std::vector<std::string> hashes;
  // A seed per file makes the contents differ, so a transfer that delivers the wrong file shows in
  // its hash. Even numbers are downloads and start on the remote side: t0.bin lies in `remote`,
  // t1.bin in `sources`.
  for (int i = 0; i < plan.transfers; ++i) {
    const std::string bytes = randomBytes(plan.transferBytes, static_cast<unsigned>(1000 + i));
    hashes.push_back(sha256Hex(bytes));
    const std::string name = "t" + std::to_string(i) + ".bin";
    const fs::path at = i % 2 == 0 ? remote / name : data / "sources" / name;
    writeWhole(at, bytes);
    if (i % 2 == 0) own(at);
  }

  auto shared = std::make_shared<Shared>();
  {
    BridgePeer host(BridgePeerOptions{data, {}, [shared](const std::string& id, std::string_view bytes) {
                                        shared->terminalBytes += bytes.size();
                                        std::lock_guard lock(shared->mutex);
                                        // The first bytes of a session create its check; later
                                        // ones find it again. The empty prefix makes lines of bare
                                        // digits count as numbered lines.
                                        shared->checks.try_emplace(id, "", "LOAD-END").first->second.feed(bytes);
                                      }});
    std::this_thread::sleep_for(300ms);  // the start's own threads settle; a figure, not a condition
    result.baseline = figuresOf(host.pid());
    std::atomic<bool> sampling{true};
    ProcessFigures peak = result.baseline;
    std::mutex peakMutex;
    std::thread sampler([&] {
      while (sampling) {
        const auto now = figuresOf(host.pid());
        {
          // Until the sampler is joined, `peak` belongs to this lock.
          std::lock_guard lock(peakMutex);
          peak = larger(peak, now);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto start = Clock::now();
    const json::object credentials{{"host", "127.0.0.1"},
                                   {"port", port},
                                   {"username", account.user},
                                   {"authType", "password"},
                                   {"password", account.password}};
    std::vector<std::string> sessions;
    sessions.reserve(static_cast<std::size_t>(plan.shells) + static_cast<std::size_t>(plan.transferSessions));
    for (int i = 0; i < plan.shells; ++i) sessions.push_back("shell-" + std::to_string(i));
    for (int i = 0; i < plan.transferSessions; ++i) sessions.push_back("files-" + std::to_string(i));
    // All connects go out before the first wait, so the sessions come up side by side. One that
    // fails is noted and the run goes on with the others.
    for (const auto& id : sessions) {
      auto o = credentials;
      o["sessionId"] = id;
      o["readyTimeoutMs"] = 60000;
      host.send("connect", o);
    }
    for (const auto& id : sessions) {
      if (!host.awaitState(id, "ready", 120s)) result.problems.push_back(id + " not ready");
    }
    // The first echo keeps the shell's prompt off the first number.
    const std::string command = "echo; seq 1 " + std::to_string(plan.linesPerShell) + "; echo LOAD-EN''D\n";
    // The shell drops the two quotes inside the marker, so the terminal's echo of the typed
    // command never contains LOAD-END; only the output does.
    for (int i = 0; i < plan.shells; ++i) host.send("write", {{"sessionId", sessions[i]}, {"data", command}});
    std::vector<std::string> transferIds;
    for (int i = 0; i < plan.transfers; ++i) {
      // Transfers go round the sessions: with 10 of them, t0, t10 and t20 share files-0. The max
      // keeps the modulo from dividing by zero.
      const std::string session = "files-" + std::to_string(i % std::max(plan.transferSessions, 1));
      const std::string name = "t" + std::to_string(i) + ".bin";
      auto started = i % 2 == 0
                         ? host.call("sftpDownload", {{"sessionId", session},
                                                      {"localDir", (data / "Documents" / "Downloads").string()},
                                                      {"remotePaths", json::array{(remote / name).string()}}})
                         : host.call("sftpUpload", {{"sessionId", session},
                                                    {"remoteDir", (remote / "up").string()},
                                                    {"localPaths", json::array{(data / "sources" / name).string()}}});
      if (!resolved(started)) {
        result.problems.push_back(name + ": " + rejectText(started));
        // An empty id holds the place, so that index i still means the same file in `transferIds`
        // and `hashes`.
        transferIds.emplace_back();
        continue;
      }
      transferIds.emplace_back(started->at("data").at("transferIds").at(0).as_string());
    }
    // Everything ends: the shells print their end, the transfers their sftpDone.
    const auto until = Clock::now() + 300s;
    for (int i = 0; i < plan.shells; ++i) {
      for (;;) {
        {
          // The lock ends before the sleep, or the callback could not feed the output this loop
          // waits for.
          std::lock_guard lock(shared->mutex);
          auto it = shared->checks.find(sessions[i]);
          if (it != shared->checks.end() && it->second.ended()) break;
        }
        // A session with a final status is not waited for any longer. Leaving without the marker
        // records nothing here; the check of whole shells further down reports it.
        if (Clock::now() > until || host.finalStatus(sessions[i], 0ms)) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    for (int i = 0; i < plan.transfers; ++i) {
      if (transferIds[i].empty()) continue;
      // Shells and transfers share one deadline. Once it has passed, the difference is negative,
      // and 1 ms still lets a result that already came be picked up.
      const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 1ms);
      auto done = host.sftpDone(transferIds[i], left);
      const std::string name = "t" + std::to_string(i) + ".bin";
      if (!done) {
        result.problems.push_back(name + ": no sftpDone");
        continue;
      }
      if (host.sftpDoneCount(transferIds[i]) != 1) result.problems.push_back(name + ": more than one sftpDone");
      const fs::path target = i % 2 == 0 ? data / "Documents" / "Downloads" / name : remote / "up" / name;
      // The type is tested first because as_bool throws on anything but a boolean.
      if (const auto& ok = done->data.at("ok"); !ok.is_bool() || !ok.as_bool()) {
        result.problems.push_back(name + ": " + json::serialize(done->data));
      } else if (sha256OfFile(target) != hashes[i]) {
        result.problems.push_back(name + ": differs from its source");
      } else {
        ++result.transfersWhole;
      }
    }
    for (const auto& id : sessions) host.send("disconnect", {{"sessionId", id}});
    for (const auto& id : sessions) {
      auto last = host.finalStatus(id, 60s);
      if (!last) {
        result.problems.push_back(id + ": no final status");
        continue;
      }
      const auto all = host.statuses(id);
      const auto finals = std::count_if(all.begin(), all.end(), [](const json::object& s) {
        return s.at("state") != "connecting" && s.at("state") != "ready";
      });
      // One final status is not enough, it must also be the last: a "ready" after it lands in the
      // problems with a count of 1.
      if (finals == 1 && all.back() == last->data) {
        ++result.finalStatuses;
      } else {
        result.problems.push_back(id + ": " + std::to_string(finals) + " final statuses");
      }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler uses `host` and `peak` by reference, so it must end before this block does;
    // after the join `peak` is read without the lock.
    sampling = false;
    sampler.join();
    result.peak = peak;
    for (int i = 0; i < plan.shells; ++i) {
      std::lock_guard lock(shared->mutex);
      auto it = shared->checks.find(sessions[i]);
      if (it != shared->checks.end() && it->second.whole(plan.linesPerShell)) {
        ++result.shellsWhole;
      } else {
        result.problems.push_back(sessions[i] + ": " + (it == shared->checks.end() ? "no output" : it->second.what()));
      }
    }
    // Threads and buffers of the ended sessions go back; give them a moment, bounded.
    for (auto settle = Clock::now() + 5s; Clock::now() < settle; std::this_thread::sleep_for(100ms)) {
      // Read anew on each turn, so the last figures stay in the result even when the host never
      // settles; that alone is no problem entry. For the memory goal, a baseline of 30000 kB
      // allows 2 * 30000 + 20480 = 80480 kB.
      result.after = figuresOf(host.pid());
      const bool memorySettled = !plan.settleMemory || result.after.rssKb <= memoryTargetKb(result.baseline.rssKb);
      if (result.after.threads <= result.baseline.threads && result.after.fds <= result.baseline.fds && memorySettled) {
        break;
      }
    }
    if (plan.afterTrim) {
      if (trimRoundPassed(host.pid(), 10s)) {
        // The figures from the settling are older than the trimmer's round, so they are replaced.
        result.after = figuresOf(host.pid());
      } else {
        result.problems.push_back("the host's memory trimmer ran no round after the load");
      }
    }
    result.cpuSeconds = result.after.cpuSeconds - result.baseline.cpuSeconds;
    // The planned volume in units of 10^6 bytes, failed transfers included: 50 files of 20971520
    // bytes give 1048.576.
    result.transferMB = static_cast<double>(plan.transferBytes) * plan.transfers / 1e6;
    result.terminalMB = static_cast<double>(shared->terminalBytes.load()) / 1e6;
  }
  std::error_code ec;
  // Comes after the block so that the BridgePeer is destroyed before its data folder goes. A
  // folder that cannot be removed does not change the result.
  fs::remove_all(data, ec);
  fs::remove_all(remote, ec);
  return result;
}

}  // namespace velnor::testing
