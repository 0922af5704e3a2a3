// Terminal sessions through the real host (stdio and WebSocket) side by side with OpenSSH's
// `ssh -tt` against one sshd in the same run: pty output, keystroke echo, connect to ready
// (direct and through two jump hosts), and many idle sessions in one host.
//
//   velnor_session_bench [--velnor PATH] [--before PATH] [--mib N] [--keys N] [--connects N] [--sessions N]
//                        [--only output,echo,connect,idle] [--transports stdio,ws]
// Needs root (sshd and the throwaway account). Prints one line per figure with the ratio.
// --before adds another host build's echo probes to the same turns ("before stdio", "before ws").

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ssh/host_terminals.h"
#include "bench/ssh/openssh_shell.h"
#include "bench/tcp/bridge_links.h"
#include "bridge/json.h"
#include "platform/ssh/client.h"
#include "platform/ssh/private_key.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/fixtures/tcp_peers.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velnor::bench::HostTerminals;
using velnor::bench::OpenSshShell;

struct Settings {
  std::string velnor = VELNOR_BINARY_DIR "/host/velnor";
  std::string before;  // another build of the host, for its echo beside this one's
  std::uint64_t mib = 128;
  int keys = 1000;
  int connects = 10;
  int sessions = 200;
  std::string only = "connect,echo,output,idle";
  std::string transports = "stdio,ws";
  static bool listed(const std::string& list, std::string_view item) {
    return ("," + list + ",").find("," + std::string(item) + ",") != std::string::npos;
  }
};

// What both sides type: printf joins the marker, so the echoed command line never matches it.
std::string marker(const std::string& word) { return "__VEL" + word + "__"; }
std::string printMarker(const std::string& word) { return "printf '%s%s\\n' __VEL " + word + "__\n"; }

struct Bench {
  Settings s;
  const velnor::testing::TestAccount* account = nullptr;
  int port = 0;
  fs::path dir;
  std::string config;  // OpenSSH's client configuration: hosts "target", "hop1", "hop2"
  std::string file;    // the text that `cat` prints
  std::string keyJson;

  std::string endpointJson() const {
    return R"("host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":")" + account->user +
           R"(","authType":"key","privateKey":)" + keyJson;
  }
  std::string optionsJson(bool jumps) const {
    std::string o = endpointJson() + R"(,"cols":120,"rows":40)";
    if (jumps) o += R"(,"jump":[{)" + endpointJson() + R"(,"name":"hop1"},{)" + endpointJson() + R"(,"name":"hop2"}])";
    return o;
  }
  std::vector<std::string> sshArgs(bool jumps) const {
    if (jumps) return {"-J", "hop1,hop2", "target"};
    return {"target"};
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const std::string& what, double ours, double theirs, const char* unit) {
  std::printf("%-48s ours %9.3f %-4s openssh %9.3f %-4s ratio %.2fx (ours/openssh)\n", what.c_str(), ours, unit, theirs,
              unit, theirs > 0 ? ours / theirs : 0.0);
  std::fflush(stdout);
}

void fail(const std::string& why) { throw std::runtime_error(why); }

// Connects session `id` and waits for "ready"; the time that took.
Clock::duration connectReady(HostTerminals& host, const std::string& id, const std::string& options) {
  const auto start = Clock::now();
  host.connect(id, options);
  for (;;) {
    auto status = host.nextStatus(id, 60s);
    if (!status) fail(id + ": no status");
    if (*status == "ready") return Clock::now() - start;
    if (!status->starts_with("connecting")) fail(id + ": " + *status);
  }
}

// Types `command` and waits until the output shows the marker `word`; the time that took.
Clock::duration hostRun(HostTerminals& host, const std::string& id, const std::string& command, const std::string& word,
                        std::chrono::milliseconds timeout = 30s) {
  host.expect(id, marker(word));
  const auto start = Clock::now();
  host.write(id, command + printMarker(word));
  auto at = host.awaitExpected(id, timeout);
  if (!at) fail(id + ": no " + word + " marker");
  return *at - start;
}

