#pragma once
// Whether a thread of this process sleeps in a blocking wait: what proves that a call blocks,
// where a pause only shows that it has not finished yet (a loaded machine may not have run it).

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velnor::testing {

// The state letter of thread `tid` of this process ('R', 'S', ...), or 0 when it is gone.
inline char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses: the state follows the last ')'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// Waits up to `limit` until the thread whose id `tid` holds (0 until it has started) is asleep
// in several checks in a row: blocked, not merely held up, which shows as runnable ('R').
// `still` is checked each time as well (a counter that must not move, say).
template <class Still>
bool waitAsleep(const std::atomic<pid_t>& tid, Still still,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int inRow = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t id = tid.load();
    inRow = id != 0 && threadState(id) == 'S' && still() ? inRow + 1 : 0;
    if (inRow == 5) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
inline bool waitAsleep(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return waitAsleep(
      tid, [] { return true; }, limit);
}

}  // namespace velnor::testing
