#include "plugins/ssh/ssh_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/ssh/error.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;

// A sink without a plugin: every event is current.
class RecordingSink final : public SshEventSink {
 public:
  void emitIfCurrent(const SshSession& /*session*/, std::string_view name, bridge::Object payload) override {
    log.add(name, std::move(payload));
  }
  void emitAlways(std::string_view name, bridge::Object payload) override { log.add(name, std::move(payload)); }
  void removeSession(const std::string& id, const SshSession& /*session*/) override {
    {
      std::lock_guard lock(mutex);
      removed.push_back(id);
    }
    ended.notify();
  }
  // The process's set, which the test environment joins at the end.
  platform::TaskSet& tasks() override { return platform::TaskSet::process(); }
  // Waits until `count` sessions ran their end phase to its last step.
  bool waitForRemoved(std::size_t count) {
    return ended.waitUntil([&] {
      std::lock_guard lock(mutex);
      return removed.size() >= count;
    });
  }
  Signal ended;
  EventLog log;
  std::mutex mutex;  // guards removed
  std::vector<std::string> removed;
};

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { knownHostsFile(); }
  void TearDown() override {
    // A test that failed half-way leaves sessions running: end them so the joins return.
    for (auto& session : started_) {
      session->setClosedByUser();
      session->wake();
    }
    for (auto& thread : threads_) thread.join();
  }
  std::shared_ptr<SshSession> make(std::string_view json) {
    auto session = SshSession::create("S1", sink_, parseObject(json), connector_);
    EXPECT_TRUE(session.ok());
    return std::move(*session);
  }
  // Runs the session's life on a thread of its own (joined at the end of the test).
  std::shared_ptr<SshSession> start(std::string_view json) {
    auto session = make(json);
    runInThread(session);
    return session;
  }
  void runInThread(const std::shared_ptr<SshSession>& session) {
    started_.push_back(session);
    threads_.emplace_back([session] { session->run(); });
  }
  // Runs a whole life to its end on this thread.
  std::shared_ptr<SshSession> runToEnd(std::string_view json) {
    auto session = make(json);
    session->run();
    return session;
  }
  // Waits for the final status (the `statuses`-th) and the rest of the end phase.
  bool waitForEnd(std::size_t statuses) { return sink_->log.waitFor("status", statuses) && sink_->waitForRemoved(1); }
  std::string finalStatus() const {
    auto statuses = sink_->log.of("status");
    return statuses.empty() ? "" : bridge::json::serialize(statuses.back());
  }
  void reset() {
    sink_ = std::make_shared<RecordingSink>();
    connector_ = std::make_shared<FakeConnector>();
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::vector<std::shared_ptr<SshSession>> started_;
  std::vector<std::thread> threads_;
};

std::string statusText(std::string_view state, std::string_view code) {
  return R"({"sessionId":"S1","state":")" + std::string(state) + R"(","code":")" + std::string(code) + R"("})";
}

TEST_F(SshSessionTest, StartingStatusTellsReconnects) {
  struct Case {
    const char* options;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"host":"t"})", R"({"sessionId":"S1","state":"connecting","code":"connecting"})"},
      {R"({"host":"t","attempt":0.9})", R"({"sessionId":"S1","state":"connecting","code":"connecting"})"},
      {R"({"host":"t","attempt":2})", R"({"sessionId":"S1","state":"connecting","code":"reconnecting","attempt":2})"},
  };
  for (const auto& c : cases) {
    reset();
    connector_->set("t", {.error = platform::Error{"Connection refused"}});
    runToEnd(c.options);
    auto statuses = sink_->log.of("status");
    ASSERT_EQ(statuses.size(), 2u) << c.options;
    EXPECT_EQ(bridge::json::serialize(statuses.front()), c.expected) << c.options;
    EXPECT_EQ(sink_->removed, std::vector<std::string>{"S1"});
  }
}

