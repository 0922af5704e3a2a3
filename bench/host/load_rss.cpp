// The host's memory around a load: many shells printing at once through one host (stdio) against
// a local sshd, then all ended and the host idle. Prints RSS at the baseline, at the load's peak
// and while idle afterwards, against the target of at most twice the baseline plus 20 MB. Needs
// root (sshd, the test account):
//   ninja velnor velnor_load_rss && ./bench/host/velnor_load_rss [--sessions 200] [--rounds 3] [--lines 20000]
//   [--idle 15]
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/ssh/host_terminals.h"
#include "bench/tcp/bridge_links.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/fixtures/tcp_peers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::bench::HostTerminals;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "load_rss: %s\n", why.c_str());
  std::exit(1);
}

long rssKiB(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

void awaitStatus(HostTerminals& host, const std::string& id, std::string_view wanted) {
  for (;;) {
    auto status = host.nextStatus(id, 60s);
    if (!status) fail(id + ": no status");
    if (status->starts_with(wanted)) return;
    if (!status->starts_with("connecting") && !status->starts_with("ready")) fail(id + ": " + *status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 200;
  int rounds = 3;
  int lines = 20000;
  int idleSeconds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (key == "--sessions")
      sessions = value;
    else if (key == "--rounds")
      rounds = value;
    else if (key == "--lines")
      lines = value;
    else if (key == "--idle")
      idleSeconds = value;
    else
      fail("unknown option " + key);
  }
  if (auto why = velnor::testing::serversUnavailable()) fail(*why);
  velnor::testing::raiseFileLimit(static_cast<unsigned>(8 * sessions + 256));
  const auto& account = velnor::testing::testAccount();
  velnor::testing::SshdOptions options;
  options.maxStartups = sessions + 50;
  options.maxSessions = 10;
  options.logLevel = "ERROR";
  velnor::testing::SshdServer sshd(options);
  const fs::path data = fs::temp_directory_path() / ("velnor-load-rss-" + std::to_string(::getpid()));
  fs::create_directories(data);
  const std::string endpoint =
      R"("host":"127.0.0.1","port":)" + std::to_string(sshd.port()) + R"(,"username":")" + account.user +
      R"(","authType":"key","privateKey":)" +
      boost::json::serialize(boost::json::string(velnor::testing::readText(account.ed25519Key))) +
      R"(,"cols":120,"rows":40)";

  HostTerminals host(velnor::bench::startStdioHost(VELNOR_BINARY_DIR "/host/velnor", data.string()));
  const pid_t pid = host.link().hostPid();
  // A first session brings up what every session shares (threads, the SSH library).
  host.connect("warm", endpoint);
  awaitStatus(host, "warm", "ready");
  host.disconnect("warm");
  awaitStatus(host, "warm", "disconnected");
  std::this_thread::sleep_for(6s);
  const long base = rssKiB(pid);
  std::printf("baseline RSS %ld KiB\n", base);

  int next = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(sessions));
    for (int i = 0; i < sessions; ++i) ids.push_back("s" + std::to_string(next++));
    // At most 50 handshakes at once, well inside sshd's unauthenticated-connection limit.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      host.connect(ids[i], endpoint);
      if (i >= 49) awaitStatus(host, ids[i - 49], "ready");
    }
    for (std::size_t i = ids.size() >= 49 ? ids.size() - 49 : 0; i < ids.size(); ++i)
      awaitStatus(host, ids[i], "ready");
    for (const auto& id : ids) {
      host.expect(id, "__VELDONE__");
      host.write(id, "seq 1 " + std::to_string(lines) + "; printf '%s%s\\n' __VEL DONE__\n");
    }
    for (const auto& id : ids) {
      if (!host.awaitExpected(id, 120s)) fail(id + ": output did not end");
    }
    const long loaded = rssKiB(pid);
    for (const auto& id : ids) host.disconnect(id);
    for (const auto& id : ids) awaitStatus(host, id, "disconnected");
    std::printf("round %d: %d shells printed %d lines each; RSS under load %ld KiB\n", round, sessions, lines, loaded);
  }
  // Idle: the host gives back what the load left free.
  long idle = 0;
  for (int second = 1; second <= idleSeconds; ++second) {
    std::this_thread::sleep_for(1s);
    idle = rssKiB(pid);
    if (second % 5 == 0) std::printf("idle %2d s: RSS %ld KiB\n", second, idle);
  }
  const long target = 2 * base + 20L * 1000;
  std::printf("peak RSS %ld KiB; after the load %ld KiB against a target of %ld KiB (2 x %ld + 20 MB): %s\n",
              rssKiB(pid, "VmHWM:"), idle, target, base, idle <= target ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(data, ec);
  return idle <= target ? 0 : 1;
}
