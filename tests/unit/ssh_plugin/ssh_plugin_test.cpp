/*
 * Runs the SSH plugin's calls against sessions whose life is replaced by a script, so registry,
 * prompts, statuses and answers are tested without a server. A connect starts a session task, the
 * scripted life blocks in its passphrase prompt, and a later call such as disconnect or
 * answerPassphrase wakes it and decides how it ends. Events land in a shared log, which the tests
 * wait on by count before they compare. Tests that need a running shell swap in a plugin with a
 * life of their own. The last ones cover runAsync and calls with malformed arguments.
 */
#include "plugins/ssh/ssh_plugin.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/unit/ssh_plugin/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;

// Sessions whose life the test drives: each waits for its passphrase prompt, which a
// retirement answers with none; an answer makes the life return that text as its error. The
// state is shared with the lives, so a session task that starts late never outlives it.
class ScriptedLives {
 public:
  // The returned function holds the shared state and not this object, so it may run after the
  // ScriptedLives is gone.
  SshSession::Life life() {
    return [state = state_](SshSession& session) -> std::optional<Failure> {
      {
        // The lock covers just the registration. Held across the prompt below, it would block
        // session() for as long as the prompt waits.
        std::lock_guard lock(state->mutex);
        state->sessions.push_back(session.shared_from_this());
      }
      auto answer = session.promptPassphrase(session.target());
      // An optional gate between the wake-up and the end of the life. It lets a test do more calls
      // while a session is already retired but has not yet reported its end.
      if (state->holdAfterWake) {
        std::unique_lock lock(state->mutex);
        // The predicate makes a release that came before this wait count too, and ignores spurious
        // wake-ups.
        state->released.wait(lock, [&] { return state->open; });
      }
      // No answer means the session was retired, which must end as a cancellation; an empty answer
      // is still an answer and goes on to the next line.
      if (!answer) return SshSession::cancellation();
      return Failure{"answered: " + std::string(answer->view())};
    };
  }
  // Sessions are numbered in the order their lives started. An index past the end gives null,
  // which TearDown uses to end its loop.
  std::shared_ptr<SshSession> session(std::size_t i) {
    std::lock_guard lock(state_->mutex);
    return i < state_->sessions.size() ? state_->sessions[i] : nullptr;
  }
  // Call this before anything wakes a prompt, since a life reads the flag once, right after its
  // prompt returns.
  void holdAfterWake() { state_->holdAfterWake = true; }
  // The gate stays open afterwards, so lives that reach it later pass straight through.
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;  // guards sessions, open
    std::condition_variable released;
    std::vector<std::shared_ptr<SshSession>> sessions;
    std::atomic<bool> holdAfterWake{false};
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SshPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin_ = makePlugin(lives_.life()); }
  // The gate opens first: a life still held there would never finish, and the waits below would
  // hang.
  void TearDown() override {
    lives_.release();
    plugin_->unload();
    // Let every session task end before the test's objects go.
    for (std::size_t i = 0; auto session = lives_.session(i); ++i) {
      // The task pointer is checked because a session may have none to wait for.
      if (auto task = session->task()) task->wait();
    }
  }
  // The sink captures the log by shared pointer, so a session that emits late still has a log to
  // write to. The first hook stays empty, and only the life is replaced.
  std::shared_ptr<SshPlugin> makePlugin(SshSession::Life life) {
    bridge::PluginContext context;
    context.emit = [log = log_](std::string_view plugin, std::string_view event, bridge::Object payload) {
      EXPECT_EQ(plugin, "Ssh");
      log->add(event, std::move(payload));
    };
    return std::make_shared<SshPlugin>(std::move(context), SshPlugin::Hooks{{}, std::move(life)});
  }
  // Asks the registry through the plugin's own lookup, with a call that carries nothing but the
  // id. Null means the id is not registered.
  std::shared_ptr<SshSession> registered(std::string_view id) {
    bridge::PluginCall call("x", parseObject(R"({"sessionId":")" + std::string(id) + R"("})"),
                            [](bridge::CallAnswer) {});
    return plugin_->lookup(call);
  }
  // Connects `id` and waits until its prompt is up.
  std::shared_ptr<SshSession> connectWaiting(std::string_view id, std::size_t index) {
    auto answer = invoke(*plugin_, "connect", R"({"sessionId":")" + std::string(id) + R"("})");
    EXPECT_TRUE(answer->first().resolved);
    // Prompts are counted over all ids, so `index` must be the number of sessions connected so far
    // in the test: the first connect passes 0 and waits for one prompt, the second passes 1 and
    // waits for two. The life records its session before it prompts, so session(index) is there
    // once the event is.
    EXPECT_TRUE(log_->waitFor("needPassphrase", index + 1));
    return lives_.session(index);
  }

  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  ScriptedLives lives_;
  std::shared_ptr<SshPlugin> plugin_;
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
  // Compared as a whole vector, so a method added, dropped or moved fails here and the expected
  // list has to change with it.
  EXPECT_EQ(names, expected);
}