// Each endpoint in order, each later one through the client of the one before, with its own
// known-hosts name, login and the session's time-out; secrets gone once connected.
TEST_F(SshSessionTest, ConnectsTheChainInOrderThroughThePreviousClient) {
  auto session = start(
      R"({"host":"t","port":2222,"username":"u","password":"pw","readyTimeoutMs":4000,)"
      R"("jump":[{"host":"j1","username":"a","password":"p1"},{"host":"j2","port":22,"username":"b","password":"p2"}]})");
  auto target = connector_->client("t");
  ASSERT_TRUE(target && target->waitForShell());
  ASSERT_TRUE(sink_->log.waitFor("status", 2));
  EXPECT_EQ(finalStatus(), R"({"sessionId":"S1","state":"ready"})");

  const auto attempts = connector_->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  const auto j1 = connector_->client("j1");
  const auto j2 = connector_->client("j2");
  const struct {
    const char* host;
    int port;
    SessionClient* via;
    const char* user;
    const char* secret;
  } expected[] = {{"j1", 22, nullptr, "a", "p1"}, {"j2", 22, j1.get(), "b", "p2"}, {"t", 2222, j2.get(), "u", "pw"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].host, expected[i].host) << i;
    EXPECT_EQ(attempts[i].port, expected[i].port) << i;
    EXPECT_EQ(attempts[i].via, expected[i].via) << i;
    EXPECT_EQ(attempts[i].user, expected[i].user) << i;
    EXPECT_EQ(attempts[i].secret, expected[i].secret) << i;
    EXPECT_EQ(attempts[i].timeout, std::chrono::milliseconds(4000)) << i;
  }
  const std::string known = readFile(knownHostsFile());
  for (const char* name : {"j1 ssh-ed25519 ", "j2 ssh-ed25519 ", "[t]:2222 ssh-ed25519 "}) {
    EXPECT_NE(known.find(name), std::string::npos) << name;
  }
  for (const auto& endpoint : session->chain()) {
    EXPECT_FALSE(endpoint->password()) << endpoint->host();
  }
  EXPECT_EQ(session->clients().size(), 3u);
  ASSERT_TRUE(session->readyClient().ok());
  EXPECT_EQ(session->readyClient()->get(), target.get());

  target->endShell(std::nullopt);  // the user typed exit
  ASSERT_TRUE(waitForEnd(3));
  EXPECT_EQ(finalStatus(), statusText("disconnected", "session-ended"));
  // The end closed the target first, then the jump hosts backwards.
  EXPECT_EQ(target->closes.load(), 1);
  EXPECT_EQ(j1->closes.load(), 1);
}

// A stored key of another algorithm is offered first on the next connection.
TEST_F(SshSessionTest, StoredHostKeyAlgorithmIsPreferred) {
  { std::ofstream(knownHostsFile(), std::ios::app) << "pinned.example ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQ==\n"; }
  connector_->set("pinned.example", {.error = platform::Error{"stop here"}});
  runToEnd(R"({"host":"pinned.example"})");
  ASSERT_EQ(connector_->attempts().size(), 1u);
  EXPECT_EQ(connector_->attempts()[0].preferredHostKeyAlgorithm, "ssh-rsa");
}

