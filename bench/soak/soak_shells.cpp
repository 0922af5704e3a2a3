/*
 * Drives terminal sessions and the ways a connect can end. Five shells run in threads of their
 * own, each typing commands and matching the output, while the calling thread goes through
 * failing, cancelled and replaced connects and then a jump host. Session ids carry the round and
 * the purpose, which keeps the events of sessions running side by side apart.
 */
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/soak_work.h"
#include "tests/fixtures/ssh_servers.h"

namespace velnor::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kShells = 5;  // the first logs in with a key, the others with the password

// `index` selects the login, the terminal width and the way the session closes.
void typeAndClose(SoakContext& c, int round, int index) {
  const std::string id = "shell-" + std::to_string(round) + "-" + std::to_string(index);
  auto options = c.endpoint(id);
  if (index == 0) {
    options["authType"] = "key";
    // With the password gone from the options, this login depends on the key.
    options.erase("password");
    options["privateKey"] = testing::readText(testing::testAccount().ed25519Key);
  }
  if (!c.connectReady(round, options)) return;
  std::string seen;
  const auto type = [&](const std::string& text, const std::string& expect) {
    // The answer to the write is not awaited; the expected output is the proof that the text
    // reached the shell. `seen` spans all calls, so each expected text must be new to the session.
    c.host().send("write", {{"sessionId", id}, {"data", text}});
    if (!c.awaitText(id, seen, expect)) c.problem(round, id + ": no \"" + expect + "\" after typing");
  };
  // Arithmetic in the command, so that the echo of the typed line does not count as its output.
  const std::string tag = std::to_string(round) + "-" + std::to_string(index);
  // In round 3, shell 1 types "echo soak-$((6*7))-3-1" and waits for "soak-42-3-1", which only the
  // evaluated command prints.
  type("echo soak-$((6*7))-" + tag + "\n", "soak-42-" + tag);
  // Columns run from 90 to 94 and rows from 20 to 29. In round 13, shell 2 gets 23 rows and 92
  // columns, and stty, which prints rows first, must answer "23 92".
  const int cols = 90 + index;
  const int rows = 20 + round % 10;
  c.host().send("resize", {{"sessionId", id}, {"cols", cols}, {"rows", rows}});
  type("stty size\n", std::to_string(rows) + " " + std::to_string(cols));
  // The marker follows 3000 lines, so finding it means the output before it has been taken in. The
  // shell drops the empty quotes in e''nd, so the echoed line does not contain "soak-end-".
  type("seq 1 3000; echo soak-e''nd-" + tag + "\n", "soak-end-" + tag);
  if (index % 2 == 0) {
    c.host().send("disconnect", {{"sessionId", id}});
    c.expectEnd(round, id, "disconnected", "disconnected-by-user");
  } else {
    // The shell ends on the server's side.
    c.host().send("write", {{"sessionId", id}, {"data", "exit\n"}});
    auto last = c.finalStatus(id);
    // expectEnd does not fit here, as any final state other than "error" is accepted.
    if (!last || textAt(*last, "state") == "error") {
      c.problem(round, id + ": after exit " + (last ? json::serialize(*last) : std::string("no final status")));
    }
  }
}

void failingConnects(SoakContext& c, int round) {
  const std::string r = std::to_string(round);
  auto wrong = c.endpoint("wrong-password-" + r);
  wrong["password"] = "not-" + testing::testAccount().password;
  c.host().call("connect", wrong);
  // The verdict comes from the final status event; the answer to the connect call itself is not
  // looked at.
  c.expectEnd(round, "wrong-password-" + r, "error", "auth-failed");

  auto refused = c.endpoint("refused-" + r);
  refused["port"] = c.ports().refused;
  c.host().call("connect", refused);
  c.expectEnd(round, "refused-" + r, "error", "network-error");

  // Stuck in the handshake: the banner never comes.
  auto silent = c.endpoint("cancelled-" + r);
  silent["port"] = c.ports().silent;
  c.host().call("connect", silent);
  // Waiting for the first status makes sure the attempt has begun before it is cancelled.
  if (!c.host().takeEvent("status", "sessionId", "cancelled-" + r)) c.problem(round, "cancelled: no connecting");
  c.host().call("cancelConnect", {{"sessionId", "cancelled-" + r}});
  c.expectEnd(round, "cancelled-" + r, "disconnected", "cancelled");

  // A second connect under the same id retires the first in the background.
  const std::string twice = "replaced-" + r;
  c.host().call("connect", c.endpoint(twice));
  if (c.connectReady(round, c.endpoint(twice))) {
    c.host().call("disconnect", {{"sessionId", twice}});
    c.expectEnd(round, twice, "disconnected", "disconnected-by-user");
  }
}

void throughJumpHost(SoakContext& c, int round) {
  const std::string id = "jump-" + std::to_string(round);
  auto options = c.endpoint(id);
  auto hop = c.endpoint("");
  // The hop is the same sshd with the same account, but it is no session of its own, so it carries
  // no id.
  hop.erase("sessionId");
  hop["name"] = "hop";
  options["jump"] = json::array{hop};
  if (!c.connectReady(round, options)) return;
  auto out =
      c.resolvedData(round, id + " exec", c.host().call("exec", {{"sessionId", id}, {"command", "echo via-hop"}}));
  if (out && textAt(*out, "stdout") != "via-hop\n") c.problem(round, id + ": exec gave " + json::serialize(*out));
  c.host().call("disconnect", {{"sessionId", id}});
  c.expectEnd(round, id, "disconnected", "disconnected-by-user");
}

}  // namespace

void shellWork(SoakContext& context, int round) {
  std::vector<std::jthread> shells;
  shells.reserve(kShells);
  // `i` is captured by value because it changes while the threads start. The jthreads join when
  // the vector is destroyed, so the function returns only after every shell is done and the
  // captured context stays valid until then.
  for (int i = 0; i < kShells; ++i) shells.emplace_back([&context, round, i] { typeAndClose(context, round, i); });
  failingConnects(context, round);
  throughJumpHost(context, round);
}

}  // namespace velnor::bench
