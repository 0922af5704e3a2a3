#pragma once
// One load run against one host: many shells printing at once and many transfers on a few
// sessions, everything checked (every line of every shell in order, every file by SHA-256, one
// final event each) and the host's figures sampled. Shared by the CI test and bench/load.

#include <cstddef>
#include <string>
#include <vector>

#include "tests/integration/faults/bridge_peer.h"

namespace velnor::testing {

struct LoadPlan {
  int shells = 200;
  int linesPerShell = 20000;  // `seq 1 N` in every shell at once
  int transferSessions = 10;
  int transfers = 50;  // spread over the transfer sessions; even ones download, odd ones upload
  std::size_t transferBytes = std::size_t{20} << 20;
  // When set, the settling after the run also waits (bounded) for RSS to come within
  // 2x the baseline plus 20 MB: the host gives memory back on a timer, not at once.
  bool settleMemory = false;
  // When set, `after` is read only once the host's memory trimmer has run a whole round after
  // the settling (bounded): what the host keeps, not what it has yet to give back.
  bool afterTrim = false;
};

inline long memoryTargetKb(long baselineKb) { return 2 * baselineKb + 20L * 1024; }

struct LoadResult {
  std::vector<std::string> problems;  // empty when nothing was lost
  int shellsWhole = 0;                // every line, in order, and the end marker
  int finalStatuses = 0;              // sessions that sent exactly one final status
  int transfersWhole = 0;             // sftpDone ok and the SHA-256 equal
  double seconds = 0;                 // from the first connect to the last final event
  double transferMB = 0;
  double terminalMB = 0;
  ProcessFigures baseline;  // after start, before any session
  ProcessFigures peak;      // the largest threads, descriptors and RSS seen while running
  ProcessFigures after;     // once every session ended
  double cpuSeconds = 0;    // the host's, over the run
};

inline double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

// Runs the plan against sshd on 127.0.0.1:`port` as the test account. Never throws for a
// problem of the run: it lands in `problems`.
LoadResult runLoad(const LoadPlan& plan, int port);

}  // namespace velnor::testing