// The final status of each way the connection phase can fail, with the endpoint it blames.
TEST_F(SshSessionTest, ConnectFailuresAreReportedByKind) {
  using ssh::ErrorCode;
  using ssh::makeError;
  struct Case {
    const char* name;
    const char* options;
    const char* failingHost;
    std::optional<platform::Error> error;
    std::string expected;
  };
  const char* twoHops = R"({"host":"t","jump":[{"host":"j1","name":"First"},{"host":"j2","port":2200}]})";
  const std::string agentText = "Der SSH-Agent wird auf dem iPhone nicht unterstützt.";
  const Case cases[] = {
      {"refused TCP at the first jump host names it", twoHops, "j1", platform::Error{"Connection refused"},
       R"({"sessionId":"S1","state":"error","code":"network-error","message":"Connection refused",)"
       R"("detail":"Connection refused","hop":{"name":"First","host":"j1","port":22}})"},
      {"DNS failure of a lone target has no hop", R"({"host":"t"})", "t",
       platform::Error{"Failed to resolve hostname t (Name or service not known)"},
       R"j({"sessionId":"S1","state":"error","code":"network-error","message":"Failed to resolve hostname t (Name or service not known)",)j"
       R"j("detail":"Failed to resolve hostname t (Name or service not known)"})j"},
      {"second jump host refuses to forward to the target", twoHops, "t",
       makeError(ErrorCode::channelCreationFailed, "Channel opening failure: channel 43 error (1) open failed"),
       R"({"sessionId":"S1","state":"error","code":"error","message":"Der Jump-Host erlaubt keine Weiterleitung.",)"
       R"("detail":"Der Jump-Host erlaubt keine Weiterleitung.","hop":{"name":"j2","host":"j2","port":2200}})"},
      {"first jump host refuses to forward to the second", twoHops, "j2",
       makeError(ErrorCode::channelCreationFailed, "Channel opening failure"),
       R"({"sessionId":"S1","state":"error","code":"error","message":"Der Jump-Host erlaubt keine Weiterleitung.",)"
       R"("detail":"Der Jump-Host erlaubt keine Weiterleitung.","hop":{"name":"First","host":"j1","port":22}})"},
      {"second jump host cannot reach the target", twoHops, "t",
       makeError(ErrorCode::channelOpenFailed, "Channel opening failure: channel 43 error (2) Connection refused"),
       R"({"sessionId":"S1","state":"error","code":"network-error",)"
       R"("message":"Channel opening failure: channel 43 error (2) Connection refused",)"
       R"("detail":"Channel opening failure: channel 43 error (2) Connection refused"})"},
      {"first jump host cannot reach the second", twoHops, "j2",
       makeError(ErrorCode::channelOpenFailed, "Channel opening failure: channel 43 error (2) Connection refused"),
       R"({"sessionId":"S1","state":"error","code":"network-error",)"
       R"("message":"Channel opening failure: channel 43 error (2) Connection refused",)"
       R"("detail":"Channel opening failure: channel 43 error (2) Connection refused","hop":{"name":"j2","host":"j2","port":2200}})"},
      {"the other stacks' word for a refusal", twoHops, "t", platform::Error{"error: channelSetupRejected(1)"},
       R"({"sessionId":"S1","state":"error","code":"error","message":"Der Jump-Host erlaubt keine Weiterleitung.",)"
       R"("detail":"Der Jump-Host erlaubt keine Weiterleitung.","hop":{"name":"j2","host":"j2","port":2200}})"},
      {"a lone target's refused channel is a network error", R"({"host":"t"})", "t",
       makeError(ErrorCode::channelCreationFailed, "Channel opening failure"),
       R"({"sessionId":"S1","state":"error","code":"network-error","message":"Channel opening failure","detail":"Channel opening failure"})"},
      {"wrong password", R"({"host":"t"})", "t", makeError(ErrorCode::authenticationFailed, "Access denied"),
       R"j({"sessionId":"S1","state":"error","code":"auth-failed","message":"Authentication failed (permission denied)",)j"
       R"j("detail":"Authentication failed (permission denied)"})j"},
      {"password not offered", R"({"host":"t"})", "t", makeError(ErrorCode::passwordNotOffered, "x"),
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"The server does not accept password authentication",)"
       R"("detail":"The server does not accept password authentication"})"},
      {"key not offered", R"({"host":"t"})", "t", makeError(ErrorCode::publicKeyNotOffered, "x"),
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"The server does not accept this key",)"
       R"("detail":"The server does not accept this key"})"},
      {"host-based not offered keeps its text", R"({"host":"t"})", "t", makeError(ErrorCode::hostBasedNotOffered, "hb"),
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"hb","detail":"hb"})"},
      {"a text about a passphrase", R"({"host":"t"})", "t", platform::Error{"could not DECRYPT the thing"},
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"could not DECRYPT the thing","detail":"could not DECRYPT the thing"})"},
      {"time-out", R"({"host":"t"})", "t", makeError(ErrorCode::timedOut, "Timeout connecting to t"),
       R"({"sessionId":"S1","state":"error","code":"network-error","message":"Timeout connecting to t","detail":"Timeout connecting to t"})"},
      {"agent on the first jump host", R"({"host":"t","jump":[{"host":"j1","authType":"agent"}]})", nullptr,
       std::nullopt,
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":")" + agentText + R"(","detail":")" +
           agentText + R"(","hop":{"name":"j1","host":"j1","port":22}})"},
      {"password spelled with a capital P", R"({"host":"t","authType":"Password"})", nullptr, std::nullopt,
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"Tastatur-interaktive Anmeldung (z. B. 2FA) wird auf dem iPhone noch nicht unterstützt. Bitte Passwort oder Schlüssel verwenden.",)"
       R"("detail":"Tastatur-interaktive Anmeldung (z. B. 2FA) wird auf dem iPhone noch nicht unterstützt. Bitte Passwort oder Schlüssel verwenden."})"},
      {"blank key text", R"({"host":"t","authType":"key","privateKey":" \n\r\t "})", nullptr, std::nullopt,
       R"({"sessionId":"S1","state":"error","code":"key-file-missing","message":"SSH-Schlüssel ist leer oder konnte nicht gelesen werden. Bitte die Schlüsseldatei in der Verbindung neu auswählen.",)"
       R"("detail":"SSH-Schlüssel ist leer oder konnte nicht gelesen werden. Bitte die Schlüsseldatei in der Verbindung neu auswählen."})"},
      {"key in an unsupported format",
       R"({"host":"t","authType":"key","privateKey":"-----BEGIN RSA PRIVATE KEY-----\nx\n"})", nullptr, std::nullopt,
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"Dieses Schlüsselformat wird auf dem iPhone noch nicht unterstützt. Bitte einen Ed25519-Schlüssel im OpenSSH-Format verwenden.",)"
       R"("detail":"Dieses Schlüsselformat wird auf dem iPhone noch nicht unterstützt. Bitte einen Ed25519-Schlüssel im OpenSSH-Format verwenden."})"},
  };
  for (const auto& c : cases) {
    reset();
    if (c.failingHost != nullptr) connector_->set(c.failingHost, {.error = c.error});
    auto session = runToEnd(c.options);
    EXPECT_EQ(finalStatus(), c.expected) << c.name;
    EXPECT_EQ(sink_->log.of("status").size(), 2u) << c.name;
    for (const auto& endpoint : session->chain()) EXPECT_FALSE(endpoint->password()) << c.name;
    EXPECT_EQ(sink_->removed.size(), 1u) << c.name;
  }
  // The two refusals happen before any network traffic to that endpoint.
  reset();
  runToEnd(R"({"host":"t","jump":[{"host":"j1","authType":"agent"}]})");
  EXPECT_TRUE(connector_->attempts().empty());
}