Clock::duration sshRun(OpenSshShell& ssh, const std::string& command, const std::string& word,
                       std::chrono::milliseconds timeout = 30s) {
  const auto start = Clock::now();
  ssh.write(command + printMarker(word));
  auto at = ssh.readUntil(marker(word), timeout);
  if (!at) fail("ssh: no " + word + " marker");
  return *at - start;
}

void endSession(HostTerminals& host, const std::string& id) {
  host.disconnect(id);
  for (;;) {
    auto status = host.nextStatus(id, 10s);
    if (!status || !status->starts_with("ready")) return;
  }
}

std::unique_ptr<HostTerminals> startHost(const Bench& b, const std::string& transport, const std::string& binary = {}) {
  const std::string& velnor = binary.empty() ? b.s.velnor : binary;
  const auto data = b.dir / ("data-" + transport + (binary.empty() ? "" : "-other"));
  fs::create_directories(data);
  auto link =
      transport == "ws" ? velnor::bench::startWebSocketHost(velnor, data) : velnor::bench::startStdioHost(velnor, data);
  return std::make_unique<HostTerminals>(std::move(link));
}

// Connect call to status "ready", and on to the shell's first answer (a printed marker), against
// `ssh -tt` started to the same marker.
void connectTimes(const Bench& b, HostTerminals& host, const std::string& transport, bool jumps) {
  std::vector<double> ready, answered, theirs;
  for (int i = 0; i < b.s.connects; ++i) {
    const std::string id = "c" + std::to_string(i);
    const auto start = Clock::now();
    ready.push_back(ms(connectReady(host, id, b.optionsJson(jumps))));
    hostRun(host, id, "", "RDY");
    answered.push_back(ms(Clock::now() - start));
    endSession(host, id);
  }
  for (int i = 0; i < b.s.connects; ++i) {
    const auto start = Clock::now();
    OpenSshShell ssh(b.config, b.sshArgs(jumps));
    sshRun(ssh, "", "RDY");
    theirs.push_back(ms(Clock::now() - start));
  }
  const std::string how = jumps ? ", 2 jump hosts" : ", direct";
  report(transport + ": connect to ready" + how, percentile(ready, 0.5), percentile(theirs, 0.5), "ms");
  report(transport + ": connect to first answer" + how, percentile(answered, 0.5), percentile(theirs, 0.5), "ms");
}

constexpr const char* kEchoCommand = "stty raw -echo; ";
constexpr int kWarmKeys = 50;
constexpr int kKeysPerTurn = 100;

// A key over this waited for something besides the round trip (an idle loop's sleep is 250 ms).
constexpr double kSlowKeyMs = 50;

struct Echo {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  std::size_t slow = 0;  // keys over kSlowKeyMs
  std::size_t keys = 0;
};

// Context switches of a thread: it went to sleep (voluntary) or was preempted.
struct Switches {
  long voluntary = 0;
  long preempted = 0;
  long total() const { return voluntary + preempted; }
  Switches operator-(const Switches& o) const { return {voluntary - o.voluntary, preempted - o.preempted}; }
  Switches& operator+=(const Switches& o) {
    voluntary += o.voluntary;
    preempted += o.preempted;
    return *this;
  }
};

// One key at a time into `cat` on a raw pty: each key() is timed until its echo is back.
struct EchoProbe {
  std::string name;
  std::function<double()> key;  // milliseconds
  std::vector<double> samples;
  pid_t cpuOf = 0;        // the client process whose CPU the keys cost (0: none measured)
  double cpuSeconds = 0;  // over the sampled keys
  // Context switches (voluntary and not) and CPU seconds over the sampled keys, by thread name.
  std::map<std::string, Switches, std::less<>> switches;
  std::map<std::string, double, std::less<>> cpuByThread;
};

// What the threads of a process have used so far.
struct ProcessUse {
  double cpuSeconds = 0;
  std::map<std::string, Switches, std::less<>> switches;  // by thread name
  std::map<std::string, double, std::less<>> cpuByThread;
};

