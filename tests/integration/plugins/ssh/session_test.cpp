// SSH sessions of the plugin against real servers: logins direct and through jump hosts, the
// passphrase prompt, the shell, and every way a session ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "plugins/keys/host_key_store.h"
#include "plugins/ssh/ssh_plugin.h"
#include "tests/fixtures/process_counts.h"
#include "tests/fixtures/server_suite.h"
#include "tests/fixtures/server_support.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

using namespace plugins::testing;
using velnor::testing::testAccount;

using velnor::testing::openFds;
using velnor::testing::threads;

std::string decoded(const std::vector<Event>& events, std::string_view id) {
  std::string out;
  for (const auto& event : events) {
    if (event.name != "termData" || text(event.payload, "sessionId") != id) continue;
    auto bytes = platform::base64DecodeStrict(text(event.payload, "data"));
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  return out;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Polls `condition` (state outside this process, such as a server's log) until a deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `root` and every process below it, read from /proc.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == tree[i]) tree.push_back(pid);
    }
    ::closedir(d);
  }
  return tree;
}

// A folder of the test account's own, so that its servers may write there; removed at the end.
struct AccountDir {
  AccountDir() : path(testAccount().home / ("sessions-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
    own(path);
  }
  ~AccountDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  AccountDir(const AccountDir&) = delete;
  AccountDir& operator=(const AccountDir&) = delete;
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    own(path / name);
  }
  static void own(const std::filesystem::path& p) {
    const passwd* account = ::getpwnam(testAccount().user.c_str());
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::chown(p.c_str(), account->pw_uid, account->pw_gid), 0) << p;
  }
  std::filesystem::path path;
};

bool isFinal(const bridge::Object& status) {
  const std::string state = text(status, "state");
  return state == "error" || state == "disconnected";
}

// Servers shared by the whole suite: sshd with forwarding, sshd without, asyncssh that never
// answers a login.
struct Servers {
  Servers() {
    knownHostsFile();
    // Runtimes that start a helper thread with the first thread (sanitizers) do it now, before
    // the counts are taken.
    std::thread([] {}).join();
    // A repeated run starts new servers with new keys, maybe on a port an earlier round's had.
    for (int port : {sshd.port(), noForward.port(), stalling.port()}) HostKeyStore::shared().forget("127.0.0.1", port);
  }
  velnor::testing::SshdServer sshd;
  velnor::testing::SshdServer noForward{{.allowTcpForwarding = false}};
  velnor::testing::AsyncSshServer stalling{{.faults = {"stall-auth"}}};
};

class SshSessionsTest : public velnor::testing::ServerSuite<Servers> {
 protected:
  void SetUpCase() override {
    threadsBefore_ = threads();
    fdsBefore_ = openFds();
    bridge::PluginContext context;
    context.emit = [log = log_](std::string_view, std::string_view event, bridge::Object payload) {
      log->add(event, std::move(payload));
    };
    plugin_ = std::make_shared<SshPlugin>(std::move(context));
  }
  void TearDown() override {
    if (!plugin_) return;
    plugin_->unload();
    for (const auto& session : sessions_) {
      if (auto task = session->task()) task->wait();
    }
    sessions_.clear();
    plugin_.reset();
    // Every thread and descriptor of the sessions is gone once they ended.
    eventually([&] { return threads() == threadsBefore_ && openFds() == fdsBefore_; }, 5s);
    EXPECT_EQ(threads(), threadsBefore_);
    EXPECT_EQ(openFds(), fdsBefore_);
  }

  static bridge::Object password(int port, const std::string& secret = testAccount().password) {
    return bridge::Object{
        {"host", "127.0.0.1"}, {"port", port}, {"username", testAccount().user}, {"password", secret}};
  }
  static bridge::Object key(int port, const std::filesystem::path& path) {
    return bridge::Object{{"host", "127.0.0.1"},
                          {"port", port},
                          {"username", testAccount().user},
                          {"authType", "key"},
                          {"privateKey", velnor::testing::readText(path)}};
  }
  static bridge::Object withJumps(bridge::Object target, std::vector<bridge::Object> jumps) {
    bridge::json::array list;
    for (auto& jump : jumps) list.emplace_back(std::move(jump));
    target["jump"] = std::move(list);
    return target;
  }