TEST_F(SshSessionTest, ChangedHostKeyFailsAndLeavesTheFileAlone) {
  connector_->setHostKey("moved.example", kOtherHostKeyBase64);
  { std::ofstream(knownHostsFile(), std::ios::app) << "moved.example ssh-ed25519 " << kFakeHostKeyBase64 << "\n"; }
  const std::string before = readFile(knownHostsFile());
  runToEnd(R"({"host":"moved.example"})");
  EXPECT_EQ(
      finalStatus(),
      R"j({"sessionId":"S1","state":"error","code":"hostkey-changed","message":"Host key changed (possible man-in-the-middle)",)j"
      R"j("detail":"Host key changed (possible man-in-the-middle)"})j");
  EXPECT_EQ(readFile(knownHostsFile()), before);
}

// The user's flags win over whatever error the interrupted step raised.
TEST_F(SshSessionTest, RetirementWinsOverTheError) {
  struct Case {
    const char* name;
    bool cancel;
    const char* expected;
  };
  for (const Case& c : {Case{"cancel", true, "cancelled"}, Case{"disconnect", false, "disconnected-by-user"}}) {
    reset();
    connector_->set("t", {.stallUntilInterrupted = true});
    auto session = start(R"({"host":"t"})");
    ASSERT_TRUE(connector_->signal.waitUntil([&] { return connector_->attempts().size() == 1; })) << c.name;
    c.cancel ? session->setCancelled() : session->setClosedByUser();
    session->wake();  // stops the stalled connect at once
    ASSERT_TRUE(waitForEnd(2)) << c.name;
    EXPECT_EQ(finalStatus(), statusText("disconnected", c.expected)) << c.name;
  }
}

// A client that comes up while the user disconnects is appended, closed at once, and the
// session ends as disconnected.
TEST_F(SshSessionTest, ClientConnectedDuringDisconnectIsClosed) {
  std::shared_ptr<SshSession> session;
  connector_->set("t", {.beforeReturn = [&] {
                    session->setClosedByUser();
                    session->wake();
                  }});
  session = make(R"({"host":"t"})");
  session->run();
  EXPECT_EQ(finalStatus(), statusText("disconnected", "disconnected-by-user"));
  auto client = connector_->client("t");
  ASSERT_EQ(session->clients().size(), 1u);
  EXPECT_GE(client->closes.load(), 1);
  EXPECT_FALSE(client->shell());
}

