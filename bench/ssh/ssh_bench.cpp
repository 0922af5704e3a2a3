// Benchmarks of the SSH layer beside OpenSSH's clients, against the same sshd in one run:
// pty throughput, keystroke echo, connect time (direct, two jump hosts), SFTP 32 KiB reads
// and 256 KiB writes. Prints one line per figure: ours, OpenSSH's, and the ratio.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ssh/client.h"
#include "platform/ssh/private_key.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "tests/fixtures/ssh_servers.h"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

const velnor::testing::TestAccount* account;
std::string configPath;
int port;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// v must not be empty. An even count takes the upper of the two middle values: 10 runs give index
// 5, the sixth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The clock covers all of f, including the connections it opens and the locals it destroys on
// return. The median keeps one slow run from moving the figure; runs must be at least 1.
double timeIt(const std::function<void()>& f, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(seconds(Clock::now() - start));
  }
  return median(times);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::string opensshBase(const std::string& tool) {
  // ssh takes the port as -p, sftp as -P. -F makes both read the benchmark's own config in place
  // of the user's.
  return tool + " -F " + configPath + (tool == "ssh" ? " -p " : " -P ") + std::to_string(port);
}

ssh::ConnectOptions options() {
  ssh::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  auto key = ssh::parseOpenSshPrivateKey(velnor::testing::readText(account->ed25519Key), std::nullopt, "ssh-ed25519");
  o.auth = ssh::PublicKeyAuth{account->user, *key};
  // Accepts every host key, as StrictHostKeyChecking no does in the config that main writes for
  // OpenSSH.
  o.hostKeyHook = [](const ssh::HostKey&) -> platform::Result<void> { return {}; };
  o.timeout = std::chrono::seconds(10);
  return o;
}

// With via, the new client goes through that client, which must already be connected. A failure
// ends the program, so callers use the result unchecked.
std::shared_ptr<ssh::Client> connect(ssh::Client* via = nullptr) {
  auto c = std::make_shared<ssh::Client>(options());
  auto ok = via ? c->connect(*via) : c->connect();
  if (!ok) {
    std::fprintf(stderr, "connect: %s\n", ok.error().message.c_str());
    std::exit(1);
  }
  return c;
}

void report(const char* what, double ours, double theirs, const char* unit, bool higherIsBetter) {
  // The division is turned round for times, so a ratio above 1 means ours did better either way:
  // 200 against 100 MB/s and 5 against 10 ms both print 2.00x.
  std::printf("%-34s ours %10.3f %-5s openssh %10.3f %-5s ratio %.2fx %s\n", what, ours, unit, theirs, unit,
              higherIsBetter ? ours / theirs : theirs / ours, higherIsBetter ? "(ours/openssh)" : "(openssh/ours)");
  std::fflush(stdout);
}

// Runs `ssh -tt` with pipes for stdin and stdout.
struct Child {
  pid_t pid;
  int in;
  int out;
};
Child spawnSsh(const std::string& remote) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // -tt forces a pty although stdin is a pipe. The command is wrapped in single quotes for sh,
    // so remote must not contain one.
    std::string cmd = opensshBase("ssh") + " -tt 127.0.0.1 '" + remote + "'";
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

constexpr std::size_t kPtyBytes = 64 << 20;

void ptyThroughput() {
  // Typed into an interactive shell, so the final exit is what ends that shell and lets drain()
  // finish.
  const std::string remote = "stty raw -echo; head -c " + std::to_string(kPtyBytes) + " /dev/zero; exit";
  double ours = timeIt(
      [&] {
        auto c = connect();
        auto sh = c->openShell({});
        (void)(*sh)->write(remote + "\n");
        std::size_t n = 0;
        (void)(*sh)->drain([&](ssh::Chunk&& chunk) { n += chunk.bytes.size(); });
      },
      3);
  double theirs = timeIt(
      [&] {
        shell(opensshBase("ssh") + " -tt 127.0.0.1 'head -c " + std::to_string(kPtyBytes) + " /dev/zero' > /dev/null");
      },
      3);
  // 64 MiB is 67.1 MB at 1e6 bytes each, so a run of 0.5 s gives 134.2 MB/s.
  const double mb = static_cast<double>(kPtyBytes) / 1e6;
  report("pty output throughput", mb / ours, mb / theirs, "MB/s", true);
}