  // Connects `options` under `id`; the session is kept to check its end (null when it ended
  // before it could be looked up).
  std::shared_ptr<SshSession> connect(const std::string& id, bridge::Object options) {
    options["sessionId"] = id;
    auto answer = invoke(*plugin_, "connect", std::move(options));
    EXPECT_TRUE(answer->first().resolved) << answer->first().message;
    auto session = lookup(id);
    if (session) sessions_.push_back(session);
    return session;
  }
  std::shared_ptr<SshSession> lookup(const std::string& id) {
    bridge::PluginCall call("x", bridge::Object{{"sessionId", id}}, [](const bridge::CallAnswer&) {});
    return plugin_->lookup(call);
  }
  void call(std::string_view method, bridge::Object options) {
    EXPECT_TRUE(invoke(*plugin_, method, std::move(options))->first().resolved) << method;
  }
  void write(const std::string& id, const std::string& data) { call("write", {{"sessionId", id}, {"data", data}}); }
  // Waits for the `count`-th "ready" status of `id`.
  bool ready(const std::string& id, std::size_t count = 1, std::chrono::milliseconds limit = 10s) {
    return log_->waitUntil(
        [&](const std::vector<Event>& events) {
          std::size_t seen = 0;
          for (const auto& e : events) {
            seen += e.name == "status" && text(e.payload, "sessionId") == id && text(e.payload, "state") == "ready";
          }
          return seen >= count;
        },
        limit);
  }
  bool output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) {
    return log_->waitUntil(
        [&](const std::vector<Event>& events) { return decoded(events, id).find(needle) != std::string::npos; }, limit);
  }
  // The final status of `id` (after its end phase ran), or an empty object.
  bridge::Object finalStatus(const std::string& id, std::chrono::milliseconds limit = 15s) {
    bridge::Object found;
    log_->waitUntil(
        [&](const std::vector<Event>& events) {
          for (const auto& e : events) {
            if (e.name == "status" && text(e.payload, "sessionId") == id && isFinal(e.payload)) found = e.payload;
          }
          return !found.empty();
        },
        limit);
    return found;
  }
  // After the end: no secrets, no registry entry, one final status and nothing after it.
  void expectCleanEnd(const std::shared_ptr<SshSession>& session) {
    ASSERT_TRUE(session);
    expectCleanEnd(session->id(), session);
  }
  void expectCleanEnd(const std::string& id, const std::shared_ptr<SshSession>& session) {
    if (!session) {
      // It ended before the test could take it: its final status must be there already.
      EXPECT_FALSE(finalStatus(id).empty()) << id;
      EXPECT_FALSE(lookup(id)) << id;
      return;
    }
    // A session that failed to end on its own is ended here, so the test does not hang.
    session->setClosedByUser();
    session->wake();
    session->task()->wait();
    for (const auto& endpoint : session->chain()) {
      EXPECT_FALSE(endpoint->password()) << endpoint->host();
      EXPECT_FALSE(endpoint->privateKey()) << endpoint->host();
      EXPECT_FALSE(endpoint->passphrase()) << endpoint->host();
    }
    EXPECT_FALSE(lookup(session->id()));
    std::size_t finals = 0;
    bool afterFinal = false;
    for (const auto& e : log_->events()) {
      if (text(e.payload, "sessionId") != session->id()) continue;
      if (finals > 0) afterFinal = true;
      if (e.name == "status" && isFinal(e.payload)) ++finals;
    }
    EXPECT_EQ(finals, 1u);
    EXPECT_FALSE(afterFinal);
  }
  static std::string knownName(int port) { return "[127.0.0.1]:" + std::to_string(port); }

  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<SshPlugin> plugin_;
  std::vector<std::shared_ptr<SshSession>> sessions_;
  int threadsBefore_ = 0;
  int fdsBefore_ = 0;
};

