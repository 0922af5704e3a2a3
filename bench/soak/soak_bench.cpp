// A long day's work through one host, in rounds, against one sshd on loopback (needs root):
//   ninja velnor soak_bench && ./bench/soak/soak_bench [--minutes 10] [--rss-slack-mb 10] [--late-slack-mb 1] [--wrap
//   "valgrind ..."]
// Each round opens, types into, resizes and closes shells, runs commands and the SFTP file
// methods, uploads and downloads (some cancelled), fails to connect (wrong password, refused
// port), cancels a stuck connect, goes through a jump host, and uses the secure store, key
// generation and TCP sockets. After each round it prints the host's RSS, descriptors and
// threads; at the end, their growth from round 2 to the last (and RSS's over the second half).
// Exit 1 when descriptors or threads grew at all, RSS grew by more than its slack, or the work
// itself went wrong.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/host_figures.h"
#include "bench/soak/soak_work.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/fixtures/tcp_peers.h"

namespace fs = std::filesystem;
using namespace velnor::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  double minutes = 10;
  // Freed memory stays with the host until 8 MiB fewer are in use than at the last peak (its
  // MemoryTrimmer's slack, against page-fault churn): up to that much RSS is kept by design
  // once some round peaked that high, and round 2 has not seen every peak yet. 2 MiB more for
  // the session threads' stacks that glibc keeps for reuse and the arena's fragments.
  double rssSlackMb = 10;
  // By the second half that level has been reached (it was flat to 20 KiB over 150 rounds): a
  // leak of a few KiB a round shows there, under the first slack.
  double lateSlackMb = 1;
  std::vector<std::string> wrapper;  // words run before the host, split at spaces
};

// The host is started by execve, which does not search PATH.
std::string onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? std::string(path) : std::string());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return (fs::path(dir) / program).string();
  }
  return program;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--minutes") {
      s.minutes = std::atof(argv[i + 1]);
    } else if (key == "--rss-slack-mb") {
      s.rssSlackMb = std::atof(argv[i + 1]);
    } else if (key == "--late-slack-mb") {
      s.lateSlackMb = std::atof(argv[i + 1]);
    } else if (key == "--wrap") {
      std::istringstream words(argv[i + 1]);
      for (std::string w; words >> w;) s.wrapper.push_back(w);
      if (!s.wrapper.empty()) s.wrapper[0] = onPath(s.wrapper[0]);
    } else {
      std::fprintf(stderr, "soak_bench: unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  return s;
}

void print(int round, double seconds, const HostFigures& f, std::size_t problems) {
  std::printf("round %3d  %6.0f s  rss %8ld KiB  fds %4d  threads %3d  problems %zu\n", round, seconds, f.rssKb, f.fds,
              f.threads, problems);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  // A host that died shows as a problem, not as this process killed by its closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto why = velnor::testing::serversUnavailable()) {
    std::fprintf(stderr, "soak_bench: %s\n", why->c_str());
    return 2;
  }
  velnor::testing::SshdOptions options;
  options.logLevel = "ERROR";
  options.maxSessions = 20;
  velnor::testing::SshdServer sshd(options);
  velnor::testing::RefusedPort refused;
  velnor::testing::TestServer silent(velnor::testing::TestServer::Mode::silent);
  velnor::testing::TestServer echo(velnor::testing::TestServer::Mode::echo);
  const fs::path remote = velnor::testing::testAccount().home / ("soak-" + std::to_string(::getpid()));

  std::vector<std::string> problems;
  std::vector<HostFigures> figures;
  {
    velnor::testing::HostPeer host(settings.wrapper);
    SoakContext context(host, SoakPorts{sshd.port(), refused.port(), silent.port(), echo.port()}, remote);
    prepareFiles(context);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double, std::ratio<60>>(settings.minutes);
    print(0, 0, settledFigures(host.pid(), std::nullopt), 0);
    for (int round = 1; round <= 3 || Clock::now() < until; ++round) {
      {
        std::jthread shells([&] { shellWork(context, round); });
        std::jthread files([&] { fileWork(context, round); });
        localWork(context, round);
      }
      // Terminal output and progress nobody took: the peer's own memory, not the host's.
      host.clearEvents();
      const auto found = context.takeProblems();
      for (const auto& p : found) std::printf("  problem: %s\n", p.c_str());
      problems.insert(problems.end(), found.begin(), found.end());
      figures.push_back(settledFigures(host.pid(), figures.size() >= 2 ? std::optional(figures[1]) : std::nullopt));
      print(round, std::chrono::duration<double>(Clock::now() - start).count(), figures.back(), found.size());
      if (host.waitOutputEnd(std::chrono::milliseconds(0))) {
        problems.emplace_back("the host ended in round " + std::to_string(round));
        std::printf("  problem: %s\n", problems.back().c_str());
        break;
      }
    }
    // A page that goes away: the host ends on its own (and a profiler around it writes its report).
    host.endInput();
    if (const int status = host.waitExit(); status != 0) {
      problems.push_back("host exit status " + std::to_string(status));
      std::printf("  problem: %s\n", problems.back().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(remote, ec);

  if (figures.size() < 2) {
    std::printf("no growth figures: the host ended before round 2\n");
    return 1;
  }
  const HostFigures& from = figures[1];
  const HostFigures& to = figures.back();
  const long rssGrowth = to.rssKb - from.rssKb;
  std::printf("growth from round 2 to round %zu: rss %+ld KiB (slack %.0f MiB), fds %+d, threads %+d; %zu problems\n",
              figures.size(), rssGrowth, settings.rssSlackMb, to.fds - from.fds, to.threads - from.threads,
              problems.size());
  const std::size_t half = figures.size() / 2;
  const long lateGrowth = to.rssKb - figures[half].rssKb;
  std::printf("growth from round %zu to round %zu: rss %+ld KiB (slack %.0f MiB)\n", half + 1, figures.size(),
              lateGrowth, settings.lateSlackMb);
  const bool grew = to.fds > from.fds || to.threads > from.threads ||
                    static_cast<double>(rssGrowth) > settings.rssSlackMb * 1024.0 ||
                    static_cast<double>(lateGrowth) > settings.lateSlackMb * 1024.0;
  return grew || !problems.empty() ? 1 : 0;
}
