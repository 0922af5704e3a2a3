// The full load run (tests/integration/faults/load_run.h) with its figures.
#include <cstdio>
#include <cstdlib>

#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/faults/load_run.h"

// Takes three optional positions: shells, transfers and MiB per transfer; those left out keep
// LoadPlan's defaults. Exits with 0 when the run reports no problems, 1 when it reports some, and
// 2 when the servers are unavailable.
int main(int argc, char** argv) {
  using namespace velnor::testing;
  if (auto why = serversUnavailable()) {
    std::fprintf(stderr, "load_bench: %s\n", why->c_str());
    return 2;
  }
  LoadPlan plan;
  if (argc > 1) plan.shells = std::atoi(argv[1]);
  if (argc > 2) plan.transfers = std::atoi(argv[2]);
  // The shift turns MiB into bytes: 8 becomes 8,388,608.
  if (argc > 3) plan.transferBytes = static_cast<std::size_t>(std::atoi(argv[3])) << 20;
  // The memory after: once the host's trimmer has given back what it will.
  plan.afterTrim = true;
  SshdOptions options;
  // Grows with the plan, so that logins arriving together stay under the limit: 100 shells and 4
  // transfer sessions give 114.
  options.maxStartups = plan.shells + plan.transferSessions + 10;
  options.maxSessions = 20;
  options.logLevel = "ERROR";
  SshdServer sshd(options);
  const auto r = runLoad(plan, sshd.port());
  const double mb = r.transferMB + r.terminalMB;
  std::printf("load: %d shells x %d lines, %d transfers of %zu MiB on %d sessions\n", plan.shells, plan.linesPerShell,
              plan.transfers, plan.transferBytes >> 20, plan.transferSessions);
  // One final status is expected per shell and per transfer session, hence the sum.
  std::printf("  whole: %d/%d shells, %d/%d transfers, %d/%d final statuses, %zu problems\n", r.shellsWhole,
              plan.shells, r.transfersWhole, plan.transfers, r.finalStatuses, plan.shells + plan.transferSessions,
              r.problems.size());
  std::printf("  time %.1f s; transfers %.1f MB (%.1f MB/s), terminal %.1f MB (%.1f MB/s)\n", r.seconds, r.transferMB,
              r.transferMB / r.seconds, r.terminalMB, r.terminalMB / r.seconds);
  // A run that moved nothing prints 0 here instead of dividing by zero.
  std::printf("  host CPU %.1f s = %.3f s per MB moved\n", r.cpuSeconds, mb > 0 ? r.cpuSeconds / mb : 0.0);
  std::printf("  threads %d -> peak %d -> after %d; descriptors %d -> %d -> %d\n", r.baseline.threads, r.peak.threads,
              r.after.threads, r.baseline.fds, r.peak.fds, r.after.fds);
  std::printf("  RSS %.1f MB -> peak %.1f MB -> after %.1f MB\n", megabytes(r.baseline.rssKb),
              megabytes(r.peak.peakRssKb), megabytes(r.after.rssKb));
  // Prints at most 20 problems; the count above and the exit status cover the full list.
  for (std::size_t i = 0; i < r.problems.size() && i < 20; ++i) std::printf("  problem: %s\n", r.problems[i].c_str());
  return r.problems.empty() ? 0 : 1;
}