// A working terminal for each kind of login, direct and through one and two jump hosts.
TEST_F(SshSessionsTest, LoginsReachAWorkingShell) {
  const int port = servers().sshd.port();
  const auto& account = testAccount();
  struct Case {
    const char* name;
    bridge::Object options;
  };
  const Case cases[] = {
      {"password direct", password(port)},
      {"ed25519 key direct", key(port, account.ed25519Key)},
      {"rsa key direct", key(port, account.rsaKey)},
      {"password through one jump host", withJumps(password(port), {password(port)})},
      {"keys through two jump hosts",
       withJumps(key(port, account.ed25519Key), {key(port, account.rsaKey), password(port)})},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "login-" + std::to_string(n++);
    auto session = connect(id, c.options);
    ASSERT_TRUE(ready(id)) << c.name << " " << bridge::json::serialize(finalStatus(id, 1ms));
    write(id, "echo $((6*7))X\n");
    EXPECT_TRUE(output(id, "42X")) << c.name;
    write(id, "exit\n");
    EXPECT_EQ(bridge::json::serialize(finalStatus(id)),
              R"({"sessionId":")" + id + R"(","state":"disconnected","code":"session-ended"})")
        << c.name;
    expectCleanEnd(session);
  }
  // Every endpoint was checked under its bracketed known-hosts name (the port is not 22).
  EXPECT_NE(readFile(knownHostsFile()).find(knownName(port) + " ssh-ed25519 "), std::string::npos);
}

// Each encrypted key prompts in chain order; the size set while waiting is the pty's size; input
// before the shell is dropped.
TEST_F(SshSessionsTest, EncryptedKeysPromptInOrderAndTheEarlySizeIsUsed) {
  const int port = servers().sshd.port();
  const auto& account = testAccount();
  auto jump = key(port, account.encryptedEd25519Key);
  jump["name"] = "Bastion";
  auto session = connect("enc", withJumps(key(port, account.encryptedEd25519Key), {jump}));
  ASSERT_TRUE(log_->waitFor("needPassphrase", 1, "enc", 10s));
  EXPECT_EQ(bridge::json::serialize(log_->of("needPassphrase", "enc").back()),
            R"({"sessionId":"enc","keyPath":"","hop":"Bastion"})");
  write("enc", "echo EARLY-WRITE\n");  // no shell yet: dropped
  call("resize", {{"sessionId", "enc"}, {"cols", 100}, {"rows", 40}});
  call("answerPassphrase", {{"sessionId", "enc"}, {"passphrase", account.keyPassphrase}});
  ASSERT_TRUE(log_->waitFor("needPassphrase", 2, "enc", 10s));
  EXPECT_EQ(bridge::json::serialize(log_->of("needPassphrase", "enc").back()), R"({"sessionId":"enc","keyPath":""})");
  call("answerPassphrase", {{"sessionId", "enc"}, {"passphrase", account.keyPassphrase}});
  ASSERT_TRUE(ready("enc"));
  write("enc", "stty size; echo TERM=$TERM\n");
  EXPECT_TRUE(output("enc", "40 100")) << decoded(log_->events(), "enc");
  EXPECT_TRUE(output("enc", "TERM=xterm-256color"));
  call("resize", {{"sessionId", "enc"}, {"cols", 120}, {"rows", 33}});
  write("enc", "stty size\n");
  EXPECT_TRUE(output("enc", "33 120"));
  EXPECT_EQ(decoded(log_->events(), "enc").find("EARLY-WRITE"), std::string::npos);
  call("disconnect", {{"sessionId", "enc"}});
  EXPECT_EQ(text(finalStatus("enc"), "code"), "disconnected-by-user");
  expectCleanEnd(session);
}

// One call of 1 MiB arrives whole and in order (the pty in raw mode passes it unchanged).
TEST_F(SshSessionsTest, LargeInputArrivesWholeAndInOrder) {
  auto session = connect("big", password(servers().sshd.port()));
  ASSERT_TRUE(ready("big"));
  write("big", "stty raw -echo; echo RE''ADY; head -c 1048576 | sha256sum; echo DO''NE\n");
  ASSERT_TRUE(output("big", "READY"));
  std::string data;
  data.reserve(1 << 20);
  for (std::size_t i = 0; data.size() < (1u << 20); ++i) data.push_back(i % 101 == 100 ? '\n' : char('a' + i % 26));
  data.resize(1 << 20);
  write("big", data);
  // The digest of the same bytes, computed here.
  const auto path = std::filesystem::temp_directory_path() / ("velnor-big-" + std::to_string(::getpid()));
  { std::ofstream(path, std::ios::binary) << data; }
  FILE* pipe = ::popen(("sha256sum < '" + path.string() + "'").c_str(), "r");
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_TRUE(output("big", std::string(digest, 64) + "  -", 30s));
  call("disconnect", {{"sessionId", "big"}});
  EXPECT_EQ(text(finalStatus("big"), "code"), "disconnected-by-user");
  expectCleanEnd(session);
}

