/*
 * Drives single SSH sessions with fake clients and a recording sink, and checks which events,
 * closes and queued input come out. Most tests build a session from JSON options, bring it into a
 * state through calls such as addClient, setConnecting and beginShell, then compare the recorded
 * payloads, often as whole serialized text. The prompt tests run the blocking call on a second
 * thread and answer only once its event is in the log. The fixture's sink is shared by the
 * sessions a test makes, so event counts add up until the sink is replaced.
 */
#include "plugins/ssh/ssh_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/ssh_plugin/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;

// A sink without a plugin: every event is current.
class RecordingSink final : public SshEventSink {
 public:
  // Both emit methods write to the same log, so a test sees what was sent but not which of the two
  // ways it took.
  void emitIfCurrent(const SshSession&, std::string_view name, bridge::Object payload) override {
    log.add(name, std::move(payload));
  }
  void emitAlways(std::string_view name, bridge::Object payload) override { log.add(name, std::move(payload)); }
  // Unlike the log, this list has no lock; it is read only after run() has returned.
  void removeSession(const std::string& id, const SshSession&) override { removed.push_back(id); }
  EventLog log;
  std::vector<std::string> removed;
};

class SshSessionTest : public ::testing::Test {
 protected:
  // The session gets whatever sink_ holds at this moment, so a test that wants a fresh log must
  // replace sink_ before calling this.
  std::shared_ptr<SshSession> make(std::string_view json) {
    auto session = SshSession::create("S1", sink_, parseObject(json));
    EXPECT_TRUE(session.ok());
    return std::move(*session);
  }
  // With no status at all the result is "", which fails a comparison instead of reading back() of
  // an empty vector. Comparing the text also pins the order of the keys.
  std::string finalStatus() {
    auto statuses = sink_->log.of("status");
    return statuses.empty() ? "" : bridge::json::serialize(statuses.back());
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(SshSessionTest, StartingStatusTellsReconnects) {
  struct Case {
    const char* options;
    const char* expected;
  };
  // An attempt of 0.9 gives the same status as no attempt at all, while 2 switches the code to
  // "reconnecting" and adds the number.
  const Case cases[] = {
      {R"({})", R"({"sessionId":"S1","state":"connecting","code":"connecting"})"},
      {R"({"attempt":0.9})", R"({"sessionId":"S1","state":"connecting","code":"connecting"})"},
      {R"({"attempt":2})", R"({"sessionId":"S1","state":"connecting","code":"reconnecting","attempt":2})"},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<RecordingSink>();
    auto session = make(c.options);
    // This life ends at once without an error, which leaves exactly two statuses: the starting one
    // and the final one.
    session->run([](SshSession&) { return std::optional<Failure>(); });
    auto statuses = sink_->log.of("status");
    ASSERT_EQ(statuses.size(), 2u) << c.options;
    EXPECT_EQ(bridge::json::serialize(statuses.front()), c.expected) << c.options;
    EXPECT_EQ(sink_->removed, std::vector<std::string>{"S1"});
  }
}

TEST_F(SshSessionTest, DefaultLifeEndsWithOneClearError) {
  auto session = make("{}");
  // A null life is accepted: the run still ends with a second status, an error.
  session->run(nullptr);
  auto statuses = sink_->log.of("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(text(statuses[1], "state"), "error");
  EXPECT_NE(text(statuses[1], "message").find("not available"), std::string::npos);
}

// The final status for each way a session can end.
TEST_F(SshSessionTest, FinishReportsEachEnding) {
  struct Case {
    const char* name;
    std::function<void(SshSession&)> arrange;
    // The first text is the message, the second an optional code. Without a code it is chosen from
    // the message and the state: "Connection refused" while connecting becomes "network-error",
    // "Wrong PASSPHRASE given" becomes "auth-failed".
    std::optional<Failure> error;
    const char* expected;
  };
  // The chain is j1, j2, t. Two clients mean both jump hosts are up, so a refused channel while
  // connecting to t is blamed on j2, the last host reached, and not on the target.
  const auto twoHopsConnectingTarget = [](SshSession& s) {
    s.addClient(std::make_shared<FakeClient>());
    s.addClient(std::make_shared<FakeClient>());
    s.setConnecting(s.chain().back());
  };
  // The first and last clients are dead and the middle one lives, so naming "First" shows that the
  // search runs from the start of the chain. beginShell is what makes the session count as ready.
  const auto readyWithDeadFirstHop = [](SshSession& s) {
    auto dead = std::make_shared<FakeClient>();
    dead->connected = false;
    s.addClient(dead);
    s.addClient(std::make_shared<FakeClient>());
    auto last = std::make_shared<FakeClient>();
    last->connected = false;
    s.addClient(last);
    s.beginShell(std::make_shared<InputQueue>());
  };
  const Case cases[] = {
      {"cancel wins over an error",
       [](SshSession& s) {
         // With both flags set, "cancelled" is reported and not "disconnected-by-user".
         s.setCancelled();
         s.setClosedByUser();
       },
       Failure{"boom", "auth-failed"}, R"({"sessionId":"S1","state":"disconnected","code":"cancelled"})"},
      {"closed by user wins over an error", [](SshSession& s) { s.setClosedByUser(); }, Failure{"boom"},
       R"({"sessionId":"S1","state":"disconnected","code":"disconnected-by-user"})"},
      {"shell ended, not ready", [](SshSession&) {}, std::nullopt,
       R"({"sessionId":"S1","state":"disconnected","code":"session-ended"})"},
      {"shell ended, connection alive",
       [](SshSession& s) {
         // A living client makes this an ordinary end; the same end without an error but with a
         // dead client is reported as "connection-closed".
         s.addClient(std::make_shared<FakeClient>());
         s.beginShell(std::make_shared<InputQueue>());
       },
       std::nullopt, R"({"sessionId":"S1","state":"disconnected","code":"session-ended"})"},
      {"ready and the connection went away", readyWithDeadFirstHop, std::nullopt,
       R"j({"sessionId":"S1","state":"error","code":"connection-closed","message":"Verbindung verloren (connection lost)",)j"
       R"j("detail":"Verbindung verloren (connection lost)","hop":{"name":"First","host":"j1","port":22}})j"},
      {"coded failure at the first hop", [](SshSession& s) { s.setConnecting(s.hops()[0]); },
       Failure{"Der SSH-Agent wird auf dem iPhone nicht unterstützt.", "auth-failed"},
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"Der SSH-Agent wird auf dem iPhone nicht unterstützt.",)"
       R"("detail":"Der SSH-Agent wird auf dem iPhone nicht unterstützt.","hop":{"name":"First","host":"j1","port":22}})"},
      {"coded failure at the target has no hop", [](SshSession& s) { s.setConnecting(s.chain().back()); },
       Failure{"bad key", "key-file-missing"},
       R"({"sessionId":"S1","state":"error","code":"key-file-missing","message":"bad key","detail":"bad key"})"},
      {"second hop refuses forwarding", twoHopsConnectingTarget,
       Failure{"Channel opening failure: administrativelyProhibited"},
       R"({"sessionId":"S1","state":"error","code":"error","message":"Der Jump-Host erlaubt keine Weiterleitung.",)"
       R"("detail":"Der Jump-Host erlaubt keine Weiterleitung.","hop":{"name":"j2","host":"j2","port":2200}})"},
      {"passphrase text is an auth failure", [](SshSession& s) { s.setConnecting(s.chain().back()); },
       Failure{"Wrong PASSPHRASE given"},
       R"({"sessionId":"S1","state":"error","code":"auth-failed","message":"Wrong PASSPHRASE given","detail":"Wrong PASSPHRASE given"})"},
      {"network error at the first hop names it", [](SshSession& s) { s.setConnecting(s.hops()[0]); },
       Failure{"Connection refused"},
       R"({"sessionId":"S1","state":"error","code":"network-error","message":"Connection refused",)"
       R"("detail":"Connection refused","hop":{"name":"First","host":"j1","port":22}})"},
      {"error after ready blames the dead hop", readyWithDeadFirstHop, Failure{"Socket error: disconnected"},
       R"({"sessionId":"S1","state":"error","code":"connection-closed","message":"Socket error: disconnected",)"
       R"("detail":"Socket error: disconnected","hop":{"name":"First","host":"j1","port":22}})"},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<RecordingSink>();
    // Defaults show up in the expected texts: j1 has no port and gets 22, j2 has no name and is
    // called by its host.
    auto session = make(R"({"host":"t","jump":[{"host":"j1","name":"First"},{"host":"j2","port":2200}]})");
    c.arrange(*session);
    session->finish(c.error);
    EXPECT_EQ(finalStatus(), c.expected) << c.name;
    // Only finish() runs here, not run(), so there is no starting status and the single event is
    // the final one.
    EXPECT_EQ(sink_->log.events().size(), 1u) << c.name;
  }
}

TEST_F(SshSessionTest, PassphrasePromptNamesTheHopAndTakesTheAnswer) {
  auto session = make(R"({"jump":[{"host":"j1","name":"Bastion"}]})");
  std::optional<platform::SecureBytes> answer;
  std::thread waiter([&] { answer = session->promptPassphrase(*session->hops()[0]); });
  // The answer must wait for the prompt: given earlier it would find no waiter and be lost,
  // leaving the thread without one.
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 1));
  session->providePassphrase("secret");
  waiter.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view(), "secret");
  EXPECT_EQ(bridge::json::serialize(sink_->log.of("needPassphrase").front()),
            R"({"sessionId":"S1","keyPath":"","hop":"Bastion"})");

  // The target's prompt has no hop; an empty answer is an answer, not a refusal.
  std::thread second([&] { answer = session->promptPassphrase(session->target()); });
  // The log still holds the first prompt, so waiting for 1 would return at once.
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 2));
  session->providePassphrase("");
  second.join();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(bridge::json::serialize(sink_->log.of("needPassphrase").back()), R"({"sessionId":"S1","keyPath":""})");

  session->providePassphrase("nobody waits");  // no waiter: nothing happens
}