TEST_F(SshPluginTest, ConnectWithoutIdUsesAFreshUuid) {
  auto answer = invoke(*plugin_, "connect", R"({"host":"example"})");
  ASSERT_TRUE(answer->first().resolved);
  const std::string id = text(answer->first().data, "sessionId");
  // The shape of a version 4 UUID in upper case: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  ASSERT_TRUE(log_->waitFor("status", 1, id));
  EXPECT_EQ(bridge::json::serialize(log_->of("status", id).front()),
            R"({"sessionId":")" + id + R"(","state":"connecting","code":"connecting"})");
  EXPECT_TRUE(registered(id));

  // An empty or non-string id counts as none.
  for (const char* json : {R"({"sessionId":""})", R"({"sessionId":42})"}) {
    auto other = invoke(*plugin_, "connect", json);
    EXPECT_NE(text(other->first().data, "sessionId"), id) << json;
    // 36 characters are the 32 hex digits and 4 hyphens of a UUID. The comparison above also shows
    // that a new id is made for each connect.
    EXPECT_EQ(text(other->first().data, "sessionId").size(), 36u) << json;
  }
}

TEST_F(SshPluginTest, BadJumpRejectsAndRegistersNothing) {
  auto answer = invoke(*plugin_, "connect", R"({"sessionId":"A","jump":"bastion"})");
  ASSERT_EQ(answer->count(), 1u);
  EXPECT_FALSE(answer->first().resolved);
  EXPECT_EQ(answer->first().message, "Ungültige Jump-Host-Angaben.");
  EXPECT_FALSE(registered("A"));
  // The absence of an event cannot be waited for, so this gives a wrongly started session a moment
  // to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log_->events().empty());
}

// A second connect with an id in use takes over its entry and retires the session that held it.
TEST_F(SshPluginTest, ReplacementSilencesTheOldSession) {
  auto old = connectWaiting("A", 0);
  auto fresh = connectWaiting("A", 1);
  ASSERT_TRUE(old && fresh);
  old->task()->wait();  // its prompt was answered with none, its end phase ran
  EXPECT_TRUE(old->closedByUser());
  EXPECT_EQ(registered("A"), fresh);  // the old session's removeSession left the new entry alone
  // Only the new session's events after the replacement: no final status of the old one.
  auto statuses = log_->of("status", "A");
  // The two are one "connecting" from each session. Since the old task has already ended, a final
  // status of its own would be in the log by now.
  ASSERT_EQ(statuses.size(), 2u);
  for (const auto& status : statuses) EXPECT_EQ(text(status, "state"), "connecting");
}

// The replaced session ends late, after the newer one has been disconnected and left the
// registry: its final status must still not reach the page.
TEST_F(SshPluginTest, ReplacedSessionStaysSilentAfterTheNewerOneIsGone) {
  // Both lives will stop at the gate after waking, so the old session cannot report its end until
  // the newer one has left the registry too.
  lives_.holdAfterWake();
  auto old = connectWaiting("A", 0);
  auto fresh = connectWaiting("A", 1);
  ASSERT_TRUE(old && fresh);
  // The id now belongs to the newer session, so this disconnect reaches that one; the old one was
  // already woken by the replacement.
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  EXPECT_FALSE(registered("A"));
  lives_.release();
  old->task()->wait();
  fresh->task()->wait();
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 3u);  // both starts, and the newer session's end only
  EXPECT_EQ(text(statuses.back(), "code"), "disconnected-by-user");
}

