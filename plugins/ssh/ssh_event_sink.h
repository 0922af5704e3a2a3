#pragma once
// How a session reports to its plugin. Sessions hold it weakly and never keep the plugin alive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "platform/result.h"
#include "plugins/ssh/background_task.h"

namespace velnor::plugins {

class SshSession;

// Thread safety: any thread. Implementations send events without holding their lock.
class SshEventSink {
 public:
  virtual ~SshEventSink() = default;
  // Sends `name` only while `session` is the current session for its id (or no session is).
  virtual void emitIfCurrent(const SshSession& session, std::string_view name, bridge::Object payload) = 0;
  // Sends `name` unconditionally.
  virtual void emitAlways(std::string_view name, bridge::Object payload) = 0;
  // Drops the entry for `id` only if it is `session` itself.
  virtual void removeSession(const std::string& id, const SshSession& session) = 0;
  // Starts work of a session (a transfer) in the task set the plugin waits for when it goes.
  virtual platform::Result<std::shared_ptr<TaskHandle>> startTask(std::function<void()> work) {
    return TaskSet::process().start(std::move(work));
  }
};

}  // namespace velnor::plugins
