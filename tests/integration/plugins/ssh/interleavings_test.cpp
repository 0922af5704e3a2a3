// Seeded random interleavings of the SSH plugin's calls against a real sshd for a bounded time:
// logins (right and wrong passwords, encrypted keys whose passphrase is asked for), terminal
// input, resizes, disconnects, cancels, probes, file operations, commands and transfers, in
// random order and on random sessions. Every call is answered once, every session sends one
// final status and nothing after it, every transfer one sftpDone and nothing after it, and at
// the end no session, task, thread or descriptor is left.
// The seed is printed; VELNOR_SEED=N replays it, VELNOR_INTERLEAVE_SECONDS sets the time.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/keys/host_key_store.h"
#include "plugins/ssh/ssh_plugin.h"
#include "tests/fixtures/process_counts.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

namespace fs = std::filesystem;
using namespace plugins::testing;
using Clock = std::chrono::steady_clock;

// What the plugin sent, kept per session id and per transfer id. Thread safety: any thread.
class Recorder {
 public:
  // Events can arrive on any thread, so both maps are updated under one lock. A payload naming
  // both a session and a transfer is recorded under each, and one naming neither is ignored.
  // Status events carry their state, so a status whose state is `error` is stored as
  // `status:error`, the form `isFinal` compares with.
  void add(std::string_view name, const bridge::Object& payload) {
    std::lock_guard lock(mutex_);
    if (const auto* id = payload.if_contains("sessionId"); id != nullptr && id->is_string()) {
      std::string entry(name);
      if (name == "status") entry += ":" + text(payload, "state");
      sessions_[std::string(id->get_string())].push_back(std::move(entry));
    }
    if (const auto* id = payload.if_contains("transferId"); id != nullptr && id->is_string()) {
      transfers_[std::string(id->get_string())].emplace_back(name);
    }
  }
  // Returns a copy, so the caller can walk it without the lock while the plugin is still sending.
  std::map<std::string, std::vector<std::string>> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::map<std::string, std::vector<std::string>> transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
  }
  // Looks only at the last event. An id without events counts as not ended, and an id that is
  // connected again stops being ended as soon as the new session sends something.
  bool ended(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it != sessions_.end() && !it->second.empty() && isFinal(it->second.back());
  }
  static bool isFinal(const std::string& entry) { return entry == "status:error" || entry == "status:disconnected"; }

 private:
  mutable std::mutex mutex_;  // guards sessions_, transfers_
  std::map<std::string, std::vector<std::string>> sessions_;
  std::map<std::string, std::vector<std::string>> transfers_;
};