TEST_F(SshSessionTest, EncryptedKeysPromptPerEndpointInChainOrder) {
  bridge::Object options{{"host", "t"}, {"authType", "key"}, {"privateKey", keyText("rsa-enc")}, {"passphrase", ""}};
  options["jump"] = bridge::json::array{
      bridge::Object{{"host", "j1"}, {"name", "Bastion"}, {"authType", "key"}, {"privateKey", keyText("ed25519-enc")}},
      bridge::Object{{"host", "j2"}, {"authType", "key"}, {"privateKey", keyText("ed25519")}},
  };
  auto session = *SshSession::create("S1", sink_, options, connector_);
  runInThread(session);

  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 1));
  EXPECT_EQ(bridge::json::serialize(sink_->log.of("needPassphrase").back()),
            R"({"sessionId":"S1","keyPath":"","hop":"Bastion"})");
  EXPECT_TRUE(connector_->attempts().empty());  // the login waits for the answer
  session->providePassphrase("secret");
  // j2's key is not encrypted: no prompt; the target's asks again, without a hop.
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 2));
  EXPECT_EQ(bridge::json::serialize(sink_->log.of("needPassphrase").back()), R"({"sessionId":"S1","keyPath":""})");
  EXPECT_EQ(connector_->attempts().size(), 2u);
  session->providePassphrase("secret");
  ASSERT_TRUE(connector_->client("t")->waitForShell());
  const auto attempts = connector_->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].secret, "key:ssh-ed25519");
  EXPECT_EQ(attempts[2].secret, "key:ssh-rsa");
  session->providePassphrase("nobody waits");  // no waiter: nothing happens
  session->setClosedByUser();
  session->wake();
  ASSERT_TRUE(waitForEnd(3));
  EXPECT_EQ(sink_->log.of("needPassphrase").size(), 2u);
}

TEST_F(SshSessionTest, WrongOrEmptyPassphraseIsAnAuthFailure) {
  for (const char* answer : {"wrong", ""}) {
    reset();
    bridge::Object options{{"host", "t"}, {"authType", "key"}, {"privateKey", keyText("ed25519-enc")}};
    auto session = *SshSession::create("S1", sink_, options, connector_);
    runInThread(session);
    ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 1)) << answer;
    session->providePassphrase(answer);
    ASSERT_TRUE(waitForEnd(2)) << answer;
    EXPECT_EQ(
        finalStatus(),
        R"j({"sessionId":"S1","state":"error","code":"auth-failed","message":"Ungültiger Schlüssel oder falsche Passphrase (invalid private key or passphrase)",)j"
        R"j("detail":"Ungültiger Schlüssel oder falsche Passphrase (invalid private key or passphrase)"})j")
        << answer;
    EXPECT_TRUE(connector_->attempts().empty()) << answer;
  }
}

TEST_F(SshSessionTest, CancelWhileThePromptWaits) {
  bridge::Object options{{"host", "t"}, {"authType", "key"}, {"privateKey", keyText("ed25519-enc")}};
  auto session = *SshSession::create("S1", sink_, options, connector_);
  runInThread(session);
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 1));
  session->setCancelled();
  session->wake();
  ASSERT_TRUE(waitForEnd(2));
  EXPECT_EQ(finalStatus(), statusText("disconnected", "cancelled"));
  EXPECT_EQ(sink_->log.of("needPassphrase").size(), 1u);
  EXPECT_FALSE(session->target().privateKey());
}

// A retirement before the prompt is stored is seen at the store: no event, no wait.
TEST_F(SshSessionTest, RetiredSessionsNeverPrompt) {
  bridge::Object options{{"host", "t"}, {"authType", "key"}, {"privateKey", keyText("ed25519-enc")}};
  auto session = *SshSession::create("S1", sink_, options, connector_);
  session->setCancelled();
  session->run();
  EXPECT_EQ(finalStatus(), statusText("disconnected", "cancelled"));
  EXPECT_TRUE(sink_->log.of("needPassphrase").empty());
}