TEST_F(SshSessionTest, RetiredSessionsNeverPrompt) {
  auto session = make("{}");
  // Starts with a value, so an empty result can only come from the prompt itself.
  std::optional<platform::SecureBytes> answer = platform::SecureBytes(std::string_view("x"));
  std::thread waiter([&] { answer = session->promptPassphrase(session->target()); });
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 1));
  session->setCancelled();
  // Releases the blocked prompt without a value; the session is retired first.
  session->providePassphraseNil();
  waiter.join();
  EXPECT_FALSE(answer);

  // Once retired, a new prompt is answered with none at once and sends nothing.
  EXPECT_FALSE(session->promptPassphrase(session->target()));
  EXPECT_EQ(sink_->log.of("needPassphrase").size(), 1u);

  // An answer that races a retirement still counts as a refusal.
  auto other = make("{}");
  std::thread late([&] { answer = other->promptPassphrase(other->target()); });
  // Both sessions share one sink: the first contributed one prompt, its refused second call none,
  // so this one is number 2.
  ASSERT_TRUE(sink_->log.waitFor("needPassphrase", 2));
  other->setClosedByUser();
  other->providePassphrase("too late");
  late.join();
  EXPECT_FALSE(answer);
}

TEST_F(SshSessionTest, InputReachesTheShellOnlyWhileItRuns) {
  auto session = make(R"({"cols":80,"rows":24})");
  session->write("dropped");
  session->resize(100, 40);  // before the shell: only the fields change
  EXPECT_EQ(session->cols(), 100);
  EXPECT_EQ(session->rows(), 40);

  auto queue = std::make_shared<InputQueue>();
  // From here on write() and resize() put operations into this queue.
  session->beginShell(queue);
  EXPECT_TRUE(session->everReady());
  session->write("ls\n");
  session->write("");
  session->resize(0, 10);  // refused: nothing queued, size kept
  session->resize(132, 50);
  EXPECT_EQ(session->cols(), 132);

  session->closeAll();
  EXPECT_TRUE(queue->finished());
  session->write("after the end");
  // Operations queued before closeAll can still be read. The loop ends because the finished queue
  // then returns nothing.
  std::vector<Op> ops;
  while (auto op = queue->next()) ops.push_back(*op);
  // Of seven calls three remain: the write and the resize before the shell, the resize to 0
  // columns and the write after the end leave nothing. The empty write keeps its own entry.
  const std::vector<Op> expected{DataOp{"ls\n"}, DataOp{""}, ResizeOp{132, 50}};
  EXPECT_EQ(ops, expected);
}

