#include "plugins/ssh/ssh_plugin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "platform/container.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;

// A gate a connect can be held at until the test opens it.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable opened_;
  bool open_ = false;
};

class SshPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    knownHostsFile();
    plugin_ = makePlugin();
  }
  void TearDown() override {
    gate_->open();
    plugin_->unload();
    // Let every session task end before the test's objects go.
    for (const auto& session : sessions_) {
      // A session that ended before its look-up was never found.
      if (!session) continue;
      if (auto task = session->task()) task->wait();
    }
  }
  std::shared_ptr<SshPlugin> makePlugin() {
    bridge::PluginContext context;
    context.emit = [log = log_](std::string_view plugin, std::string_view event, bridge::Object payload) {
      EXPECT_EQ(plugin, "Ssh");
      log->add(event, std::move(payload));
    };
    return std::make_shared<SshPlugin>(std::move(context), SshPlugin::Hooks{{}, connector_});
  }
  std::shared_ptr<SshSession> registered(std::string_view id) {
    bridge::PluginCall call("x", bridge::Object{{"sessionId", id}}, [](const bridge::CallAnswer&) {});
    return plugin_->lookup(call);
  }
  // Connects with `options` and keeps the session for the end of the test.
  std::shared_ptr<SshSession> connect(bridge::Object options) {
    auto answer = invoke(*plugin_, "connect", std::move(options));
    EXPECT_TRUE(answer->first().resolved);
    auto session = registered(text(answer->first().data, "sessionId"));
    if (session) sessions_.push_back(session);
    return session;
  }
  // Connects `id` with an encrypted key and waits until its passphrase prompt is up.
  std::shared_ptr<SshSession> connectWaiting(std::string_view id, std::size_t prompts) {
    auto session = connect(
        bridge::Object{{"sessionId", id}, {"host", "t"}, {"authType", "key"}, {"privateKey", keyText("ed25519-enc")}});
    EXPECT_TRUE(log_->waitFor("needPassphrase", prompts));
    return session;
  }
  // Connects `id` to `host` and waits for its shell.
  std::shared_ptr<SshSession> connectReady(std::string_view id, const std::string& host) {
    auto session = connect(bridge::Object{{"sessionId", id}, {"host", host}});
    EXPECT_TRUE(log_->waitFor("status", 2, id));
    return session;
  }

  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<SshPlugin> plugin_;
  std::vector<std::shared_ptr<SshSession>> sessions_;
};

TEST_F(SshPluginTest, MethodTableInOrder) {
  EXPECT_EQ(plugin_->identifier(), "SshPlugin");
  EXPECT_EQ(plugin_->jsName(), "Ssh");
  const std::vector<std::string> expected{
      "connect",          "write",        "resize",        "disconnect",    "answerKeyboardInteractive",
      "answerPassphrase", "probe",        "cancelConnect", "forgetHostKey", "sftpList",
      "sftpMkdir",        "sftpReadFile", "sftpWriteFile", "exec",          "sftpRename",
      "sftpDelete",       "sftpUpload",   "sftpDownload",  "sftpCancel",    "generateKey"};
  std::vector<std::string> names;
  for (const auto& method : plugin_->pluginMethods()) {
    names.push_back(method.name);
    EXPECT_EQ(method.returnType, "promise");
  }
  EXPECT_EQ(names, expected);
}

TEST_F(SshPluginTest, ConnectWithoutIdUsesAFreshUuid) {
  auto answer = invoke(*plugin_, "connect", R"({"host":"example"})");
  ASSERT_TRUE(answer->first().resolved);
  sessions_.push_back(registered(text(answer->first().data, "sessionId")));
  const std::string id = text(answer->first().data, "sessionId");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  ASSERT_TRUE(log_->waitFor("status", 1, id));
  EXPECT_EQ(bridge::json::serialize(log_->of("status", id).front()),
            R"({"sessionId":")" + id + R"(","state":"connecting","code":"connecting"})");
  EXPECT_TRUE(registered(id));

  // An empty or non-string id counts as none.
  for (const char* json : {R"({"sessionId":""})", R"({"sessionId":42})"}) {
    auto other = invoke(*plugin_, "connect", json);
    sessions_.push_back(registered(text(other->first().data, "sessionId")));
    EXPECT_NE(text(other->first().data, "sessionId"), id) << json;
    EXPECT_EQ(text(other->first().data, "sessionId").size(), 36u) << json;
  }
}