TEST_F(SshSessionTest, ShellGetsTheSizeAtItsStartAndInputInOrder) {
  auto session = make(R"({"host":"t","cols":80,"rows":24})");
  session->write("dropped before the shell");
  session->resize(100, 40);  // before the shell: only the fields change, used by the pty request
  runInThread(session);
  auto client = connector_->client("t");
  ASSERT_TRUE(client->waitForShell());
  ASSERT_TRUE(sink_->log.waitFor("status", 2));
  {
    // The request the layer got: the term type and the size at that moment.
    EXPECT_EQ(client->pty.term, "xterm-256color");
    EXPECT_EQ(client->pty.cols, 100);
    EXPECT_EQ(client->pty.rows, 40);
    EXPECT_EQ(client->pty.pixelWidth, 0);
  }
  session->write("ls\n");
  session->write("");
  session->resize(0, 10);  // refused: nothing queued, size kept
  session->resize(132, 50);
  session->write("pwd\n");
  std::vector<ssh::Channel::Input> input;
  ASSERT_TRUE(client->signal.waitUntil([&] {
    for (auto& item : client->takeInput()) input.push_back(std::move(item));
    return input.size() == 4;
  }));
  ASSERT_EQ(std::get<std::string>(input[0]), "ls\n");
  ASSERT_EQ(std::get<std::string>(input[1]), "");
  const auto& size = std::get<ssh::Channel::Resize>(input[2]);
  EXPECT_EQ(size.cols, 132);
  EXPECT_EQ(size.rows, 50);
  ASSERT_EQ(std::get<std::string>(input[3]), "pwd\n");
  EXPECT_EQ(session->cols(), 132);

  // Output: one termData per chunk, standard error like standard output, exact bytes.
  auto shell = client->shell();
  shell->pushOutput(ssh::Chunk{ssh::StreamTag::standardOutput, "abc"});
  shell->pushOutput(ssh::Chunk{ssh::StreamTag::standardError, std::string("\xff\x00\xe2\x82", 4)});
  shell->pushOutput(ssh::Chunk{ssh::StreamTag::standardOutput, "x"});
  ASSERT_TRUE(sink_->log.waitFor("termData", 3));
  const auto data = sink_->log.of("termData");
  EXPECT_EQ(text(data[0], "data"), "YWJj");
  EXPECT_EQ(text(data[1], "data"), "/wDigg==");
  EXPECT_EQ(text(data[2], "data"), "eA==");
  EXPECT_EQ(text(data[0], "sessionId"), "S1");

  client->endShell(std::nullopt);
  ASSERT_TRUE(waitForEnd(3));
  session->write("after the end");  // discarded without error
  EXPECT_EQ(finalStatus(), statusText("disconnected", "session-ended"));
  EXPECT_EQ(sink_->log.of("status", "S1")[1].at("state"), "ready");
}

// The final status of each way the shell can end.
TEST_F(SshSessionTest, ShellEndsAreReportedByKind) {
  struct Case {
    const char* name;
    std::function<void(FakeConnector&)> end;
    const char* expected;
  };
  const char* options = R"({"host":"t","jump":[{"host":"j1"}]})";
  const Case cases[] = {
      {"exit while the connection is alive", [](FakeConnector& c) { c.client("t")->endShell(std::nullopt); },
       R"({"sessionId":"S1","state":"disconnected","code":"session-ended"})"},
      {"output ended and the connection is gone",
       [](FakeConnector& c) {
         c.client("t")->connected = false;
         c.client("j1")->connected = false;
         c.client("t")->endShell(std::nullopt);
       },
       R"j({"sessionId":"S1","state":"error","code":"connection-closed","message":"Verbindung verloren (connection lost)",)j"
       R"j("detail":"Verbindung verloren (connection lost)","hop":{"name":"j1","host":"j1","port":22}})j"},
      {"the jump host died under the shell",
       [](FakeConnector& c) {
         c.client("j1")->connected = false;
         c.client("t")->endShell(platform::Error{"Socket error: disconnected"});
       },
       R"({"sessionId":"S1","state":"error","code":"connection-closed","message":"Socket error: disconnected",)"
       R"("detail":"Socket error: disconnected","hop":{"name":"j1","host":"j1","port":22}})"},
      {"the target died under the shell",
       [](FakeConnector& c) { c.client("t")->endShell(platform::Error{"Socket error: disconnected"}); },
       R"({"sessionId":"S1","state":"error","code":"connection-closed","message":"Socket error: disconnected",)"
       R"("detail":"Socket error: disconnected"})"},
  };
  for (const auto& c : cases) {
    reset();
    auto session = start(options);
    ASSERT_TRUE(connector_->client("t")->waitForShell()) << c.name;
    ASSERT_TRUE(sink_->log.waitFor("status", 2)) << c.name;
    c.end(*connector_);
    ASSERT_TRUE(waitForEnd(3)) << c.name;
    EXPECT_EQ(finalStatus(), c.expected) << c.name;
    EXPECT_FALSE(session->readyClient().ok()) << c.name;
  }
}