TEST_F(SshSessionTest, CloseAllClosesTargetFirstAndMayRunTwice) {
  auto session = make(R"({"jump":[{"host":"a"},{"host":"b"}]})");
  std::vector<int> order;
  std::mutex orderMutex;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value, as the loop variable is gone when the callbacks run.
    session->addClient(std::make_shared<FakeClient>([&, i](FakeClient&) {
      std::lock_guard lock(orderMutex);
      order.push_back(i);
    }));
  }
  session->closeAll();
  session->closeAll();
  // Clients 0 and 1 are the hops and 2 the target, which is reached through them and so closes
  // first. The second round calls close() on each client again.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0, 2, 1, 0}));
  // Closing a fake also marks it as not connected, so all three are dead and the first in the
  // chain is returned.
  EXPECT_EQ(session->firstDeadHop().get(), session->hops()[0].get());
}

TEST_F(SshSessionTest, AddClientReportsRetirement) {
  auto session = make("{}");
  // The result tells whether the session is already retired, so false is the normal case.
  EXPECT_FALSE(session->addClient(std::make_shared<FakeClient>()));
  session->setClosedByUser();
  EXPECT_TRUE(session->addClient(std::make_shared<FakeClient>()));
  EXPECT_EQ(session->clients().size(), 2u);  // appended anyway, so closeAll reaches it
}