// Reads the seed as a decimal number. Without one, two 32-bit draws are joined into 64 bits, the
// first as the upper half.
std::uint64_t seedToUse() {
  if (const char* given = std::getenv("VELNOR_SEED")) return std::strtoull(given, nullptr, 10);
  return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

std::chrono::seconds runTime() {
  if (const char* given = std::getenv("VELNOR_INTERLEAVE_SECONDS")) return std::chrono::seconds(std::atoi(given));
  return std::chrono::seconds(30);
}

// Tests the condition before the clock, so even a limit of zero gets one check. It polls every 20
// ms and may overrun the limit by about one such pause.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The method with its options, kept as text for failure messages, and the answer object, which may
// be filled in long after the call was made.
struct Call {
  std::string what;
  std::shared_ptr<Answer> answer;
};

TEST(Interleavings, RandomCallsKeepEveryPromise) {
  if (auto why = velnor::testing::serversUnavailable()) GTEST_SKIP() << *why;
  const std::uint64_t seed = seedToUse();
  // Printed and flushed before anything random happens, so the seed is known even if the process
  // crashes or hangs.
  std::cout << "interleavings seed " << seed << " (replay: VELNOR_SEED=" << seed << ")" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Runs before the baselines below, so that anything it opens or starts is not counted as left
  // behind.
  knownHostsFile();
  std::thread([] {}).join();  // runtimes that start a helper with the first thread do it now
  // The baselines are taken before the server, the plugin and the scratch files exist. They are
  // compared again after the enclosed block has destroyed all of them.
  const auto threadsBefore = velnor::testing::threads();
  const auto fdsBefore = velnor::testing::openFds();
  {
    velnor::testing::SshdServer sshd;
    // A key remembered for the same address and port from another server would make this one look
    // changed and its logins fail. The entry is removed again at the end.
    HostKeyStore::shared().forget("127.0.0.1", sshd.port());
    const auto& account = velnor::testing::testAccount();
    const std::string keyText = velnor::testing::readText(account.encryptedEd25519Key);

    // A writable array, because `mkdtemp` replaces the X characters in place.
    char folder[] = "/tmp/velnor-interleave-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const fs::path scratch = folder;
    const fs::path local = scratch / "local";
    fs::create_directories(local);
    const fs::path remote = account.home / ("il-" + std::to_string(::getpid()));
    fs::create_directories(remote);
    const passwd* pw = ::getpwnam(account.user.c_str());
    ASSERT_NE(pw, nullptr);
    // The directory was made by the test process. It has to belong to the account, since the file
    // operations run on the server as that user.
    ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // Gives u0, u1 and u2 with 0, 700,000 and 1,400,000 bytes, so uploads include an empty file.
    for (int i = 0; i < 3; ++i) {
      std::ofstream(local / ("u" + std::to_string(i)), std::ios::binary) << std::string(std::size_t{700'000} * i, 'u');
    }

    auto recorder = std::make_shared<Recorder>();
    bridge::PluginContext context;
    // The callback holds its own reference to the recorder, so an event sent late still has
    // somewhere to go.
    context.emit = [recorder](std::string_view, std::string_view event, const bridge::Object& payload) {
      recorder->add(event, payload);
    };
    context.container = std::make_shared<platform::Container>(scratch / "data");
    // Read now, because the context is moved into the plugin on the next line.
    const std::string downloads = context.container->downloads().string();
    auto plugin = std::make_shared<SshPlugin>(std::move(context));

    // Only this thread draws from the generator. The seed fixes the sequence of numbers; which
    // calls they turn into also depends on timing, through the count of live sessions and the
    // answers already received.
    std::mt19937_64 rng(seed);
    // A value from 0 to n - 1; n must not be zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // `chance(25)` is true for the draws 0 to 24 out of 0 to 99.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    std::vector<std::string> ids;         // every session id used, in order
    std::map<std::string, int> connects;  // connects per id (more than one: replaced)
    std::vector<Call> calls;
    int nextId = 0;
    auto someId = [&]() -> std::string {
      // Now and then, and whenever there are no sessions yet, a call goes to an id that was never
      // connected. It has to be answered like the others.
      if (ids.empty() || chance(3)) return "nobody";
      // Mostly the recent ones, which are more likely alive.
      const std::size_t recent = std::min<std::size_t>(ids.size(), 6);
      // With ten ids, `recent` is 6 and the index runs from 9 down to 4. With fewer than six ids
      // the whole list is eligible.
      return ids[ids.size() - 1 - pick(recent)];
    };
    // Only six names, f0 to f5, so that calls from different sessions often meet on the same path.
    auto remotePath = [&] { return (remote / ("f" + std::to_string(pick(6)))).string(); };
    auto call = [&](const std::string& method, bridge::Object options) {
      // The options are serialised before they are moved: the elements of a braced list are
      // evaluated from left to right.
      calls.push_back({method + " " + bridge::json::serialize(options), invoke(*plugin, method, std::move(options))});
    };
    auto connect = [&](const std::string& id) {
      // Columns run from 20 to 219 and rows from 5 to 64, all usable terminal sizes; the odd ones
      // are left to `resize`.
      bridge::Object options{{"sessionId", id},          {"host", sshd.host()},    {"port", sshd.port()},
                             {"username", account.user}, {"cols", 20 + pick(200)}, {"rows", 5 + pick(60)},
                             {"readyTimeoutMs", 5000}};
      if (chance(25)) {
        options["authType"] = "key";
        options["privateKey"] = keyText;  // encrypted: its passphrase is asked for
      } else {
        options["authType"] = "password";
        // One password login in ten uses a wrong password, so sessions that end in an error are
        // part of the mix.
        options["password"] = chance(10) ? std::string("wrong") : account.password;
      }
      // Counted per attempt, successful or not. The final checks use this number as the upper
      // bound on final statuses for the id.
      ++connects[id];
      call("connect", std::move(options));
    };

    const auto deadline = Clock::now() + runTime();
    int steps = 0;
    while (Clock::now() < deadline) {
      ++steps;
      std::size_t live = 0;
      for (const auto& id : ids) live += recorder->ended(id) ? 0 : 1;
      // From six live sessions on, the step is forced to be a disconnect, which keeps the number
      // of open connections in bounds. Otherwise 0 to 17 are equally likely.
      const std::size_t op = live >= 6 ? 3 : pick(18);
      const std::string id = someId();
      switch (op) {
        case 0:
          ids.push_back("s" + std::to_string(nextId++));
          connect(ids.back());
          break;
        case 1:
          if (id != "nobody") connect(id);  // replaces a session, or starts one under a used id
          break;
        case 2:
          call("write", {{"sessionId", id}, {"data", "echo step-" + std::to_string(steps) + "\n"}});
          break;
        case 3:
          call("disconnect", {{"sessionId", id}});
          break;
        case 4:
          call("cancelConnect", {{"sessionId", id}});
          break;
        case 5:
          // Columns run from -10 to 289, so zero and negative widths are sent too; rows stay
          // between 1 and 80.
          call("resize", {{"sessionId", id}, {"cols", static_cast<int>(pick(300)) - 10}, {"rows", 1 + pick(80)}});
          break;
        case 6:
          // Sent whether or not the session is asking, so it may come too early, too late or for a
          // password login. One answer in five is wrong.
          call("answerPassphrase",
               {{"sessionId", id}, {"passphrase", chance(80) ? account.keyPassphrase : std::string("wrong")}});
          break;
        case 7:
          call("probe", {{"sessionId", chance(30) ? std::string() : id}});
          break;
        case 8:
          // Half the listings name the shared directory; the others name a path that may be
          // missing, a file or a directory, depending on the calls before.
          call("sftpList", {{"sessionId", id}, {"path", chance(50) ? remote.string() : remotePath()}});
          break;
        case 9:
          call("sftpWriteFile", {{"sessionId", id}, {"path", remotePath()}, {"data", "aGVsbG8="}});
          break;
        case 10:
          call("sftpReadFile", {{"sessionId", id}, {"path", remotePath()}});
          break;
        case 11:
          // Directories use the same six names as files, so a path can change its kind between two
          // calls.
          call(chance(50) ? "sftpMkdir" : "sftpDelete", {{"sessionId", id}, {"path", remotePath()}});
          break;
        case 12:
          // Both names are drawn separately, so source and target can be the same.
          call("sftpRename", {{"sessionId", id}, {"from", remotePath()}, {"to", remotePath()}});
          break;
        case 13:
          // The second command keeps the channel open for a second and ends with a non-zero
          // status, which leaves room for a disconnect while it runs.
          call("exec", {{"sessionId", id}, {"command", chance(80) ? "echo hi; ls /" : "sleep 1; exit 3"}});
          break;
        case 14:
          call("sftpUpload", {{"sessionId", id},
                              {"remoteDir", remote.string()},
                              {"overwrite", chance(70)},
                              {"localPaths", bridge::json::array{(local / ("u" + std::to_string(pick(3)))).string()}}});
          break;
        case 15:
          call("sftpDownload", {{"sessionId", id},
                                {"localDir", downloads},
                                {"overwrite", true},
                                {"remotePaths", bridge::json::array{remotePath()}}});
          break;
        case 16: {
          // A transfer id some earlier call returned, or one nobody has.
          std::string transfer = "none";
          // Searches from the newest call backwards and stops at the first answer that lists
          // transfers; calls not resolved yet are passed over. The transfer may be finished
          // already or belong to another session than `id`.
          for (auto it = calls.rbegin(); it != calls.rend() && transfer == "none"; ++it) {
            const auto answer = it->answer->first();
            if (!answer.resolved || !answer.data.contains("transferIds")) continue;
            const auto& list = answer.data.at("transferIds").as_array();
            if (!list.empty()) transfer = std::string(list.at(pick(list.size())).as_string());
          }
          call("sftpCancel", {{"sessionId", id}, {"transferId", transfer}});
          break;
        }
        // Reached only by 17, the one value without a case of its own.
        default:
          // Time for the sessions to move on between bursts of calls.
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
          break;
      }
      // A pace a person and a page keep, with bursts: a few hundred calls a second at most.
      std::this_thread::sleep_for(std::chrono::microseconds(pick(5000)));
    }

    // The end: every session is disconnected; every call answers, every session and transfer ends.
    for (const auto& id : ids) call("disconnect", {{"sessionId", id}});
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& c : calls) {
            if (c.answer->count() == 0) return false;
          }
          return true;
        },
        std::chrono::seconds(90)))
        << "calls still unanswered";
    // Waited for separately, because an answered `disconnect` does not by itself show that the
    // final status has been recorded.
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& id : ids) {
            if (!recorder->ended(id)) return false;
          }
          return true;
        },
        std::chrono::seconds(60)))
        << "sessions without their final status";
    // Gathers the transfers the plugin announced in its answers; the checks below hold it to one
    // `sftpDone` for each.
    std::set<std::string> transferIds;
    for (const auto& c : calls) {
      EXPECT_EQ(c.answer->count(), 1u) << c.what;
      const auto answer = c.answer->first();
      if (answer.resolved && answer.data.contains("transferIds")) {
        for (const auto& t : answer.data.at("transferIds").as_array()) transferIds.insert(std::string(t.as_string()));
      }
    }
    // Asks that `sftpDone` be the last event, not merely present. A transfer with no events yet
    // keeps the wait going.
    EXPECT_TRUE(eventually(
        [&] {
          const auto transfers = recorder->transfers();
          for (const auto& t : transferIds) {
            auto it = transfers.find(t);
            if (it == transfers.end() || it->second.empty() || it->second.back() != "sftpDone") return false;
          }
          return true;
        },
        std::chrono::seconds(60)))
        << "transfers without their sftpDone";

    // Unloading comes after the waits above, so the sessions and transfers must have ended by
    // themselves and not because the plugin went away.
    plugin->unload();
    EXPECT_TRUE(plugin->tasks().waitAll(std::chrono::seconds(30))) << "tasks still running";
    for (const auto& id : ids) {
      // A made-up call with an empty reply function, used only to look the id up; null means that
      // no session is registered under it.
      EXPECT_EQ(plugin->lookup(bridge::PluginCall("probe", {{"sessionId", id}}, [](const bridge::CallAnswer&) {})),
                nullptr)
          << id << " is still registered";
    }

    // Examined after the unload and the wait for its tasks, so events sent during those are
    // included.
    for (const auto& [id, events] : recorder->sessions()) {
      // This id never had a session, so the rules about a first and a final status do not apply to
      // it.
      if (id == "nobody") continue;
      std::size_t finals = 0;
      for (const auto& e : events) finals += Recorder::isFinal(e) ? 1 : 0;
      ASSERT_FALSE(events.empty()) << id;
      EXPECT_TRUE(Recorder::isFinal(events.back())) << id << ": something after the final status";
      if (connects[id] == 1) {
        EXPECT_EQ(events.front(), "status:connecting") << id;
        // Exactly one, where the wait above only made sure that the last event was a final one.
        EXPECT_EQ(finals, 1u) << id << ": one final status per session";
      } else {
        // A replaced session's later events, its final status too, are dropped.
        EXPECT_GE(finals, 1u) << id;
        // An id connected three times may show one, two or three final statuses, depending on how
        // far each session got before it was replaced.
        EXPECT_LE(finals, static_cast<std::size_t>(connects[id])) << id;
      }
    }
    const auto transfers = recorder->transfers();
    for (const auto& t : transferIds) {
      auto it = transfers.find(t);
      // Fatal, because the lines below use the iterator.
      ASSERT_NE(it, transfers.end()) << t;
      EXPECT_EQ(std::count(it->second.begin(), it->second.end(), "sftpDone"), 1) << t;
      EXPECT_EQ(it->second.back(), "sftpDone") << t << ": progress after the sftpDone";
    }
    std::cout << "interleavings: " << steps << " steps, " << calls.size() << " calls, " << ids.size()
              << " session ids, " << transferIds.size() << " transfers" << std::endl;
    // Destroyed before the folders are removed, as its container lies inside `scratch`.
    plugin.reset();
    // With an error code, `remove_all` reports trouble instead of throwing, so a failed clean-up
    // does not end the test early.
    std::error_code ec;
    fs::remove_all(remote, ec);
    fs::remove_all(scratch, ec);
    HostKeyStore::shared().forget("127.0.0.1", sshd.port());
  }
  // The result is not used: this only gives threads and descriptors up to five seconds to go away,
  // and the two comparisons below then report the actual numbers. Equality is asked for, so ending
  // with fewer than at the start fails as well.
  eventually([&] { return velnor::testing::threads() == threadsBefore && velnor::testing::openFds() == fdsBefore; },
             std::chrono::seconds(5));
  EXPECT_EQ(velnor::testing::threads(), threadsBefore);
  EXPECT_EQ(velnor::testing::openFds(), fdsBefore);
}

}  // namespace
}  // namespace velnor::plugins
