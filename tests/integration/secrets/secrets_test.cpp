// Secrets after their session ended: the host (`velnor --stdio`) logs in with a password, with an
// encrypted key whose passphrase is asked for, and with a key and its passphrase in the options;
// once the sessions ended, neither the password nor the passphrase nor the key text is anywhere
// in the host's memory (every readable mapping of /proc/PID/mem) or in its data folder, and the
// files that must hold key material (generated keys, the keychain item) are owner-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Marker {
  std::string name;
  std::string bytes;
};

// Where each marker still is: "name in MAPPING at +OFFSET" lines; empty when none is found.
std::vector<std::string> findInMemory(pid_t pid, const std::vector<Marker>& markers) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  platform::UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem.valid()) return {"cannot open /proc/PID/mem: " + std::string(std::strerror(errno))};
  std::size_t longest = 0;
  for (const auto& m : markers) longest = std::max(longest, m.bytes.size());
  constexpr std::size_t kStep = 1 << 20;
  std::string buffer;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.empty() || perms[0] != 'r' || path == "[vvar]" || path == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Read in steps that overlap by a marker's length, so none is cut in two.
    for (std::uint64_t at = start; at < end; at += kStep) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep + longest, end - at));
      buffer.resize(want);
      const ssize_t got = ::pread(mem.get(), buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view view(buffer.data(), static_cast<std::size_t>(got));
      for (const auto& m : markers) {
        for (auto pos = view.find(m.bytes); pos != std::string_view::npos; pos = view.find(m.bytes, pos + 1)) {
          if (pos >= kStep) break;  // the next step finds it
          std::ostringstream where;
          where << m.name << " in " << (path.empty() ? "[anonymous]" : path) << " at 0x" << std::hex << (at + pos);
          found.push_back(where.str());
        }
      }
    }
  }
  return found;
}

// Files below `dir` holding a marker.
std::vector<std::string> findOnDisk(const fs::path& dir, const std::vector<Marker>& markers) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const std::string content = readText(it->path());
    for (const auto& m : markers) {
      if (content.find(m.bytes) != std::string::npos) found.push_back(m.name + " in " + it->path().string());
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// The status events of `id` until its final one; that final one.
json::object finalStatus(HostPeer& host, const std::string& id) {
  for (;;) {
    auto status = host.takeEvent("status", "sessionId", id, 30s);
    if (!status) return {};
    const auto& state = status->data.at("state");
    if (state == "error" || state == "disconnected") return status->data;
  }
}

bool becameReady(HostPeer& host, const std::string& id) {
  for (;;) {
    auto status = host.takeEvent("status", "sessionId", id, 30s);
    if (!status) return false;
    if (status->data.at("state") == "ready") return true;
    if (status->data.at("state") != "connecting") {
      ADD_FAILURE() << id << ": " << json::serialize(status->data);
      return false;
    }
  }
}

TEST(Secrets, NoneStaysInMemoryOrOnDiskAfterTheSessionsEnded) {
  if (auto why = serversUnavailable()) GTEST_SKIP() << *why;
  SshdServer sshd;
  HostPeer host;
  const auto& account = testAccount();
  const std::string keyText = readText(account.encryptedEd25519Key);
  // A line from the middle of the key's body: the text as it crossed the bridge.
  std::istringstream lines(keyText);
  std::vector<std::string> body;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("-----") == std::string::npos && l.size() >= 40) body.push_back(l);
  }
  ASSERT_GE(body.size(), 2u);
  const std::vector<Marker> markers{{"password", account.password},
                                    {"passphrase", account.keyPassphrase},
                                    {"key text", body[body.size() / 2].substr(0, 40)}};

  const json::object base{{"host", sshd.host()}, {"port", sshd.port()}, {"username", account.user}};
  auto withAuth = [&](const json::object& extra) {
    auto options = base;
    for (const auto& [k, v] : extra) options[k] = v;
    return options;
  };
  // A password; a key whose passphrase is asked for; a key with its passphrase given.
  ASSERT_TRUE(resolved(
      host.call("connect", withAuth({{"sessionId", "pw"}, {"authType", "password"}, {"password", account.password}}))));
  ASSERT_TRUE(becameReady(host, "pw"));
  ASSERT_TRUE(
      resolved(host.call("connect", withAuth({{"sessionId", "ask"}, {"authType", "key"}, {"privateKey", keyText}}))));
  ASSERT_TRUE(host.takeEvent("needPassphrase", "sessionId", "ask"));
  ASSERT_TRUE(resolved(host.call("answerPassphrase", {{"sessionId", "ask"}, {"passphrase", account.keyPassphrase}})));
  ASSERT_TRUE(becameReady(host, "ask"));
  ASSERT_TRUE(resolved(host.call("connect", withAuth({{"sessionId", "given"},
                                                      {"authType", "key"},
                                                      {"privateKey", keyText},
                                                      {"passphrase", account.keyPassphrase}}))));
  ASSERT_TRUE(becameReady(host, "given"));
  // Key material the host keeps on purpose: a generated key pair and the keychain item.
  ASSERT_TRUE(resolved(host.call("generateKey", {{"savePath", "id_secret_test"}})));
  ASSERT_TRUE(resolved(host.answer(host.sendTo("SecureStore", "encrypt", {{"value", "x"}}))));

  for (const char* id : {"pw", "ask", "given"}) {
    ASSERT_TRUE(resolved(host.call("disconnect", {{"sessionId", id}})));
    EXPECT_EQ(finalStatus(host, id).at("code"), "disconnected-by-user") << id;
  }
  // The end phase clears the secrets after the final status: wait for it, with a bound.
  auto inMemory = findInMemory(host.pid(), markers);
  for (const auto deadline = HostPeer::Clock::now() + 10s; !inMemory.empty() && HostPeer::Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    inMemory = findInMemory(host.pid(), markers);
  }
  EXPECT_TRUE(inMemory.empty()) << "secrets left in the host's memory:" << joined(inMemory);

  EXPECT_TRUE(findOnDisk(host.dataDir(), markers).empty()) << joined(findOnDisk(host.dataDir(), markers));
  const fs::path keys = host.dataDir() / "Library" / "Application Support" / "keys";
  const fs::path keychains = host.dataDir() / "Library" / "Keychains";
  std::size_t owned = 0;
  for (const auto& dir : {keys, keychains}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      if (entry.path().extension() == ".pub") continue;  // the public half may be read by others
      EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path() << " is not owner-only";
      ++owned;
    }
  }
  EXPECT_GE(owned, 2u) << "the private key and the keychain item";
}

