#pragma once
// What /proc tells of the host between soak rounds: resident memory, open descriptors, threads.

#include <sys/types.h>

#include <optional>

namespace velnor::bench {

struct HostFigures {
  long rssKb = 0;
  int fds = 0;      // entries of /proc/PID/fd
  int threads = 0;  // entries of /proc/PID/task
};

// Figures of `pid`; all zero when it is gone.
HostFigures figuresOf(pid_t pid);

// The figures once the host came to rest after a round: ended sessions' threads take a moment to
// be joined and the trimmer gives freed memory back on its own one-second tick. Waits until the
// threads and descriptors are back at `floor` (when given) and two trimmer ticks passed, or until
// they stayed the same for a second; at most ten seconds.
HostFigures settledFigures(pid_t pid, const std::optional<HostFigures>& floor);

}  // namespace velnor::bench
