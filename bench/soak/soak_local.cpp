/*
 * Checks the host functions that need no SSH session: the secure store, key generation, TCP
 * sockets and the app information. Requests go to the host and the answers are checked on the
 * spot, with each deviation filed under the round. The success paths are paired with cases that
 * must fail: altered sealed data, an unsupported key type and a refused port.
 */
#include <filesystem>
#include <string>

#include "bench/soak/soak_work.h"
#include "platform/base64.h"

namespace velnor::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void secureStore(SoakContext& c, int round) {
  // The text changes with the round, so a value left from an earlier round would not pass the
  // comparison after decrypting.
  const std::string secret = "soak-secret-" + std::to_string(round);
  const auto call = [&](std::string_view method, json::object options) {
    return c.resolvedData(round, "SecureStore." + std::string(method),
                          c.host().answer(c.host().sendTo("SecureStore", method, std::move(options))));
  };
  call("available", {});
  auto sealed = call("encrypt", {{"value", secret}});
  if (!sealed) return;
  auto opened = call("decrypt", {{"value", textAt(*sealed, "value")}});
  if (opened && textAt(*opened, "value") != secret) c.problem(round, "decrypt gave another text");
  // Altered data fails authentication.
  std::string altered = textAt(*sealed, "value");
  // Whatever stands there, the character changes: 'A' becomes 'B', and anything else, such as 'Q',
  // becomes 'A'.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // Asked without the `call` helper, which would file the rejection that is wanted here.
  if (testing::resolved(c.host().answer(c.host().sendTo("SecureStore", "decrypt", {{"value", altered}})))) {
    c.problem(round, "decrypt of altered data resolved");
  }
}

// The first call names no type and expects an Ed25519 key, which makes that the default under
// test.
void keys(SoakContext& c, int round) {
  auto made = c.resolvedData(round, "generateKey",
                             c.host().call("generateKey", {{"comment", "soak"}, {"savePath", "soak-key"}}));
  if (!made) return;
  // The path is taken from the answer, as "soak-key" is only a relative name and the host settles
  // where it goes.
  const fs::path key = textAt(*made, "privateKeyPath");
  if (!textAt(*made, "publicKey").starts_with("ssh-ed25519 "))
    c.problem(round, "generateKey: " + json::serialize(*made));
  // Gone again, so that every round writes the same name.
  std::error_code ec;
  fs::remove(key, ec);
  fs::remove(key.string() + ".pub", ec);
  // An RSA request must be rejected, so here a resolved answer is the problem.
  if (testing::resolved(c.host().call("generateKey", {{"type", "ssh-rsa"}}))) c.problem(round, "RSA key made");
}

void sockets(SoakContext& c, int round) {
  const std::string id = "tcp-" + std::to_string(round);
  const auto tcp = [&](std::string_view method, json::object options) {
    return c.host().answer(c.host().sendTo("Tcp", method, std::move(options)));
  };
  auto opened = c.resolvedData(round, "Tcp.connect",
                               tcp("connect", {{"sessionId", id}, {"host", "127.0.0.1"}, {"port", c.ports().echo}}));
  // Resolving is not enough for connect: the outcome is in "connected". The refused port below is
  // therefore also expected to resolve, with false.
  if (opened && opened->at("connected") != true) c.problem(round, id + ": " + json::serialize(*opened));
  c.resolvedData(round, "Tcp.write", tcp("write", {{"sessionId", id}, {"data", platform::base64Encode("ping")}}));
  // Only the arrival of data is checked, not its content.
  if (!c.host().takeEvent("tcpData", "sessionId", id, 10s)) c.problem(round, id + ": no echo");
  c.resolvedData(round, "Tcp.disconnect", tcp("disconnect", {{"sessionId", id}}));

  const std::string refused = "tcp-refused-" + std::to_string(round);
  auto failed =
      c.resolvedData(round, "Tcp.connect",
                     tcp("connect", {{"sessionId", refused}, {"host", "127.0.0.1"}, {"port", c.ports().refused}}));
  if (failed && failed->at("connected") != false) c.problem(round, refused + ": " + json::serialize(*failed));
}

}  // namespace

// The parts share no state, so one that stops early does not affect the next. For the app
// information, a resolved answer is all that is asked.
void localWork(SoakContext& context, int round) {
  secureStore(context, round);
  keys(context, round);
  sockets(context, round);
  context.resolvedData(round, "AppInfo.get", context.host().answer(context.host().sendTo("AppInfo", "get", {})));
}

}  // namespace velnor::bench