// The final status of each way connecting can fail, with the endpoint it blames.
TEST_F(SshSessionsTest, ConnectFailuresNameTheCauseAndTheHop) {
  const int port = servers().sshd.port();
  const int closed = velnor::testing::detail::freePort();  // nothing listens there
  const int noForward = servers().noForward.port();
  auto named = [](bridge::Object o, const char* name) {
    o["name"] = name;
    return o;
  };
  auto badHost = [](bridge::Object o) {
    o["host"] = "bad..host";  // fails in the resolver itself: no query leaves the machine
    return o;
  };
  auto agent = [](bridge::Object o) {
    o["authType"] = "agent";
    return o;
  };
  struct Case {
    const char* name;
    bridge::Object options;
    std::string code;
    std::string message;  // a part of it
    std::string hop;      // the hop's describe object, "" for none
  };
  const std::string j1 = R"({"name":"J1","host":"127.0.0.1","port":)" + std::to_string(port) + "}";
  const Case cases[] = {
      {"wrong password", password(port, "wrong"), "auth-failed", "Authentication failed (permission denied)", ""},
      {"refused TCP connection", password(closed), "network-error", "Connection refused", ""},
      {"refused TCP at the first jump host", withJumps(password(port), {named(password(closed), "JC")}),
       "network-error", "Connection refused",
       R"({"name":"JC","host":"127.0.0.1","port":)" + std::to_string(closed) + "}"},
      {"DNS failure", badHost(password(port)), "network-error", "resolve", ""},
      {"DNS failure of the first jump host", withJumps(password(port), {named(badHost(password(port)), "JD")}),
       "network-error", "resolve", R"({"name":"JD","host":"bad..host","port":)" + std::to_string(port) + "}"},
      {"second jump host refuses forwarding",
       withJumps(password(port), {named(password(port), "J1"), named(password(noForward), "J2")}), "error",
       "Der Jump-Host erlaubt keine Weiterleitung.",
       R"({"name":"J2","host":"127.0.0.1","port":)" + std::to_string(noForward) + "}"},
      // A jump host that forwards, but whose connect to the next endpoint fails, blames that
      // endpoint as a failed TCP connect of its own would.
      {"target port closed behind a jump host", withJumps(password(closed), {named(password(port), "J1")}),
       "network-error", "error (2) Connection refused", ""},
      {"target name unknown behind a jump host", withJumps(badHost(password(port)), {named(password(port), "J1")}),
       "network-error", "error (2)", ""},
      {"second jump host's port closed behind the first",
       withJumps(password(port), {named(password(port), "J1"), named(password(closed), "JC")}), "network-error",
       "Connection refused", R"({"name":"JC","host":"127.0.0.1","port":)" + std::to_string(closed) + "}"},
      {"agent on the first jump host", withJumps(password(port), {named(agent(password(port)), "J1")}), "auth-failed",
       "Der SSH-Agent wird auf dem iPhone nicht unterstützt.", j1},
      {"wrong password at the target behind a jump host",
       withJumps(password(port, "wrong"), {named(password(port), "J1")}), "auth-failed", "Authentication failed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "fail-" + std::to_string(n++);
    // glibc's getaddrinfo_a starts its helper threads past ThreadSanitizer's interceptors,
    // which then crashes in them: name look-ups are left to the other builds.
    if (kThreadSanitizer && std::string(c.name).find("DNS") != std::string::npos) continue;
    auto session = connect(id, c.options);
    const auto status = finalStatus(id);
    EXPECT_EQ(text(status, "state"), "error") << c.name << " " << bridge::json::serialize(status);
    EXPECT_EQ(text(status, "code"), c.code) << c.name << " " << bridge::json::serialize(status);
    EXPECT_NE(text(status, "message").find(c.message), std::string::npos) << c.name << " " << text(status, "message");
    EXPECT_EQ(text(status, "detail"), text(status, "message")) << c.name;
    const auto* hop = status.if_contains("hop");
    EXPECT_EQ(hop ? bridge::json::serialize(*hop) : "", c.hop) << c.name;
    expectCleanEnd(id, session);
  }
}

TEST_F(SshSessionsTest, ChangedHostKeyFailsAndLeavesKnownHostsAlone) {
  const int port = servers().noForward.port();
  HostKeyStore::shared().forget("127.0.0.1", port);
  {
    std::ofstream(knownHostsFile(), std::ios::app)
        << knownName(port) << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  }
  const std::string before = readFile(knownHostsFile());
  auto session = connect("moved", password(port));
  EXPECT_EQ(
      bridge::json::serialize(finalStatus("moved")),
      R"j({"sessionId":"moved","state":"error","code":"hostkey-changed","message":"Host key changed (possible man-in-the-middle)","detail":"Host key changed (possible man-in-the-middle)"})j");
  EXPECT_EQ(readFile(knownHostsFile()), before);
  expectCleanEnd("moved", session);
  HostKeyStore::shared().forget("127.0.0.1", port);
}

// A disconnect while a server never answers the login ends the session at once, not after the
// connection time-out.
TEST_F(SshSessionsTest, DisconnectWhileConnectingEndsAtOnce) {
  for (const char* method : {"disconnect", "cancelConnect"}) {
    const std::string id = std::string("stall-") + method;
    auto options = password(servers().stalling.port());
    options["readyTimeoutMs"] = 120000;
    const auto attemptsBefore = servers().stalling.authAttempts().size();
    auto session = connect(id, options);
    ASSERT_TRUE(eventually([&] { return servers().stalling.authAttempts().size() > attemptsBefore; }))
        << method << " " << bridge::json::serialize(finalStatus(id, 1ms));
    const auto start = std::chrono::steady_clock::now();
    call(method, {{"sessionId", id}});
    const auto status = finalStatus(id, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << method;
    EXPECT_EQ(text(status, "code"), std::string(method) == "disconnect" ? "disconnected-by-user" : "cancelled");
    expectCleanEnd(session);
  }
}

TEST_F(SshSessionsTest, CancelWhileThePassphrasePromptWaits) {
  auto session = connect("prompt", key(servers().sshd.port(), testAccount().encryptedEd25519Key));
  ASSERT_TRUE(log_->waitFor("needPassphrase", 1, "prompt", 10s));
  call("cancelConnect", {{"sessionId", "prompt"}});
  EXPECT_EQ(bridge::json::serialize(finalStatus("prompt")),
            R"({"sessionId":"prompt","state":"disconnected","code":"cancelled"})");
  EXPECT_EQ(log_->of("needPassphrase", "prompt").size(), 1u);
  expectCleanEnd(session);
}

// A second connect with the same id: the old session ends in the background, and none of its
// events reaches the page after the replacement.
TEST_F(SshSessionsTest, ReplacingConnectSilencesTheOldSession) {
  const int port = servers().sshd.port();
  auto old = connect("same", password(port));
  ASSERT_TRUE(ready("same"));
  write("same", "while :; do echo OLD-TICK; sleep 0.05; done\n");
  ASSERT_TRUE(output("same", "OLD-TICK\r\nOLD-TICK"));
  auto fresh = connect("same", password(port));
  const std::size_t cut = log_->events().size();
  old->task()->wait();
  ASSERT_TRUE(ready("same", 2));
  const auto events = log_->events();
  std::size_t readies = 0;
  for (std::size_t i = cut; i < events.size(); ++i) {
    if (events[i].name == "termData") {
      EXPECT_EQ(decoded({events[i]}, "same").find("OLD-TICK"), std::string::npos);
    }
    if (events[i].name == "status") {
      EXPECT_FALSE(isFinal(events[i].payload)) << bridge::json::serialize(events[i].payload);
      readies += text(events[i].payload, "state") == "ready";
    }
  }
  EXPECT_EQ(readies, 1u);
  EXPECT_EQ(lookup("same"), fresh);
  call("disconnect", {{"sessionId", "same"}});
  EXPECT_EQ(text(finalStatus("same"), "code"), "disconnected-by-user");
  fresh->task()->wait();
}

// The server killed under a running shell (and a probe after it): connection-closed, naming the
// jump host whose connection died.
TEST_F(SshSessionsTest, ServerKilledUnderTheShell) {
  velnor::testing::SshdServer doomed({.freshHostKeys = true});
  const int port = servers().sshd.port();
  auto session = connect("killed", withJumps(password(port), {password(doomed.port())}));
  ASSERT_TRUE(ready("killed"));
  doomed.kill();
  call("probe", {{"sessionId", "killed"}});
  const auto status = finalStatus("killed");
  EXPECT_EQ(text(status, "state"), "error");
  EXPECT_EQ(text(status, "code"), "connection-closed") << bridge::json::serialize(status);
  const auto* hop = status.if_contains("hop");
  ASSERT_TRUE(hop) << bridge::json::serialize(status);
  EXPECT_EQ(bridge::json::serialize(*hop),
            R"({"name":"127.0.0.1","host":"127.0.0.1","port":)" + std::to_string(doomed.port()) + "}");
  expectCleanEnd(session);
  HostKeyStore::shared().forget("127.0.0.1", doomed.port());
}

// A jump host that goes silent (no FIN, no RST: its processes stopped) is found by the probe
// within its deadline; a live session beside it stays.
TEST_F(SshSessionsTest, ProbeFindsASilentlyDeadPath) {
  velnor::testing::SshdServer silent({.freshHostKeys = true});
  const int port = servers().sshd.port();
  auto dying = connect("silent", withJumps(password(port), {password(silent.port())}));
  auto alive = connect("beside", password(port));
  ASSERT_TRUE(ready("silent"));
  ASSERT_TRUE(ready("beside"));
  // The login's output must be through before the path goes quiet: bytes the jump host sent
  // before it froze would be taken as its answer to the probe. The prompt is emptied first:
  // printed after the marker, it could still be on its way through the jump host.
  write("silent", "PS1=; echo SETTLED-$((3+3))\n");
  ASSERT_TRUE(output("silent", "SETTLED-6"));
  const auto stopped = processTree(silent.pid());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  call("probe", {{"sessionId", ""}});                       // returns at once; the checks run in the background
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // waiting on the check: 2.5 s at least
  const auto status = finalStatus("silent", 10s);
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  EXPECT_EQ(text(status, "code"), "connection-closed") << bridge::json::serialize(status);
  const auto* hop = status.if_contains("hop");
  ASSERT_TRUE(hop) << bridge::json::serialize(status);
  EXPECT_EQ(bridge::json::serialize(*hop),
            R"({"name":"127.0.0.1","host":"127.0.0.1","port":)" + std::to_string(silent.port()) + "}");
  expectCleanEnd(dying);
  write("beside", "echo BESIDE-$((2+2))\n");
  EXPECT_TRUE(output("beside", "BESIDE-4"));
  EXPECT_FALSE(isFinal(log_->of("status", "beside").back()));
  call("disconnect", {{"sessionId", "beside"}});
  expectCleanEnd(alive);
  HostKeyStore::shared().forget("127.0.0.1", silent.port());
}

// The path dies under an upload (the server's processes stopped: no FIN, no answer). The first
// SFTP time-out finds the connection dead: the upload ends with that first error, without a
// retry, its cleanup waits no second time-out, and the session ends as lost.
TEST_F(SshSessionsTest, UploadOnASilentlyDeadPathEndsWithTheFirstTimeOut) {
  constexpr auto kSftpTimeout = 3s;
  plugin_->unload();
  bridge::PluginContext context;
  context.emit = [log = log_](std::string_view, std::string_view event, bridge::Object payload) {
    log->add(event, std::move(payload));
  };
  plugin_ = std::make_shared<SshPlugin>(std::move(context), SshPlugin::Hooks{.sftpTimeout = kSftpTimeout});
  velnor::testing::SshdServer silent({.freshHostKeys = true});
  auto session = connect("upload", password(silent.port()));
  ASSERT_TRUE(ready("upload"));
  const auto local = std::filesystem::temp_directory_path() / ("velnor-silent-" + std::to_string(::getpid()));
  std::ofstream(local, std::ios::binary) << std::string(64 << 20, 'x');
  auto started = invoke(*plugin_, "sftpUpload",
                        {{"sessionId", "upload"},
                         {"remoteDir", "/tmp"},
                         {"overwrite", true},
                         {"localPaths", bridge::json::array{local.string()}}});
  ASSERT_TRUE(started->wait(10s));
  ASSERT_TRUE(started->first().resolved) << started->first().message;
  const std::string id(started->first().data.at("transferIds").at(0).as_string());
  ASSERT_TRUE(log_->waitUntil(
      [&](const std::vector<Event>& events) {
        for (const auto& e : events) {
          if (e.name == "sftpProgress" && text(e.payload, "transferId") == id) return true;
        }
        return false;
      },
      10s));
  const auto stopped = processTree(silent.pid());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  const auto frozenAt = std::chrono::steady_clock::now();
  bridge::Object done;
  log_->waitUntil(
      [&](const std::vector<Event>& events) {
        for (const auto& e : events) {
          if (e.name == "sftpDone" && text(e.payload, "transferId") == id) done = e.payload;
        }
        return !done.empty();
      },
      60s);
  const auto took = std::chrono::steady_clock::now() - frozenAt;
  const auto status = finalStatus("upload", 10s);
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  std::filesystem::remove(local);
  EXPECT_EQ(
      bridge::json::serialize(done),
      bridge::json::serialize(bridge::Object{{"transferId", id}, {"ok", false}, {"error", "SFTP request timed out"}}));
  // One time-out and the liveness check's 2.5 s; before, the close, the removal and the retry's
  // channel each waited as long again.
  EXPECT_LT(took, kSftpTimeout + 5s);
  EXPECT_EQ(text(status, "code"), "connection-closed") << bridge::json::serialize(status);
  expectCleanEnd(session);
  HostKeyStore::shared().forget("127.0.0.1", silent.port());
}

// The server stops answering in the middle of a save, or ends its SFTP channel there: the save
// fails with that error and the old file stays whole; what was written beside it is removed
// through a new channel of the same connection.
TEST_F(SshSessionsTest, ASaveCutOffOnTheServerLeavesNoFileBesideTheOld) {
  struct Case {
    const char* fault;
    const char* error;
  };
  const Case cases[] = {{"stall-first-write", "SFTP request timed out"},
                        {"close-on-first-write", "SFTP channel closed"}};
  plugin_->unload();
  bridge::PluginContext context;
  context.emit = [log = log_](std::string_view, std::string_view event, bridge::Object payload) {
    log->add(event, std::move(payload));
  };
  plugin_ = std::make_shared<SshPlugin>(std::move(context), SshPlugin::Hooks{.sftpTimeout = 3s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    velnor::testing::AsyncSshServer server({.faults = {c.fault}});
    const std::string id = std::string("save-") + c.fault;
    auto session = connect(id, password(server.port()));
    ASSERT_TRUE(ready(id));
    const AccountDir dir;
    dir.put("doc.txt", "old");
    auto saved = invoke(*plugin_, "sftpWriteFile",
                        {{"sessionId", id}, {"path", (dir.path / "doc.txt").string()}, {"data", "bmV3"}});
    ASSERT_TRUE(saved->wait(20s));
    EXPECT_FALSE(saved->first().resolved);
    EXPECT_EQ(saved->first().message, c.error);
    EXPECT_NE(server.log().find("WRITE faulted"), std::string::npos) << server.log();
    EXPECT_EQ(velnor::testing::readText(dir.path / "doc.txt"), "old");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
    call("disconnect", {{"sessionId", id}});
    expectCleanEnd(session);
    HostKeyStore::shared().forget("127.0.0.1", server.port());
  }
}

// probeAll leaves live sessions alone.
TEST_F(SshSessionsTest, ProbeLeavesLiveSessionsAlone) {
  auto session = connect("alive", password(servers().sshd.port()));
  ASSERT_TRUE(ready("alive"));
  call("probe", {{"sessionId", ""}});
  call("probe", {{"sessionId", "alive"}});
  write("alive", "echo STILL-$((1+1))\n");
  EXPECT_TRUE(output("alive", "STILL-2"));
  EXPECT_FALSE(isFinal(log_->of("status", "alive").back()));
  call("disconnect", {{"sessionId", "alive"}});
  EXPECT_EQ(text(finalStatus("alive"), "code"), "disconnected-by-user");
  expectCleanEnd(session);
}

}  // namespace
}  // namespace velnor::plugins