TEST_F(SshPluginTest, BadJumpRejectsAndRegistersNothing) {
  auto answer = invoke(*plugin_, "connect", R"({"sessionId":"A","jump":"bastion"})");
  ASSERT_EQ(answer->count(), 1u);
  EXPECT_FALSE(answer->first().resolved);
  EXPECT_EQ(answer->first().message, "Ungültige Jump-Host-Angaben.");
  EXPECT_FALSE(registered("A"));
  EXPECT_TRUE(log_->events().empty());  // no task was started that could send one later
}

TEST_F(SshPluginTest, ReplacementSilencesTheOldSession) {
  auto old = connectWaiting("A", 1);
  auto fresh = connectWaiting("A", 2);
  ASSERT_TRUE(old && fresh);
  old->task()->wait();  // its prompt was answered with none, its end phase ran
  EXPECT_TRUE(old->closedByUser());
  EXPECT_EQ(registered("A"), fresh);  // the old session's removeSession left the new entry alone
  // Only the new session's events after the replacement: no final status of the old one.
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 2u);
  for (const auto& status : statuses) EXPECT_EQ(text(status, "state"), "connecting");
}

// The replaced session ends late, after the newer one has been disconnected and left the
// registry: its final status must still not reach the page.
TEST_F(SshPluginTest, ReplacedSessionStaysSilentAfterTheNewerOneIsGone) {
  // The old session's connect is held until after the newer one has ended.
  connector_->set("held", {.beforeReturn = [gate = gate_] { gate->hold(); }});
  auto old = connect(bridge::Object{{"sessionId", "A"}, {"host", "held"}});
  ASSERT_TRUE(connector_->signal.waitUntil([&] { return connector_->attempts().size() == 1; }));
  auto fresh = connectWaiting("A", 1);
  ASSERT_TRUE(old && fresh);
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  EXPECT_FALSE(registered("A"));
  fresh->task()->wait();
  gate_->open();
  old->task()->wait();
  fresh->task()->wait();
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 3u);  // both starts, and the newer session's end only
  EXPECT_EQ(text(statuses.back(), "code"), "disconnected-by-user");
}

TEST_F(SshPluginTest, DisconnectEndsTheSessionAndStillReportsIt) {
  auto session = connectWaiting("A", 1);
  auto answer = invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  ASSERT_TRUE(answer->first().resolved);
  EXPECT_TRUE(answer->first().data.empty());
  EXPECT_FALSE(registered("A"));
  ASSERT_TRUE(log_->waitFor("status", 2, "A"));
  EXPECT_EQ(bridge::json::serialize(log_->of("status", "A").back()),
            R"({"sessionId":"A","state":"disconnected","code":"disconnected-by-user"})");
  session->task()->wait();
  EXPECT_EQ(log_->of("status", "A").size(), 2u);
}

TEST_F(SshPluginTest, CancelConnectReportsCancelledOnce) {
  auto session = connectWaiting("A", 1);
  invoke(*plugin_, "cancelConnect", R"({"sessionId":"A"})");
  invoke(*plugin_, "cancelConnect", R"({"sessionId":"A"})");  // nothing left to cancel
  session->task()->wait();
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(text(statuses.back(), "code"), "cancelled");
  EXPECT_EQ(log_->of("needPassphrase").size(), 1u);
}

TEST_F(SshPluginTest, DisconnectOfUnknownIdSendsNothing) {
  for (const char* method : {"disconnect", "cancelConnect"}) {
    auto answer = invoke(*plugin_, method, R"({"sessionId":"nobody"})");
    EXPECT_TRUE(answer->first().resolved) << method;
  }
  EXPECT_TRUE(log_->events().empty());  // nothing was started that could send one later
}

TEST_F(SshPluginTest, DisconnectThenConnectDropsTheOldFinalStatus) {
  connector_->set("held", {.beforeReturn = [gate = gate_] { gate->hold(); }});
  auto old = connect(bridge::Object{{"sessionId", "A"}, {"host", "held"}});
  ASSERT_TRUE(connector_->signal.waitUntil([&] { return connector_->attempts().size() == 1; }));
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  auto fresh = connectWaiting("A", 1);  // registered before the old one reports its end
  gate_->open();
  old->task()->wait();
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 2u);
  for (const auto& status : statuses) EXPECT_EQ(text(status, "code"), "connecting");
  EXPECT_EQ(registered("A"), fresh);
}