TEST_F(SshSessionTest, ProbeClosesOnlyReadySessionsWithADeadClient) {
  auto connecting = make("{}");
  auto dead = std::make_shared<FakeClient>();
  dead->connected = false;
  connecting->addClient(dead);
  connecting->probe();  // never reached the shell: skipped

  auto ready = make(R"({"jump":[{"host":"a"}]})");
  auto hop = std::make_shared<FakeClient>();
  auto target = std::make_shared<FakeClient>();
  ready->addClient(hop);
  ready->addClient(target);
  ready->beginShell(std::make_shared<InputQueue>());
  ready->probe();  // all alive: nothing
  // Only the hop dies, yet the living target must be closed too: one dead link ends the whole
  // chain.
  hop->connected = false;
  ready->probe();
  // The close may come after probe() has returned, so this polls for up to 500 times 2 ms, about a
  // second.
  for (int i = 0; i < 500 && target->closes.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(target->closes.load(), 1);
  // Checked last, after the other session's close has been seen.
  EXPECT_EQ(dead->closes.load(), 0);
}

TEST_F(SshSessionTest, SessionWithoutPluginStillEnds) {
  // The empty second argument means there is no sink to report to.
  auto created = SshSession::create("S9", {}, parseObject(R"({"password":"pw"})"));
  ASSERT_TRUE(created.ok());
  auto session = std::move(*created);
  auto client = std::make_shared<FakeClient>();
  session->run([&](SshSession& s) {
    s.addClient(client);
    return std::optional<Failure>();
  });
  // The life returned without closing its client; run() does that, and also drops the target's
  // password.
  EXPECT_EQ(client->closes.load(), 1);
  EXPECT_FALSE(session->target().password());
}

TEST_F(SshSessionTest, ExceptionInLifeBecomesAnErrorStatus) {
  auto session = make("{}");
  // The return type must be spelled out: a body that only throws would be deduced as void and not
  // fit the expected function type.
  session->run([](SshSession&) -> std::optional<Failure> { throw std::runtime_error("exploded"); });
  auto statuses = sink_->log.of("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(text(statuses[1], "code"), "network-error");
  EXPECT_EQ(text(statuses[1], "message"), "exploded");
}

}  // namespace
}  // namespace velnor::plugins