ProcessUse useOf(pid_t pid) {
  ProcessUse use;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (sched >> ns) {
      use.cpuSeconds += ns / 1e9;
      use.cpuByThread[name] += ns / 1e9;
    }
    std::ifstream status(task.path() / "status");
    Switches count;
    for (std::string line; std::getline(status, line);) {
      const auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
      if (line.starts_with("voluntary_ctxt_switches:")) count.voluntary = value();
      if (line.starts_with("nonvoluntary_ctxt_switches:")) count.preempted = value();
    }
    use.switches[name] += count;
  }
  return use;
}

// Reads ssh's output on a helper thread and wakes the timing thread through a condition
// variable, as HostTerminals does with the host's frames: both sides time through the same
// hand-over, so the ratio is the clients' and not the bench's.
class ThreadedReader {
 public:
  explicit ThreadedReader(std::shared_ptr<OpenSshShell> ssh) : ssh_(std::move(ssh)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ThreadedReader() {
    stop_ = true;
    thread_.join();
  }
  ThreadedReader(const ThreadedReader&) = delete;
  ThreadedReader& operator=(const ThreadedReader&) = delete;

  OpenSshShell& ssh() { return *ssh_; }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // When output beyond `seen` bytes arrived, or nullopt after `timeout`.
  std::optional<Clock::time_point> awaitBeyond(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return bytes_ > seen; })) return std::nullopt;
    return at_;
  }

 private:
  void loop() {
    while (!stop_) {
      auto at = ssh_->readSome(50ms);
      if (!at) continue;
      {
        std::lock_guard lock(mutex_);
        bytes_ = ssh_->bytes();
        at_ = *at;
      }
      changed_.notify_all();
    }
  }

  std::shared_ptr<OpenSshShell> ssh_;
  std::mutex mutex_;  // guards bytes_, at_
  std::condition_variable changed_;
  std::uint64_t bytes_ = 0;
  Clock::time_point at_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EchoProbe hostProbe(const Bench& b, HostTerminals& host, const std::string& name) {
  connectReady(host, "e", b.optionsJson(false));
  hostRun(host, "e", kEchoCommand, "GO");
  host.write("e", "cat\n");
  std::this_thread::sleep_for(100ms);
  EchoProbe probe{name, [&host] {
                    host.expect("e", "k");
                    const auto start = Clock::now();
                    host.write("e", "k");
                    auto at = host.awaitExpected("e", 10s);
                    if (!at) fail("no echo");
                    return ms(*at - start);
                  }};
  probe.cpuOf = host.link().hostPid();
  return probe;
}

EchoProbe sshProbe(const Bench& b, OpenSshShell::Link link, const std::string& name) {
  auto ssh = std::make_shared<OpenSshShell>(b.config, b.sshArgs(false), link);
  sshRun(*ssh, kEchoCommand, "GO");
  ssh->write("cat\n");
  std::this_thread::sleep_for(100ms);
  (void)ssh->readSome(0ms);
  auto reader = std::make_shared<ThreadedReader>(ssh);
  EchoProbe probe{name, [reader] {
                    const auto seen = reader->bytes();
                    const auto start = Clock::now();
                    reader->ssh().write("k");
                    auto at = reader->awaitBeyond(seen, 10s);
                    if (!at) fail("ssh: no echo");
                    return ms(*at - start);
                  }};
  probe.cpuOf = ssh->pid();
  return probe;
}

// The SSH layer alone, in this process: what the host adds on top of it is the bridge's and the
// session's share.
EchoProbe layerProbe(const Bench& b) {
  using namespace velnor;
  ssh::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = b.port;
  auto key = ssh::parseOpenSshPrivateKey(testing::readText(b.account->ed25519Key), std::nullopt, "ssh-ed25519");
  if (!key) fail("key");
  o.auth = ssh::PublicKeyAuth{b.account->user, *key};
  o.hostKeyHook = [](const ssh::HostKey&) -> platform::Result<void> { return {}; };
  o.timeout = 10s;
  auto client = std::make_shared<ssh::Client>(o);
  if (!client->connect()) fail("layer connect");
  auto shell = client->openShell({});
  if (!shell) fail("layer shell");
  std::shared_ptr<ssh::Channel> sh = *shell;
  (void)sh->write(std::string(kEchoCommand) + printMarker("GO"));
  std::string seen;
  while (seen.find(marker("GO")) == std::string::npos) {
    auto chunk = sh->read();
    if (!chunk || !*chunk) fail("layer: no marker");
    seen += (*chunk)->bytes;
  }
  (void)sh->write("cat\n");
  std::this_thread::sleep_for(100ms);
  return {"SSH layer in-process", [client, sh] {
            const auto start = Clock::now();
            (void)sh->write("k");
            std::size_t got = 0;
            while (got == 0) {
              auto chunk = sh->read();
              if (!chunk || !*chunk) fail("layer: no echo");
              got += (*chunk)->bytes.size();
            }
            return ms(Clock::now() - start);
          }};
}