// Disconnect takes the id out of the registry at once, yet the page still gets the final status,
// because no newer session has claimed the id.
TEST_F(SshPluginTest, DisconnectEndsTheSessionAndStillReportsIt) {
  auto session = connectWaiting("A", 0);
  auto answer = invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  ASSERT_TRUE(answer->first().resolved);
  EXPECT_TRUE(answer->first().data.empty());
  EXPECT_FALSE(registered("A"));
  ASSERT_TRUE(log_->waitFor("status", 2, "A"));
  EXPECT_EQ(bridge::json::serialize(log_->of("status", "A").back()),
            R"({"sessionId":"A","state":"disconnected","code":"disconnected-by-user"})");
  session->task()->wait();
  // Checked again after the task has ended, so a second final status from the end phase would be
  // caught: one "connecting" and one "disconnected" remain.
  EXPECT_EQ(log_->of("status", "A").size(), 2u);
}

// The code is "cancelled" here, where a disconnect in the same state gives "disconnected-by-user".
TEST_F(SshPluginTest, CancelConnectReportsCancelledOnce) {
  auto session = connectWaiting("A", 0);
  invoke(*plugin_, "cancelConnect", R"({"sessionId":"A"})");
  invoke(*plugin_, "cancelConnect", R"({"sessionId":"A"})");  // nothing left to cancel
  session->task()->wait();
  auto statuses = log_->of("status", "A");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(text(statuses.back(), "code"), "cancelled");
  // Cancelling wakes the prompt that is already up and must not lead to another one.
  EXPECT_EQ(log_->of("needPassphrase").size(), 1u);
}

TEST_F(SshPluginTest, DisconnectOfUnknownIdSendsNothing) {
  for (const char* method : {"disconnect", "cancelConnect"}) {
    auto answer = invoke(*plugin_, method, R"({"sessionId":"nobody"})");
    EXPECT_TRUE(answer->first().resolved) << method;
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log_->events().empty());
}

// Unlike a plain disconnect, the id is taken again before the old session gets to its end, so its
// final status would look to the page like the end of the new session.
TEST_F(SshPluginTest, DisconnectThenConnectDropsTheOldFinalStatus) {
  lives_.holdAfterWake();
  auto old = connectWaiting("A", 0);
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  auto fresh = connectWaiting("A", 1);  // registered before the old one reports its end
  lives_.release();
  old->task()->wait();
  auto statuses = log_->of("status", "A");
  // One "connecting" from each session and nothing else; the new one is still waiting in its
  // prompt.
  ASSERT_EQ(statuses.size(), 2u);
  for (const auto& status : statuses) EXPECT_EQ(text(status, "code"), "connecting");
  EXPECT_EQ(registered("A"), fresh);
}

TEST_F(SshPluginTest, AnswerPassphraseReachesThePrompt) {
  auto session = connectWaiting("A", 0);
  invoke(*plugin_, "answerPassphrase", R"({"sessionId":"A","passphrase":"hunter2"})");
  session->task()->wait();
  auto last = log_->of("status", "A").back();
  EXPECT_EQ(text(last, "message"), "answered: hunter2");
  EXPECT_FALSE(registered("A"));  // the end phase unregistered it

  // A missing passphrase is the empty answer.
  auto second = connectWaiting("B", 1);
  // The number 7 is not text and counts as an empty passphrase. The session therefore ends with
  // "answered: " and not as cancelled, which is how no answer at all would end.
  invoke(*plugin_, "answerPassphrase", R"({"sessionId":"B","passphrase":7})");
  second->task()->wait();
  EXPECT_EQ(text(log_->of("status", "B").back(), "message"), "answered: ");
}

// A resize that is not usable still resolves but changes nothing, and neither side is applied
// alone: valid rows with bad cols leave both at 80 by 24. The row with id B shows that another id
// does not touch this session.
TEST_F(SshPluginTest, ResizeNeedsTwoPositiveIntegers) {
  auto session = connectWaiting("A", 0);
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
  // A number with no fractional part counts as an integer even when written as 100.0, while 100.5
  // above was ignored.
  invoke(*plugin_, "resize", R"({"sessionId":"A","cols":100.0,"rows":40})");
  EXPECT_EQ(session->cols(), 100);
  EXPECT_EQ(session->rows(), 40);
  // A size too large for int is held at its maximum instead of wrapping; this one is 2^53 + 1.
  invoke(*plugin_, "resize", R"({"sessionId":"A","cols":9007199254740993,"rows":40})");
  EXPECT_EQ(session->cols(), std::numeric_limits<int>::max());
}

