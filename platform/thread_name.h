#pragma once
// Names the current thread, as debuggers, top -H and perf show it.

#include <pthread.h>

#include <string_view>

namespace velnor::platform {

// Linux keeps 15 characters; the rest is cut off. Cannot fail, so a thread's entry may call it
// before anything else.
inline void nameThisThread(std::string_view name) noexcept {
  char cut[16] = {};
  name.copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace velnor::platform