void keystrokeEcho() {
  constexpr int kKeys = 400;
  // raw hands cat each byte without waiting for a newline, and -echo leaves cat as the only source
  // of the returned byte. READY is printed once both are in force.
  const std::string remote = "stty raw -echo; echo READY; cat";
  std::vector<double> ours, theirs;
  {
    auto c = connect();
    auto sh = c->openShell({});
    (void)(*sh)->write(remote + "\n");
    std::string seen;
    // The shell may echo the typed command, where a semicolon follows READY. Only a line end after
    // it marks the output of echo itself.
    while (seen.find("READY\r\n") == std::string::npos && seen.find("READY\n") == std::string::npos) {
      seen += (*(*sh)->read())->bytes;
    }
    for (int i = 0; i < kKeys; ++i) {
      auto start = Clock::now();
      (void)(*sh)->write("k");
      std::size_t got = 0;
      while (got < 1) got += (*(*sh)->read())->bytes.size();
      ours.push_back(seconds(Clock::now() - start) * 1000);
    }
  }
  {
    Child child = spawnSsh(remote);
    std::string seen;
    char buf[4096];
    // Plain READY is enough here, as the command is an argument of ssh and is not typed into a
    // shell. End of file or a read error also ends the wait.
    while (seen.find("READY") == std::string::npos) {
      ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::usleep(100'000);
    for (int i = 0; i < kKeys; ++i) {
      auto start = Clock::now();
      [[maybe_unused]] auto w = ::write(child.in, "k", 1);
      [[maybe_unused]] auto r = ::read(child.out, buf, sizeof buf);
      theirs.push_back(seconds(Clock::now() - start) * 1000);
    }
    ::close(child.in);
    ::close(child.out);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
  }
  report("keystroke echo p50", percentile(ours, 0.5), percentile(theirs, 0.5), "ms", false);
  report("keystroke echo p99", percentile(ours, 0.99), percentile(theirs, 0.99), "ms", false);
}

void connectTimes() {
  double ours = timeIt(
      [] {
        auto c = connect();
        (void)(*c->exec("true"))->drain([](ssh::Chunk&&) {});
      },
      10);
  double theirs = timeIt([] { shell(opensshBase("ssh") + " 127.0.0.1 true"); }, 10);
  report("connect + exec true, direct", ours * 1000, theirs * 1000, "ms", false);

  // Nested ProxyCommand -W (what -J expands to); -J itself refuses one server as a loop.
  const std::string first = opensshBase("ssh") + " -W %h:%p 127.0.0.1";
  // The sh that starts the outer ssh keeps these single quotes as text, because line two of the
  // nesting is put in double quotes below; the shell that runs the ProxyCommand takes them off.
  // Every hop has the same address and port, so %h:%p gives the same text at whichever level it is
  // expanded.
  const std::string second = opensshBase("ssh") + " -o ProxyCommand='" + first + "' -W %h:%p 127.0.0.1";
  ours = timeIt(
      [] {
        // Locals are destroyed in reverse order, so each client goes before the one that carries
        // it.
        auto a = connect();
        auto b = connect(a.get());
        auto t = connect(b.get());
        (void)(*t->exec("true"))->drain([](ssh::Chunk&&) {});
      },
      5);
  theirs = timeIt([&] { shell(opensshBase("ssh") + " -o ProxyCommand=\"" + second + "\" 127.0.0.1 true"); }, 5);
  report("connect + exec true, 2 jump hosts", ours * 1000, theirs * 1000, "ms", false);
}

constexpr std::size_t kFileBytes = 64 << 20;

// The writes must come first: the reads fetch the file they leave in home.
void sftpFigures(const std::string& home) {
  const std::string remote = home + "/bench.bin";
  shell("head -c " + std::to_string(kFileBytes) + " /dev/urandom > /tmp/velnor-bench.bin");
  auto c = connect();
  auto transport = c->openSftpChannel();
  auto sftp = ssh::sftp::SftpClient::start(*transport);
  if (!sftp) std::exit(1);
  std::string data = velnor::testing::readText("/tmp/velnor-bench.bin");

  double ours = timeIt(
      [&] {
        auto f = (*sftp)->open(remote, ssh::sftp::kOpenWriteCreateTruncate);
        constexpr std::size_t kPiece = std::size_t{256} * 1024;
        for (std::size_t off = 0; off < data.size(); off += kPiece) {
          (void)f->write(off, std::string_view(data).substr(off, kPiece));
        }
        (void)f->close();
      },
      3);
  double theirs = timeIt(
      [&] {
        shell("echo 'put /tmp/velnor-bench.bin " + remote + "' | " + opensshBase("sftp") +
              " -q -b - 127.0.0.1 > /dev/null");
      },
      3);
  const double mb = static_cast<double>(kFileBytes) / 1e6;
  report("sftp 256 KiB writes vs sftp put", mb / ours, mb / theirs, "MB/s", true);

  ours = timeIt(
      [&] {
        auto f = (*sftp)->open(remote, ssh::sftp::kOpenRead);
        std::uint64_t off = 0;
        for (;;) {
          auto r = f->read(off, 32 * 1024);
          if (!r || r->empty()) break;
          // Advancing by the size received, not by 32 KiB, keeps the offset right after a short
          // read.
          off += r->size();
        }
      },
      3);
  theirs = timeIt(
      [&] {
        // -R 1 allows one request in flight and -B 32768 sets its size, to match the one-by-one
        // reads above.
        shell("echo 'get " + remote + " /dev/null' | " + opensshBase("sftp") +
              " -q -R 1 -B 32768 -b - 127.0.0.1 > /dev/null");
      },
      3);
  report("sftp sequential 32 KiB reads", mb / ours, mb / theirs, "MB/s", true);
  std::remove("/tmp/velnor-bench.bin");
}

}  // namespace

int main() {
  if (auto why = velnor::testing::serversUnavailable()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  account = &velnor::testing::testAccount();
  velnor::testing::SshdServer sshd;
  port = sshd.port();
  configPath = "/tmp/velnor-bench-ssh_config";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first ssh reads it. BatchMode makes ssh fail rather than prompt.
  std::ofstream(configPath) << "Host *\n  User " << account->user << "\n  IdentityFile " << account->ed25519Key.string()
                            << "\n  KexAlgorithms curve25519-sha256\n  StrictHostKeyChecking no\n"
                            << "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n";
  std::printf("loopback, sshd on port %d, key auth, OpenSSH with -o KexAlgorithms=curve25519-sha256\n", port);
  connectTimes();
  keystrokeEcho();
  ptyThroughput();
  sftpFigures(account->home.string());
  std::remove(configPath.c_str());
  return 0;
}