TEST_F(SshPluginTest, AnswerPassphraseReachesThePrompt) {
  auto session = connectWaiting("A", 1);
  invoke(*plugin_, "answerPassphrase", R"({"sessionId":"A","passphrase":"secret"})");
  ASSERT_TRUE(log_->waitFor("status", 2, "A"));
  EXPECT_EQ(text(log_->of("status", "A").back(), "state"), "ready");
  EXPECT_EQ(connector_->attempts().back().secret, "key:ssh-ed25519");

  // A missing passphrase is the empty answer, which this key refuses.
  auto second = connectWaiting("B", 2);
  invoke(*plugin_, "answerPassphrase", R"({"sessionId":"B","passphrase":7})");
  second->task()->wait();
  EXPECT_EQ(text(log_->of("status", "B").back(), "code"), "auth-failed");
  EXPECT_FALSE(registered("B"));  // the end phase unregistered it
  EXPECT_TRUE(invoke(*plugin_, "answerPassphrase", R"({"sessionId":"A","passphrase":"x"})")->first().resolved);
}

TEST_F(SshPluginTest, ResizeNeedsTwoPositiveIntegers) {
  auto session = connectWaiting("A", 1);
  const char* ignored[] = {
      R"({"sessionId":"A","cols":0,"rows":30})",
      R"({"sessionId":"A","cols":-1,"rows":30})",
      R"({"sessionId":"A","cols":100})",
      R"({"sessionId":"A","cols":"100","rows":30})",
      R"({"sessionId":"A","cols":100.5,"rows":30})",
      R"({"sessionId":"B","cols":100,"rows":30})",
  };
  for (const char* json : ignored) {
    EXPECT_TRUE(invoke(*plugin_, "resize", json)->first().resolved) << json;
    EXPECT_EQ(session->cols(), 80) << json;
    EXPECT_EQ(session->rows(), 24) << json;
  }
  invoke(*plugin_, "resize", R"({"sessionId":"A","cols":100.0,"rows":40})");
  EXPECT_EQ(session->cols(), 100);
  EXPECT_EQ(session->rows(), 40);
  invoke(*plugin_, "resize", R"({"sessionId":"A","cols":9007199254740993,"rows":40})");
  EXPECT_EQ(session->cols(), std::numeric_limits<int>::max());
}

TEST_F(SshPluginTest, WriteFeedsARunningShellInOrder) {
  invoke(*plugin_, "write", R"({"sessionId":"A","data":"early"})");  // no session yet
  connectReady("A", "t");
  auto client = connector_->client("t");
  for (const char* data : {"a", "b\u00e9", ""}) {
    bridge::Object options{{"sessionId", "A"}, {"data", data}};
    EXPECT_TRUE(invoke(*plugin_, "write", options)->first().resolved);
  }
  invoke(*plugin_, "write", R"({"sessionId":"A","data":["not text"]})");  // default "": an empty write
  invoke(*plugin_, "resize", R"({"sessionId":"A","cols":90,"rows":30})");
  std::vector<ssh::Channel::Input> input;
  ASSERT_TRUE(client->signal.waitUntil([&] {
    for (auto& item : client->takeInput()) input.push_back(std::move(item));
    return input.size() == 5;
  }));
  EXPECT_EQ(std::get<std::string>(input[0]), "a");
  EXPECT_EQ(std::get<std::string>(input[1]), "b\u00e9");
  EXPECT_EQ(std::get<std::string>(input[2]), "");
  EXPECT_EQ(std::get<std::string>(input[3]), "");
  EXPECT_EQ(std::get<ssh::Channel::Resize>(input[4]).cols, 90);
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  ASSERT_TRUE(log_->waitFor("status", 3, "A"));
  EXPECT_EQ(text(log_->of("status", "A").back(), "code"), "disconnected-by-user");
}

TEST_F(SshPluginTest, ProbeChecksOneOrAllReadySessions) {
  connectReady("A", "a");
  connectReady("B", "b");
  connectReady("C", "c");
  auto a = connector_->client("a"), b = connector_->client("b"), c = connector_->client("c");
  a->answers = false;  // their paths died; the SSH layer has not noticed yet
  b->answers = false;

  invoke(*plugin_, "probe", R"({"sessionId":"A"})");
  ASSERT_TRUE(log_->waitFor("status", 3, "A"));
  EXPECT_EQ(text(log_->of("status", "A").back(), "code"), "connection-closed");
  EXPECT_EQ(b->checks.load(), 0);

  invoke(*plugin_, "probe", R"({})");
  ASSERT_TRUE(log_->waitFor("status", 3, "B"));
  EXPECT_EQ(text(log_->of("status", "B").back(), "code"), "connection-closed");
  ASSERT_TRUE(c->signal.waitUntil([&] { return c->checks.load() >= 1; }));
  EXPECT_EQ(c->closes.load(), 0);  // alive: left alone
  EXPECT_EQ(log_->of("status", "C").size(), 2u);
  EXPECT_TRUE(invoke(*plugin_, "probe", R"({"sessionId":"nobody"})")->first().resolved);
}