// A key text longer than the JSON parser's own unescaping buffer (4 KiB, on its stack): an RSA
// key of 6,144 bits or more. Its lines are random, so the key is refused, but only after its frame
// was parsed; what matters is where that frame's text went.
TEST(Secrets, ALongKeyTextLeavesNoCopyInTheHost) {
  std::mt19937_64 random(std::random_device{}());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string keyText = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  std::vector<std::string> lines;
  for (int l = 0; l < 90; ++l) {
    std::string line;
    for (int c = 0; c < 70; ++c) line += alphabet[random() % alphabet.size()];
    lines.push_back(line);
    keyText += line + "\n";
  }
  keyText += "-----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_GT(keyText.size(), 6000u);
  // A line from near the end: what the parser's buffer held last.
  const std::vector<Marker> markers{{"key text", lines[lines.size() - 3].substr(0, 40)}};

  HostPeer host;
  // Nothing listens on port 1: the connect fails whatever the key.
  auto answer = host.call("connect", {{"sessionId", "long"},
                                      {"host", "127.0.0.1"},
                                      {"port", 1},
                                      {"username", "nobody"},
                                      {"authType", "key"},
                                      {"privateKey", keyText}});
  (void)answer;
  EXPECT_FALSE(finalStatus(host, "long").empty());
  // Later frames, as a page goes on.
  for (int i = 0; i < 3; ++i) (void)host.answer(host.sendTo("AppInfo", "get", {}));
  auto inMemory = findInMemory(host.pid(), markers);
  for (const auto deadline = HostPeer::Clock::now() + 10s; !inMemory.empty() && HostPeer::Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    inMemory = findInMemory(host.pid(), markers);
  }
  EXPECT_TRUE(inMemory.empty()) << "the key text left in the host's memory:" << joined(inMemory);
}

// What SecureStore.decrypt hands the page is the secret itself: once the answer is written, the
// host keeps no copy of it (over stdio and over the page's WebSocket alike, the same queue).
TEST(Secrets, ADecryptedSecretIsGoneOnceItsAnswerIsWritten) {
  std::mt19937_64 random(std::random_device{}());
  std::string secret = "pw-";
  for (int i = 0; i < 40; ++i) secret += static_cast<char>('a' + random() % 26);
  // A quote and an umlaut: the frame's text escapes the one and keeps the other.
  secret += "\"\u00e4-end";
  HostPeer host;
  auto sealed = host.answer(host.sendTo("SecureStore", "encrypt", {{"value", secret}}));
  ASSERT_TRUE(resolved(sealed));
  const std::string value(sealed->at("data").at("value").as_string());
  auto opened = host.answer(host.sendTo("SecureStore", "decrypt", {{"value", value}}));
  ASSERT_TRUE(resolved(opened));
  EXPECT_EQ(opened->at("data").at("value").as_string(), secret);
  for (int i = 0; i < 3; ++i) (void)host.answer(host.sendTo("AppInfo", "get", {}));
  const std::vector<Marker> markers{{"secret", secret.substr(0, 30)}};
  auto inMemory = findInMemory(host.pid(), markers);
  for (const auto deadline = HostPeer::Clock::now() + 10s; !inMemory.empty() && HostPeer::Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    inMemory = findInMemory(host.pid(), markers);
  }
  EXPECT_TRUE(inMemory.empty()) << "the secret left in the host's memory:" << joined(inMemory);
}

}  // namespace
}  // namespace velnor::testing