TEST_F(SshPluginTest, WriteFeedsARunningShellInOrder) {
  // The queue belongs to the test as well as to the life, so what the writes put in can be read
  // back after the session ends.
  auto queue = std::make_shared<InputQueue>();
  plugin_ = makePlugin([queue](SshSession& session) -> std::optional<Failure> {
    session.beginShell(queue);
    // Sent after beginShell, so the test's wait for the second status, after "connecting", proves
    // that writes now have a queue to go to.
    session.emit("status", bridge::Object{{"sessionId", session.id()}, {"state", "ready"}});
    while (!queue->finished()) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  });
  invoke(*plugin_, "write", R"({"sessionId":"A","data":"early"})");  // no session yet
  invoke(*plugin_, "connect", R"({"sessionId":"A"})");
  ASSERT_TRUE(log_->waitFor("status", 2, "A"));
  for (const char* data : {"a", "b\u00e9", ""}) {
    bridge::Object options{{"sessionId", "A"}, {"data", data}};
    EXPECT_TRUE(invoke(*plugin_, "write", options)->first().resolved);
  }
  invoke(*plugin_, "write", R"({"sessionId":"A","data":["not text"]})");  // default "": an empty write
  invoke(*plugin_, "disconnect", R"({"sessionId":"A"})");
  std::vector<Op> ops;
  while (auto op = queue->next()) ops.push_back(*op);
  // The write before the connect is missing because it had no session and was dropped, not kept
  // for later. Empty writes are queued like others: one comes from the empty text, one from the
  // array that is not text.
  const std::vector<Op> expected{DataOp{"a"}, DataOp{"b\u00e9"}, DataOp{""}, DataOp{""}};
  EXPECT_EQ(ops, expected);
  // The third status follows "connecting" and "ready".
  ASSERT_TRUE(log_->waitFor("status", 3, "A"));
  EXPECT_EQ(text(log_->of("status", "A").back(), "code"), "disconnected-by-user");
}

// A probe with an id checks that session alone, and one without an id checks all. A session whose
// client is dead ends with "connection-closed", and a live one is left as it is.
TEST_F(SshPluginTest, ProbeChecksOneOrAllReadySessions) {
  struct Fixture {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeClient>> clients;
  };
  auto fixture = std::make_shared<Fixture>();
  plugin_ = makePlugin([fixture](SshSession& session) -> std::optional<Failure> {
    auto client = std::make_shared<FakeClient>();
    auto queue = std::make_shared<InputQueue>();
    session.addClient(client);
    session.beginShell(queue);
    {
      // Stored only after beginShell, so a client the test finds in the map belongs to a session
      // whose shell has begun. The lock is needed because three session tasks write to this map
      // while the test reads it.
      std::lock_guard lock(fixture->mutex);
      fixture->clients[session.id()] = client;
    }
    while (!queue->finished()) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  });
  for (const char* id : {"A", "B", "C"}) invoke(*plugin_, "connect", bridge::Object{{"sessionId", id}});
  // Polls about once a millisecond for up to 2000 rounds and then returns null, which the
  // assertion below turns into a failure instead of a hang.
  const auto client = [&](const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(fixture->mutex);
        if (fixture->clients.count(id) != 0) return fixture->clients[id];
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::shared_ptr<FakeClient>();
  };
  auto a = client("A"), b = client("B"), c = client("C");
  ASSERT_TRUE(a && b && c);
  // Both die before any probe, so the first probe, for A, can show that B stays untouched although
  // it is just as dead.
  a->connected = false;
  b->connected = false;

  invoke(*plugin_, "probe", R"({"sessionId":"A"})");
  ASSERT_TRUE(log_->waitFor("status", 2, "A"));
  EXPECT_EQ(text(log_->of("status", "A").back(), "code"), "connection-closed");
  EXPECT_EQ(b->closes.load(), 0);

  invoke(*plugin_, "probe", R"({})");
  ASSERT_TRUE(log_->waitFor("status", 2, "B"));
  EXPECT_EQ(text(log_->of("status", "B").back(), "message"), "Verbindung verloren (connection lost)");
  EXPECT_EQ(c->closes.load(), 0);  // alive: left alone
  EXPECT_TRUE(invoke(*plugin_, "probe", R"({"sessionId":"nobody"})")->first().resolved);
}