TEST_F(SshPluginTest, RemoteFileMethodsLookTheSessionUpFirst) {
  connectReady("A", "t");
  for (const char* method : {"sftpList", "sftpMkdir", "sftpReadFile", "sftpWriteFile", "exec", "sftpRename",
                             "sftpDelete", "sftpUpload", "sftpDownload"}) {
    auto unknown = invoke(*plugin_, method, R"({"sessionId":"nobody"})");
    ASSERT_EQ(unknown->count(), 1u) << method;
    EXPECT_EQ(unknown->first().message, "Sitzung nicht gefunden.") << method;
  }
  // The fake client opens neither SFTP nor commands: its own error, and the packing text.
  auto list = invoke(*plugin_, "sftpList", R"({"sessionId":"A"})");
  ASSERT_TRUE(list->wait());
  EXPECT_EQ(list->first().message, "no sftp in this fake");
  auto exec = invoke(*plugin_, "exec", R"({"sessionId":"A","command":"ls"})");
  ASSERT_TRUE(exec->wait());
  EXPECT_EQ(exec->first().message,
            "Der Server erlaubt keine Befehle (nur Dateizugriff). Packen und Entpacken sind hier nicht möglich.");
  EXPECT_EQ(invoke(*plugin_, "sftpWriteFile", R"({"sessionId":"A","data":"abcde"})")->first().message,
            "invalid base64");
  EXPECT_TRUE(invoke(*plugin_, "sftpCancel", R"({"sessionId":"nobody"})")->first().resolved);
  EXPECT_TRUE(invoke(*plugin_, "sftpCancel", R"({"sessionId":"A","transferId":"none"})")->first().resolved);
  EXPECT_TRUE(invoke(*plugin_, "answerKeyboardInteractive", R"({"x":1})")->first().resolved);
}

