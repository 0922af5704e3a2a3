#pragma once
// Names the current thread, as debuggers, top -H and perf show it.

#include <pthread.h>

#include <string>

namespace velnor::platform {

// Linux keeps 15 characters; the rest is cut off.
inline void nameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace velnor::platform
