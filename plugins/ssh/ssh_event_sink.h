#pragma once
// How a session reports to its plugin. Sessions hold it weakly and never keep the plugin alive.

#include <memory>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "platform/task_set.h"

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
  // The set for a session's own work (closing, probing, transfers), which the plugin waits for
  // when it goes.
  virtual platform::TaskSet& tasks() = 0;
  // An upload of `localPath` starts; each start is followed by one uploadEnded.
  virtual void uploadStarted(const std::string& localPath) { (void)localPath; }
  // It sent its sftpDone; `sourceDone`: it completed or was cancelled, so no retry of it needs
  // the file any more (after a failure the page may try again).
  virtual void uploadEnded(const std::string& localPath, bool sourceDone) { (void)localPath, (void)sourceDone; }
};

// The set a session's work belongs to: its plugin's while the plugin lives (`sink`, held by the
// caller while it starts the task), else the process's.
inline platform::TaskSet& taskSetOf(const std::shared_ptr<SshEventSink>& sink) {
  return sink ? sink->tasks() : platform::TaskSet::process();
}

}  // namespace velnor::plugins
