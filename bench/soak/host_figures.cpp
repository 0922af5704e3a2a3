/*
 * Samples a process's memory, descriptors and threads from /proc, and polls those samples until
 * the process is at rest. Only the two counts decide when that is; memory is merely reported from
 * the last sample.
 */
#include "bench/soak/host_figures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velnor::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A directory that can't be opened counts as 0; an error midway ends the count.
int entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

HostFigures figuresOf(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  return HostFigures{rssKb(pid), entries(proc / "fd"), entries(proc / "task")};
}

HostFigures settledFigures(pid_t pid, const std::optional<HostFigures>& floor) {
  const auto start = Clock::now();
  HostFigures last = figuresOf(pid);
  auto sameSince = start;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    const HostFigures now = figuresOf(pid);
    const auto at = Clock::now();
    if (now.fds != last.fds || now.threads != last.threads) sameSince = at;
    last = now;
    const bool ticked = at - start >= 2100ms;
    const bool atFloor = floor && now.fds <= floor->fds && now.threads <= floor->threads;
    // If the counts last changed at 1.8 s, this returns at about 2.8 s, or about 2.1 s when they
    // are at the floor.
    if (ticked && (atFloor || at - sameSince >= 1s)) return now;
    if (at - start >= 10s) return now;
  }
}

}  // namespace velnor::bench