TEST_F(SshPluginTest, UnbuiltMethodsSayNotAvailable) {
  for (const char* method : {"sftpList", "exec", "sftpCancel", "sftpUpload"}) {
    auto answer = invoke(*plugin_, method, R"({"sessionId":"A"})");
    ASSERT_EQ(answer->count(), 1u) << method;
    EXPECT_FALSE(answer->first().resolved) << method;
    // Matched as a part of the message, so the words around it are free to differ.
    EXPECT_NE(answer->first().message.find("not available"), std::string::npos) << method;
  }
  // This method resolves even without a session id, so the page needs no error handling for a late
  // or stray answer.
  EXPECT_TRUE(invoke(*plugin_, "answerKeyboardInteractive", R"({"x":1})")->first().resolved);
}

TEST_F(SshPluginTest, LookupOrRejectNamesTheMissingSession) {
  auto answer = std::make_shared<Answer>();
  auto call = std::make_shared<bridge::PluginCall>("sftpList", parseObject(R"({"sessionId":"zz"})"),
                                                   [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
  // With no such session it returns null and has already rejected the call, so a caller that gets
  // null must not answer again.
  EXPECT_FALSE(plugin_->lookupOrReject(call));
  EXPECT_EQ(answer->first().message, "Sitzung nicht gefunden.");
}

// The body's outcome decides the answer: a returned error or a thrown exception rejects the call
// with its text, while a body that succeeds has to resolve the call itself.
TEST(SshPluginRunAsync, AnswersFromTheTask) {
  struct Case {
    const char* name;
    std::function<platform::Result<void>(bridge::Call)> body;
    bool resolved;
    const char* message;
  };
  const Case cases[] = {
      {"resolves itself",
       [](bridge::Call call) -> platform::Result<void> {
         call->resolve(bridge::Object{{"ok", true}});
         return {};
       },
       true, ""},
      {"error value", [](bridge::Call) -> platform::Result<void> { return platform::Error{"Sitzung getrennt."}; },
       false, "Sitzung getrennt."},
      {"failure text", [](bridge::Call) -> platform::Result<void> { return Failure{"Datei fehlt."}.toError(); }, false,
       "Datei fehlt."},
      {"exception", [](bridge::Call) -> platform::Result<void> { throw std::runtime_error("kaputt"); }, false,
       "kaputt"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<Answer>();
    auto call = std::make_shared<bridge::PluginCall>("m", bridge::Object{},
                                                     [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
    auto callerThread = std::this_thread::get_id();
    SshPlugin::runAsync(call, [call, body = c.body, callerThread] {
      // The body must not run on the thread that made the call, or slow work would block the
      // caller.
      EXPECT_NE(std::this_thread::get_id(), callerThread);
      return body(call);
    });
    // Drops the test's own reference before waiting, so the call has to be kept alive by the task
    // until it is answered.
    call.reset();
    ASSERT_TRUE(answer->wait()) << c.name;
    EXPECT_EQ(answer->first().resolved, c.resolved) << c.name;
    EXPECT_EQ(answer->first().message, c.message) << c.name;
    // The first row checks that success after the body's own resolve adds no second answer.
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
  // One MiB of text, 1 << 20 bytes, for the huge case.
  values.emplace_back(std::string(1 << 20, 'x'));
  // The length is given because the text starts with a zero byte: without it the string would end
  // there and be empty. The 9 bytes include an escape sequence and line breaks.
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
        // When another key is under test, a usable id goes along, so that the bad value and not a
        // missing id is what the method has to deal with.
        if (std::string_view(key) != "sessionId") options["sessionId"] = "fuzz";
        auto answer = invoke(*plugin_, method.name, std::move(options));
        // Some methods may answer from a task, hence the wait. With the 20 methods of the table,
        // 12 keys and 9 values this line is reached 2160 times.
        ASSERT_TRUE(answer->wait()) << method.name << " " << key;
        ++calls;
        // A connect that started a session: answer its prompt so it ends.
        if (method.name == "connect" && answer->first().resolved) {
          // The id comes from the answer and not from the options, because connect makes up a new
          // one when the given id is empty or not text.
          invoke(*plugin_, "cancelConnect", bridge::Object{{"sessionId", answer->first().data.at("sessionId")}});
        }
      }
    }
  }
  // Guards against a method table that is empty, with which the loops would pass without checking
  // anything.
  EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace velnor::plugins