TEST_F(SshSessionTest, RefusedShellIsAFailureBeforeReady) {
  connector_->set("t",
                  {.shellError = ssh::makeError(ssh::ErrorCode::requestRefused, "Channel request pty-req failed")});
  auto session = runToEnd(R"({"host":"t"})");
  EXPECT_EQ(finalStatus(),
            R"({"sessionId":"S1","state":"error","code":"network-error","message":"Channel request pty-req failed",)"
            R"("detail":"Channel request pty-req failed"})");
  EXPECT_FALSE(session->everReady());
  ASSERT_FALSE(session->readyClient().ok());
  EXPECT_EQ(session->readyClient().error().message, "Sitzung getrennt.");
}

TEST_F(SshSessionTest, CloseAllClosesTargetFirstAndMayRunTwice) {
  auto session = start(R"({"host":"t","jump":[{"host":"a"},{"host":"b"}]})");
  auto target = connector_->client("t");
  ASSERT_TRUE(target->waitForShell());
  target->endShell(std::nullopt);
  ASSERT_TRUE(waitForEnd(3));  // the end phase closed everything once
  session->closeAll();         // and again: closing closed clients is harmless
  EXPECT_EQ(connector_->closeOrder(), (std::vector<std::string>{"t", "b", "a", "t", "b", "a"}));
  EXPECT_EQ(session->firstDeadHop().get(), session->hops()[0].get());
  EXPECT_EQ(session->clients().size(), 3u);  // the list is never emptied
}

TEST_F(SshSessionTest, ProbeEndsOnlyReadySessionsWhosePathDied) {
  // Still connecting: never probed.
  connector_->set("slow", {.stallUntilInterrupted = true});
  auto connecting = start(R"({"host":"slow"})");
  ASSERT_TRUE(connector_->signal.waitUntil([&] { return connector_->attempts().size() == 1; }));
  connecting->probe();

  auto ready = start(R"({"host":"t","jump":[{"host":"a"}]})");
  auto target = connector_->client("t");
  ASSERT_TRUE(sink_->log.waitFor("status", 3));  // connecting twice, ready once
  auto hop = connector_->client("a");
  ready->probe();  // all answer: nothing
  ASSERT_TRUE(target->signal.waitUntil([&] { return target->checks.load() >= 1; }));
  EXPECT_EQ(hop->closes.load(), 0);

  hop->answers = false;  // the path died; the layer has not noticed yet
  ready->probe();
  ASSERT_TRUE(sink_->log.waitFor("status", 4));
  const auto last = sink_->log.of("status").back();
  EXPECT_EQ(text(last, "code"), "connection-closed");
  EXPECT_EQ(bridge::json::serialize(last.at("hop")), R"({"name":"a","host":"a","port":22})");
  EXPECT_GE(target->closes.load(), 1);

  connecting->setClosedByUser();
  connecting->wake();
  ASSERT_TRUE(sink_->log.waitFor("status", 5));
  ASSERT_TRUE(sink_->waitForRemoved(2));
}

TEST_F(SshSessionTest, SessionWithoutPluginStillEndsAndCloses) {
  auto created = SshSession::create("S9", {}, parseObject(R"({"host":"t","password":"pw"})"), connector_);
  ASSERT_TRUE(created.ok());
  auto session = std::move(*created);
  runInThread(session);
  auto client = connector_->client("t");
  ASSERT_TRUE(client->waitForShell());
  client->endShell(std::nullopt);
  ASSERT_TRUE(client->signal.waitUntil([&] { return client->closes.load() == 1; }));
  EXPECT_FALSE(session->target().password());
}

}  // namespace
}  // namespace velnor::plugins