// A NUL would cut a local path short at the system call, so that another file were sent or
// written: refused before any transfer starts.
TEST_F(SshPluginTest, TransferPathsWithANulAreRefused) {
  connectReady("A", "t");
  const struct {
    const char* method;
    const char* options;
  } cases[] = {
      {"sftpUpload", R"({"sessionId":"A","localPaths":["/etc/hostname\u0000/x"],"overwrite":true})"},
      {"sftpUpload", R"({"sessionId":"A","localPaths":["/etc/hostname"],"remoteDir":"up\u0000","overwrite":true})"},
      {"sftpDownload", R"({"sessionId":"A","remotePaths":["a\u0000b"],"localDir":"/tmp"})"},
      {"sftpDownload", R"({"sessionId":"A","remotePaths":["a"],"localDir":"/tmp\u0000/x"})"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(*plugin_, c.method, c.options);
    ASSERT_TRUE(answer->wait()) << c.options;
    EXPECT_EQ(answer->first().message, platform::kPathHasNulText) << c.options;
  }
  EXPECT_TRUE(log_->of("sftpDone").empty());
}

// The connection is gone but the shell has not ended yet, so the session is still registered.
TEST_F(SshPluginTest, ADroppedConnectionStillRegisteredAnswersSessionGone) {
  connectReady("A", "t");
  connector_->client("t")->connected = false;
  for (const char* method : {"sftpList", "sftpReadFile", "exec", "sftpMkdir"}) {
    auto answer = invoke(*plugin_, method, R"({"sessionId":"A"})");
    ASSERT_TRUE(answer->wait()) << method;
    EXPECT_EQ(answer->first().message, "Sitzung getrennt.") << method;
  }
  // No SFTP access: nothing conflicts, the upload starts and ends with the session's text.
  auto upload = invoke(*plugin_, "sftpUpload", R"({"sessionId":"A","localPaths":["/etc/hostname"]})");
  ASSERT_TRUE(upload->wait());
  const auto started = upload->first();
  ASSERT_TRUE(started.resolved);
  const auto& ids = started.data.at("transferIds").as_array();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(started.data.at("conflicts").as_array().empty());
  ASSERT_TRUE(log_->waitFor("sftpDone", 1));
  EXPECT_EQ(log_->of("sftpDone").front(),
            (bridge::Object{{"transferId", ids[0]}, {"ok", false}, {"error", "Sitzung getrennt."}}));
  EXPECT_TRUE(log_->of("sftpProgress").empty());
}

// A transfer whose connection went during its attempt ends with that attempt's error: a retry
// would find the session gone and end with the session's text instead.
TEST_F(SshPluginTest, ATransferWhoseConnectionWentIsNotRetried) {
  connectReady("A", "t");
  connector_->client("t")->dropOnSftp = true;
  auto upload = invoke(*plugin_, "sftpUpload", R"({"sessionId":"A","localPaths":["/etc/hostname"],"overwrite":true})");
  ASSERT_TRUE(upload->wait());
  ASSERT_TRUE(upload->first().resolved);
  ASSERT_TRUE(log_->waitFor("sftpDone", 1));
  EXPECT_EQ(log_->of("sftpDone").front().at("error"), "no sftp in this fake");
}

TEST_F(SshPluginTest, LookupOrRejectNamesTheMissingSession) {
  auto answer = std::make_shared<Answer>();
  auto call = std::make_shared<bridge::PluginCall>("sftpList", parseObject(R"({"sessionId":"zz"})"),
                                                   [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
  EXPECT_FALSE(plugin_->lookupOrReject(call));
  EXPECT_EQ(answer->first().message, "Sitzung nicht gefunden.");
}

TEST(SshPluginRunAsync, AnswersFromTheTask) {
  struct Case {
    const char* name;
    std::function<platform::Result<void>(bridge::Call)> body;
    bool resolved;
    const char* message;
  };
  const Case cases[] = {
      {"resolves itself",
       [](const bridge::Call& call) -> platform::Result<void> {
         call->resolve(bridge::Object{{"ok", true}});
         return {};
       },
       true, ""},
      {"error value",
       [](const bridge::Call&) -> platform::Result<void> { return platform::Error{"Sitzung getrennt."}; }, false,
       "Sitzung getrennt."},
      {"error with a system code",
       [](const bridge::Call&) -> platform::Result<void> {
         return platform::Error{"Datei fehlt.", ENOENT};
       },
       false, "Datei fehlt."},
      {"exception", [](const bridge::Call&) -> platform::Result<void> { throw std::runtime_error("kaputt"); }, false,
       "kaputt"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    auto call = std::make_shared<bridge::PluginCall>("m", bridge::Object{},
                                                     [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
    auto callerThread = std::this_thread::get_id();
    SshPlugin::runAsync(
        call,
        [call, body = c.body, callerThread] {
          EXPECT_NE(std::this_thread::get_id(), callerThread);
          return body(call);
        },
        platform::TaskSet::process());
    call.reset();
    ASSERT_TRUE(answer->wait()) << c.name;
    EXPECT_EQ(answer->first().resolved, c.resolved) << c.name;
    EXPECT_EQ(answer->first().message, c.message) << c.name;
    EXPECT_EQ(answer->count(), 1u) << c.name;
  }
}

// Every method with arguments of the wrong type, huge, or full of control characters:
// each call is answered exactly once and nothing crashes.
TEST_F(SshPluginTest, BadArgumentsAreAnsweredOnce) {
  std::vector<bridge::Value> values;
  values.emplace_back(nullptr);
  values.emplace_back(true);
  values.emplace_back(-1);
  values.emplace_back(1e308);
  values.emplace_back("");
  values.emplace_back(std::string(1 << 20, 'x'));
  values.emplace_back(std::string("\x00\x01\x1b]0;\x07\n\r", 9));
  values.emplace_back(bridge::json::array{1, "a"});
  values.emplace_back(bridge::Object{{"host", 1}});
  const char* keys[] = {"sessionId", "data", "cols",    "rows",           "passphrase", "host",
                        "port",      "jump", "attempt", "readyTimeoutMs", "password",   "privateKey"};
  std::size_t calls = 0;
  for (const auto& method : plugin_->pluginMethods()) {
    for (const char* key : keys) {
      for (const auto& value : values) {
        bridge::Object options{{key, value}};
        if (std::string_view(key) != "sessionId") options["sessionId"] = "fuzz";
        auto answer = invoke(*plugin_, method.name, std::move(options));
        ASSERT_TRUE(answer->wait()) << method.name << " " << key;
        ++calls;
        // A connect that started a session: answer its prompt so it ends.
        if (method.name == "connect" && answer->first().resolved) {
          if (auto session = registered(text(answer->first().data, "sessionId"))) sessions_.push_back(session);
          invoke(*plugin_, "cancelConnect", bridge::Object{{"sessionId", answer->first().data.at("sessionId")}});
        }
      }
    }
  }
  EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace velnor::plugins