// The bridge alone: a call that finds no session, answered at once.
EchoProbe bridgeProbe(HostTerminals& host, const std::string& name) {
  return {name + " bridge call", [&host] {
            auto took = host.idleCall(10s);
            if (!took) fail("no answer");
            return ms(*took);
          }};
}

// Turns of 100 keys, probe after probe, so that a change in the machine's load hits all alike.
void runEcho(const Bench& b, std::vector<EchoProbe>& probes) {
  for (auto& p : probes) {
    for (int i = 0; i < kWarmKeys; ++i) p.key();
  }
  for (int done = 0; done < b.s.keys; done += kKeysPerTurn) {
    for (auto& p : probes) {
      const ProcessUse before = p.cpuOf != 0 ? useOf(p.cpuOf) : ProcessUse{};
      for (int i = 0; i < kKeysPerTurn; ++i) p.samples.push_back(p.key());
      if (p.cpuOf == 0) continue;
      const ProcessUse after = useOf(p.cpuOf);
      p.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
      // A thread that started or ended within the turn counts from zero or not at all.
      for (const auto& [name, count] : after.switches) {
        const auto was = before.switches.find(name);
        p.switches[name] += count - (was != before.switches.end() ? was->second : Switches{});
      }
      for (const auto& [name, cpu] : after.cpuByThread) {
        const auto was = before.cpuByThread.find(name);
        p.cpuByThread[name] += cpu - (was != before.cpuByThread.end() ? was->second : 0);
      }
    }
  }
}

double switchesPerKey(const EchoProbe& p) {
  long total = 0;
  for (const auto& [name, count] : p.switches) total += count.total();
  return static_cast<double>(total) / static_cast<double>(p.samples.size());
}

Echo summarize(const EchoProbe& p) {
  Echo e{percentile(p.samples, 0.5), percentile(p.samples, 0.99)};
  e.keys = p.samples.size();
  for (double sample : p.samples) {
    e.max = std::max(e.max, sample);
    e.slow += sample > kSlowKeyMs;
  }
  return e;
}

void reportStalls(const std::string& what, const Echo& e) {
  std::printf("%-48s max %.3f ms, %zu of %zu keys over %.0f ms\n", (what + ": keystroke echo").c_str(), e.max, e.slow,
              e.keys, kSlowKeyMs);
}

// `cat` of the text file in the pty, from the typed command to the marker after it.
double hostOutput(const Bench& b, HostTerminals& host) {
  connectReady(host, "t", b.optionsJson(false));
  hostRun(host, "t", "", "RDY");
  const auto before = host.bytes("t");
  const auto took = hostRun(host, "t", "cat " + b.file + "; ", "END", 600s);
  if (host.bytes("t") - before < (b.s.mib << 20)) fail("output short");
  endSession(host, "t");
  return static_cast<double>(b.s.mib << 20) / 1e6 / std::chrono::duration<double>(took).count();
}

double sshOutput(const Bench& b) {
  OpenSshShell ssh(b.config, b.sshArgs(false));
  sshRun(ssh, "", "RDY");
  const auto before = ssh.bytes();
  const auto took = sshRun(ssh, "cat " + b.file + "; ", "END", 600s);
  if (ssh.bytes() - before < (b.s.mib << 20)) fail("ssh: output short");
  return static_cast<double>(b.s.mib << 20) / 1e6 / std::chrono::duration<double>(took).count();
}

struct ProcessCounts {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
};

ProcessCounts counts(pid_t pid) {
  ProcessCounts c;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) c.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "task", ec)) ++c.threads;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "fd", ec)) ++c.fds;
  return c;
}

// Sessions open at once in one host: memory each adds, and what is left after all have ended.
void idleSessions(const Bench& b, const std::string& transport) {
  auto host = startHost(b, transport);
  const pid_t pid = host->link().hostPid();
  // A first session brings up what every session shares (threads, the SSH library).
  connectReady(*host, "warm", b.optionsJson(false));
  endSession(*host, "warm");
  std::this_thread::sleep_for(300ms);
  const ProcessCounts base = counts(pid);
  const int endedBefore = host->ended();
  const auto start = Clock::now();
  // At most 50 handshakes at once, well inside sshd's unauthenticated-connection limit.
  constexpr int kInFlight = 50;
  int readyCount = 0;
  for (int i = 0; i < b.s.sessions; ++i) {
    host->connect("i" + std::to_string(i), b.optionsJson(false));
    if (i >= kInFlight - 1) {
      const std::string id = "i" + std::to_string(i - kInFlight + 1);
      for (auto st = host->nextStatus(id, 60s); st && *st != "ready"; st = host->nextStatus(id, 60s)) {
        if (!st->starts_with("connecting")) fail(id + ": " + *st);
      }
      ++readyCount;
    }
  }
  for (int i = std::max(0, b.s.sessions - kInFlight + 1); i < b.s.sessions; ++i) {
    const std::string id = "i" + std::to_string(i);
    for (auto st = host->nextStatus(id, 60s); st && *st != "ready"; st = host->nextStatus(id, 60s)) {
      if (!st->starts_with("connecting")) fail(id + ": " + *st);
    }
    ++readyCount;
  }
  const double openMs = ms(Clock::now() - start);
  std::this_thread::sleep_for(500ms);
  const ProcessCounts open = counts(pid);
  for (int i = 0; i < b.s.sessions; ++i) host->disconnect("i" + std::to_string(i));
  const auto deadline = Clock::now() + 30s;
  while (host->ended() - endedBefore < b.s.sessions && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const int ended = host->ended() - endedBefore;
  ProcessCounts after = counts(pid);
  while ((after.threads > base.threads || after.fds > base.fds) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    after = counts(pid);
  }
  std::printf("%s: %d idle sessions ready in %.0f ms; RSS %ld -> %ld KiB, %.1f KiB per session (target < 1024)\n",
              transport.c_str(), readyCount, openMs, base.rssKiB, open.rssKiB,
              static_cast<double>(open.rssKiB - base.rssKiB) / b.s.sessions);
  std::printf("%s: threads %ld -> %ld -> %ld, descriptors %ld -> %ld -> %ld (before, open, after %d ended)%s\n",
              transport.c_str(), base.threads, open.threads, after.threads, base.fds, open.fds, after.fds, ended,
              after.threads > base.threads || after.fds > base.fds ? "  LEFT OVER" : "");
  std::fflush(stdout);
}

void writeTextFile(const std::string& path, std::uint64_t bytes) {
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    block += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog 0123456789\n";
  }
  block.resize(1u << 20);
  block.back() = '\n';
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t n = 0; n < bytes; n += block.size()) out.write(block.data(), std::ssize(block));
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void run(Bench& b) {
  const bool haveHost = fs::exists(b.s.velnor);
  if (!haveHost) std::printf("(no host binary at %s: host rows skipped)\n", b.s.velnor.c_str());
  std::vector<std::pair<std::string, std::unique_ptr<HostTerminals>>> hosts;
  for (const std::string transport : {"stdio", "ws"}) {
    if (haveHost && Settings::listed(b.s.transports, transport)) hosts.emplace_back(transport, startHost(b, transport));
  }
  if (Settings::listed(b.s.only, "connect")) {
    for (auto& [transport, host] : hosts) {
      connectTimes(b, *host, transport, false);
      connectTimes(b, *host, transport, true);
    }
  }
  if (Settings::listed(b.s.only, "echo")) {
    std::vector<EchoProbe> probes;
    probes.push_back(sshProbe(b, OpenSshShell::Link::pipes, "ssh -tt"));
    // The page's link is TCP: the same client with its terminal on loopback TCP shows what
    // that link costs by itself.
    probes.push_back(sshProbe(b, OpenSshShell::Link::tcp, "ssh -tt on TCP"));
    probes.push_back(layerProbe(b));
    std::vector<std::pair<std::string, std::unique_ptr<HostTerminals>>> others;
    if (!b.s.before.empty()) {
      for (const auto& [transport, host] : hosts) {
        others.emplace_back("before " + transport, startHost(b, transport, b.s.before));
      }
    }
    for (auto* list : {&hosts, &others}) {
      for (auto& [name, host] : *list) {
        probes.push_back(hostProbe(b, *host, name));
        probes.push_back(bridgeProbe(*host, name));
      }
    }
    runEcho(b, probes);
    const Echo theirs = summarize(probes[0]);
    const Echo onTcp = summarize(probes[1]);
    const Echo layer = summarize(probes[2]);
    const auto perKey = [](const EchoProbe& p) { return p.cpuSeconds * 1e6 / static_cast<double>(p.samples.size()); };
    std::printf("%-48s openssh p50 %.3f ms, p99 %.3f ms\n", "ssh -tt: keystroke echo", theirs.p50, theirs.p99);
    reportStalls("ssh -tt", theirs);
    std::printf("%-48s %.2f context switches per key\n", "ssh -tt: client", switchesPerKey(probes[0]));
    std::printf("%-48s p50 %.3f ms (%.2fx of pipes), CPU per key %.1f us (%.2fx)\n", "ssh -tt on TCP: keystroke echo",
                onTcp.p50, onTcp.p50 / theirs.p50, perKey(probes[1]), perKey(probes[1]) / perKey(probes[0]));
    for (std::size_t i = 2; i < probes.size(); ++i) {
      const Echo ours = summarize(probes[i]);
      if (probes[i].name.ends_with("bridge call")) continue;
      // The page's link is TCP, whose floor is above a pipe's: its target allows for that.
      const char* target = probes[i].name.ends_with("ws") ? "1.3x" : "1.2x";
      report(probes[i].name + ": keystroke echo p50 (target <= " + target + ")", ours.p50, theirs.p50, "ms");
      report(probes[i].name + ": keystroke echo p99 (target <= 1.5x)", ours.p99, theirs.p99, "ms");
      reportStalls(probes[i].name, ours);
      if (probes[i].name.ends_with("ws")) {
        report(probes[i].name + ": echo p50 against ssh -tt on TCP", ours.p50, onTcp.p50, "ms");
        report(probes[i].name + ": CPU per key against ssh -tt on TCP", perKey(probes[i]), perKey(probes[1]), "us");
      }
      if (probes[i].cpuOf != 0) {
        report(probes[i].name + ": client CPU per key (target <= 1.5x)", perKey(probes[i]), perKey(probes[0]), "us");
        report(probes[i].name + ": context switches per key", switchesPerKey(probes[i]), switchesPerKey(probes[0]), "");
        // Per thread: sleeps + preemptions per key, and its CPU per key.
        std::printf("%-48s", (probes[i].name + ": of them per thread").c_str());
        for (const auto& [name, count] : probes[i].switches) {
          if (count.total() <= 0) continue;
          const auto keys = static_cast<double>(probes[i].samples.size());
          std::printf(" %s %.2f+%.2f (%.0f us)", name.c_str(), static_cast<double>(count.voluntary) / keys,
                      static_cast<double>(count.preempted) / keys, probes[i].cpuByThread[name] * 1e6 / keys);
        }
        std::printf("\n");
      }
      if (i == 2) continue;
      // The host runs the same SSH layer: what it takes beyond the layer alone is the bridge's
      // and the session's (input queue, events) part.
      // Of that, the bridge's own round trip (a call answered without a session) is measured
      // beside it; the rest is the session's path (input into the shell channel, output events).
      const Echo bridge = summarize(probes[i + 1]);
      std::printf("%-48s p50 %.3f ms (%.0f%% of the host's echo), p99 %.3f ms\n",
                  (probes[i].name + ": host beyond the SSH layer").c_str(), ours.p50 - layer.p50,
                  100 * (ours.p50 - layer.p50) / ours.p50, ours.p99 - layer.p99);
      std::printf("%-48s p50 %.3f ms, p99 %.3f ms; the session's part p50 %.3f ms\n",
                  (probes[i].name + ": of it the bridge's round trip").c_str(), bridge.p50, bridge.p99,
                  ours.p50 - layer.p50 - bridge.p50);
    }
    for (auto* list : {&hosts, &others}) {
      for (auto& [name, host] : *list) endSession(*host, "e");
    }
  }
  if (Settings::listed(b.s.only, "output")) {
    // Alternating sides, three times each; the median of each side.
    std::vector<std::vector<double>> rates(hosts.size() + 1);
    for (int round = 0; round < 3; ++round) {
      rates[0].push_back(sshOutput(b));
      for (std::size_t i = 0; i < hosts.size(); ++i) rates[i + 1].push_back(hostOutput(b, *hosts[i].second));
    }
    std::printf("%-48s openssh %9.3f MB/s (median of 3)\n", "ssh -tt: cat in the pty", percentile(rates[0], 0.5));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      report(hosts[i].first + ": cat " + std::to_string(b.s.mib) + " MiB in the pty (target >= 0.9x)",
             percentile(rates[i + 1], 0.5), percentile(rates[0], 0.5), "MB/s");
    }
  }
  hosts.clear();
  if (haveHost && Settings::listed(b.s.only, "idle")) {
    for (const std::string transport : {"stdio", "ws"}) {
      if (Settings::listed(b.s.transports, transport)) idleSessions(b, transport);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--velnor")
      b.s.velnor = value;
    else if (key == "--before")
      b.s.before = value;
    else if (key == "--mib")
      b.s.mib = std::stoull(value);
    else if (key == "--keys")
      b.s.keys = std::stoi(value);
    else if (key == "--connects")
      b.s.connects = std::stoi(value);
    else if (key == "--sessions")
      b.s.sessions = std::stoi(value);
    else if (key == "--only")
      b.s.only = value;
    else if (key == "--transports")
      b.s.transports = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (auto why = velnor::testing::serversUnavailable()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  velnor::testing::raiseFileLimit(static_cast<unsigned>(8 * b.s.sessions + 256));
  try {
    b.account = &velnor::testing::testAccount();
    velnor::testing::SshdOptions options;
    options.maxStartups = b.s.sessions + 50;
    options.logLevel = "ERROR";
    velnor::testing::SshdServer sshd(options);
    b.port = sshd.port();
    b.dir = fs::temp_directory_path() / ("velnor-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(b.dir);
    fs::permissions(b.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    b.keyJson = json::serialize(json::string(velnor::testing::readText(b.account->ed25519Key)));
    b.file = (b.dir / "text.txt").string();
    if (Settings::listed(b.s.only, "output")) writeTextFile(b.file, b.s.mib << 20);
    b.config = (b.dir / "ssh_config").string();
    std::ofstream(b.config) << "Host target hop1 hop2\n  HostName 127.0.0.1\n  Port " << b.port << "\n  User "
                            << b.account->user << "\n  IdentityFile " << b.account->ed25519Key.string()
                            << "\n  IdentitiesOnly yes\n  KexAlgorithms curve25519-sha256\n"
                            << "  StrictHostKeyChecking no\n  UserKnownHostsFile " << (b.dir / "known_hosts").string()
                            << "\n  BatchMode yes\n  LogLevel ERROR\n";
    std::printf("loopback sshd on port %d, key login (Ed25519); OpenSSH offers curve25519-sha256 as the host does\n",
                b.port);
    run(b);
    fs::remove_all(b.dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velnor_session_bench: %s\n", e.what());
    if (!b.dir.empty()) fs::remove_all(b.dir);
    return 1;
  }
  return 0;
}
