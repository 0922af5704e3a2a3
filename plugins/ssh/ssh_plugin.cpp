/*
 * Answers the page's SSH calls from a registry of sessions by id, and runs each session, and key
 * generation, as tasks the plugin can wait for. connect puts a session into the registry, later
 * calls look it up there, and retire or the session itself takes it out. Sessions report back
 * through the event sink methods, which drop events of a replaced session. mutex_ guards the
 * registry, the upload counts and the last network interface; calls into sessions and to listeners
 * are made after releasing it.
 */
#include "plugins/ssh/ssh_plugin.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "bridge/frame_sink.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "plugins/keys/key_methods.h"
#include "plugins/ssh/sftp_methods.h"

namespace velnor::plugins {

namespace {

constexpr const char* kNoDataFolderText = "Kein Datenordner verfügbar.";

// Caps at the largest int: 3000000000 becomes 2147483647. There is no lower bound, so callers pass
// only positive values.
int saturatedInt(std::int64_t value) {
  return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

SshPlugin::SshPlugin(bridge::PluginContext context) : SshPlugin(std::move(context), Hooks{}) {}

SshPlugin::SshPlugin(bridge::PluginContext context, Hooks hooks)
    : Plugin(std::move(context)), hooks_(std::move(hooks)) {
  const auto method = [this](void (SshPlugin::*fn)(const bridge::Call&)) {
    return [this, fn](const bridge::Call& call) { (this->*fn)(call); };
  };
  addMethod("connect", method(&SshPlugin::connect));
  addMethod("write", method(&SshPlugin::write));
  addMethod("resize", method(&SshPlugin::resize));
  addMethod("disconnect", [this](const bridge::Call& call) { retire(call, false); });
  // Keyboard-interactive login is refused before any prompt could exist.
  addMethod("answerKeyboardInteractive", [](const bridge::Call& call) { call->resolve(); });
  addMethod("answerPassphrase", method(&SshPlugin::answerPassphrase));
  addMethod("probe", method(&SshPlugin::probe));
  addMethod("cancelConnect", [this](const bridge::Call& call) { retire(call, true); });
  addMethod("forgetHostKey", [](const bridge::Call& call) { plugins::forgetHostKey(call); });
  // These methods are free functions taking the plugin, so each is wrapped to pass it along; the
  // function pointer is copied into the wrapper.
  for (const auto& [name, fn] : remoteFileMethods()) {
    addMethod(name, [this, fn = fn](const bridge::Call& call) { fn(*this, call); });
  }
  addMethod("generateKey", method(&SshPlugin::generateKey));
}

SshPlugin::~SshPlugin() {
  if (monitor_) monitor_->cancel();
}

void SshPlugin::load() {
  // A second load keeps the running monitor. Without a dispatcher there is no queue to deliver
  // updates on, so the network is not watched.
  if (monitor_ || context().dispatcher == nullptr) return;
  networkQueue_ = std::make_shared<platform::SerialQueue>(*context().dispatcher, kNetworkQueueLabel);
  // A factory in the hooks takes precedence over the context's.
  const auto& makeMonitor = hooks_.makeMonitor ? hooks_.makeMonitor : context().makePathMonitor;
  if (makeMonitor) monitor_ = makeMonitor();
  if (!monitor_) return;
  // Held weakly: an update after the plugin is gone does nothing.
  std::weak_ptr<bridge::Plugin> weak = weak_from_this();
  monitor_->start(networkQueue_, [weak](const platform::NetworkPath& path) {
    if (auto plugin = weak.lock()) static_cast<SshPlugin&>(*plugin).handlePath(path);
  });
}

void SshPlugin::unload() {
  if (monitor_) monitor_->cancel();
  std::map<std::string, std::shared_ptr<SshSession>, std::less<>> sessions;
  {
    // Swapping empties the registry in one step: later lookups find nothing, and the loops below
    // run without the lock, which sessions need when they call back into emitIfCurrent or
    // removeSession.
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  const auto started = std::chrono::steady_clock::now();
  // Running transfers end first, while their connections are up: an upload then removes its
  // part file from the server (or finishes), which nothing could do once the session closed.
  for (auto& [id, session] : sessions) session->files()->transfers().cancelAll();
  // All sessions share one deadline counted from started, so three slow ones together wait one
  // grace, not three. Cancelling all of them first lets their transfers wind down side by side.
  for (auto& [id, session] : sessions) (void)session->files()->transfers().waitUntilEmpty(started + kTransferGrace);
  // Nobody is left to disconnect them: end them as the user would, without a second grace.
  for (auto& [id, session] : sessions) {
    // The flag is set before the wake, so the woken session finds the reason it has to end.
    session->setClosedByUser();
    session->wake(false);
  }
  // Work in flight ends here, not under the process's exit: sessions send their last status,
  // calls such as generateKey are answered and leave no half-written files.
  sessions.clear();
  // The time spent on transfers counts against kUnloadWait. If nothing is left the difference is
  // negative, and the max below turns it into a wait of zero.
  const auto left = kUnloadWait - (std::chrono::steady_clock::now() - started);
  (void)tasks_.waitAll(
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left)));
}

void SshPlugin::emitIfCurrent(const SshSession& session, std::string_view name, bridge::Object payload) {
  // The registry alone cannot tell: the newer session may have ended before this event.
  if (session.replaced()) return;
  {
    std::lock_guard lock(mutex_);
    auto entry = sessions_.find(session.id());
    // No entry at all lets the event through: retire removes the session before it ends, and its
    // final status must still reach the page.
    if (entry != sessions_.end() && entry->second.get() != &session) return;  // a newer session took the id
  }
  notifyListeners(name, std::move(payload));
}

void SshPlugin::emitAlways(std::string_view name, bridge::Object payload) { notifyListeners(name, std::move(payload)); }

// Counts the running uploads per local path, since several may read the same file.
void SshPlugin::uploadStarted(const std::string& localPath) {
  std::lock_guard lock(mutex_);
  ++uploadsOf_[localPath];
}

void SshPlugin::uploadEnded(const std::string& localPath, bool sourceDone) {
  {
    std::lock_guard lock(mutex_);
    auto entry = uploadsOf_.find(localPath);
    // With two uploads of one path the count is 2: the first end lowers it to 1 and returns, the
    // second reaches 0 and erases the entry. The sourceDone of the last one to end therefore
    // decides whether the copy is removed.
    if (entry != uploadsOf_.end() && --entry->second > 0) return;  // another upload still reads it
    if (entry != uploadsOf_.end()) uploadsOf_.erase(entry);
  }
  if (sourceDone && context().container) (void)context().container->removePickedCopy(localPath);
}

// Compares the object as well as the id, so a session that ends late cannot remove the newer one
// that took its id.
void SshPlugin::removeSession(const std::string& id, const SshSession& session) {
  std::shared_ptr<SshSession> removed;  // released after the lock, in case it is the last owner
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(id);
  if (entry != sessions_.end() && entry->second.get() == &session) {
    removed = std::move(entry->second);
    sessions_.erase(entry);
  }
}

// connect replaces an empty id with a new UUID, so a call without a sessionId finds no session
// here.
std::shared_ptr<SshSession> SshPlugin::lookup(const bridge::PluginCall& call) const {
  const std::string id = call.getString("sessionId", "");
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(id);
  return entry == sessions_.end() ? nullptr : entry->second;
}

// A null result means the call has been answered already; the caller just returns.
std::shared_ptr<SshSession> SshPlugin::lookupOrReject(const bridge::Call& call) const {
  auto session = lookup(*call);
  if (!session) call->reject(kSessionNotFoundText);
  return session;
}

// Runs body as a task and answers the call only on failure: an error result, an exception or a
// task that could not start. On success body must have resolved the call itself.
void SshPlugin::runAsync(const bridge::Call& call, std::function<platform::Result<void>()> body,
                         platform::TaskSet& tasks) {
  auto started = tasks.start([call, body = std::move(body)] {
    try {
      auto result = body();
      if (!result) call->reject(result.error().message);
    } catch (const std::exception& exception) {
      call->reject(exception.what());
    } catch (...) {
      call->reject(kUnknownErrorText);
    }
  });
  if (!started) call->reject(started.error().message);
}

void SshPlugin::probeAll() {
  // The copied pointers keep the sessions alive while they are probed without the lock.
  std::vector<std::shared_ptr<SshSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) sessions.push_back(session);
  }
  for (const auto& session : sessions) session->probe();
}

// Tells the page about each update, but probes the sessions only when the interface changed while
// a path is available. From interface A to B changed is true; from A to offline and then to B it
// stays false, because going offline clears the remembered key. The first update has nothing to
// compare with and is no change either.
void SshPlugin::handlePath(const platform::NetworkPath& path) {
  const bool available = path.satisfied;
  std::optional<std::string> key;
  if (!path.availableInterfaces.empty()) {
    const auto& first = path.availableInterfaces.front();
    key = std::string(platform::interfaceTypeName(first.type)) + "-" + first.name;
  }
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (available) {
      changed = lastInterface_.has_value() && key != lastInterface_;  // a key of none differs too
    } else {
      key.reset();
    }
    lastInterface_ = key;
  }
  bridge::Object payload;
  payload["available"] = available;
  payload["changed"] = changed;
  notifyListeners("network", std::move(payload));
  if (changed) probeAll();
}

void SshPlugin::connect(const bridge::Call& call) {
  std::string id = call->getString("sessionId", "");
  if (id.empty()) id = platform::newUuidString();
  std::shared_ptr<SshEventSink> sink;
  if (auto self = weak_from_this().lock()) sink = std::static_pointer_cast<SshPlugin>(self);
  // Created before the registry is touched, so refused options leave a running session with the
  // same id alone.
  auto created = SshSession::create(id, sink, call->getObject(), hooks_.connector, hooks_.sftpTimeout);
  if (!created) {
    call->reject(created.error().message);
    return;
  }
  auto session = std::move(*created);
  std::shared_ptr<SshSession> older;
  {
    std::lock_guard lock(mutex_);
    // Old and new are exchanged under one lock, so no lookup finds the id missing in between.
    auto& slot = sessions_[id];
    older = std::move(slot);
    slot = session;
  }
  if (older) {
    // Its later events, the final status included, are dropped: the id is the new session's.
    older->setReplaced();
    older->setClosedByUser();
    older->wake();
  }
  // The task holds the session, which thus outlives its removal from the registry until run()
  // returns.
  auto task = tasks_.start([session] { session->run(); });
  if (!task) {
    // A session that never runs must not stay findable; if another connect has taken the id
    // meanwhile, that entry stays.
    removeSession(id, *session);
    call->reject(task.error().message);
    return;
  }
  session->setTask(std::move(*task));
  bridge::Object result;
  result["sessionId"] = id;
  call->resolve(std::move(result));
}

// Resolves even without a session, so keys typed after the end raise no error on the page.
void SshPlugin::write(const bridge::Call& call) {
  auto session = lookup(*call);
  if (session && session->write(call->getString("data", ""))) {
    // The answer may wait for the echo and leave with it: one wake-up of the page per key.
    bridge::FrameSink::HoldScope hold(ShellInput::kEchoWait);
    call->resolve();
    return;
  }
  call->resolve();
}

// Missing, zero or negative sizes are ignored, and the call still resolves.
void SshPlugin::resize(const bridge::Call& call) {
  const auto cols = call->getInt("cols");
  const auto rows = call->getInt("rows");
  if (cols && rows && *cols > 0 && *rows > 0) {
    if (auto session = lookup(*call)) session->resize(saturatedInt(*cols), saturatedInt(*rows));
  }
  call->resolve();
}

// Ends a session for disconnect and cancelConnect, which differ only in the flag set. The entry
// goes first, so a repeated call finds nothing and simply resolves.
void SshPlugin::retire(const bridge::Call& call, bool cancel) {
  const std::string id = call->getString("sessionId", "");
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard lock(mutex_);
    auto entry = sessions_.find(id);
    if (entry != sessions_.end()) {
      session = std::move(entry->second);
      sessions_.erase(entry);
    }
  }
  if (session) {
    if (cancel) {
      session->setCancelled();
    } else {
      session->setClosedByUser();
    }
    session->wake();
  }
  call->resolve();
}

void SshPlugin::answerPassphrase(const bridge::Call& call) {
  if (auto session = lookup(*call)) {
    std::string passphrase = call->getString("passphrase", "");
    session->providePassphrase(passphrase);
    platform::wipe(passphrase.data(), passphrase.size());  // the session holds its own wiping copy
  }
  call->resolve();
}

// An empty id probes all sessions; an unknown one probes none and is no error.
void SshPlugin::probe(const bridge::Call& call) {
  const std::string id = call->getString("sessionId", "");
  if (id.empty()) {
    probeAll();
  } else if (auto session = lookup(*call)) {
    session->probe();
  }
  call->resolve();
}

// Arguments and data folder are checked before the task starts, so these refusals are answered at
// once. The generation itself belongs to tasks_, which unload waits for.
void SshPlugin::generateKey(const bridge::Call& call) {
  auto request = checkGenerateKeyArgs(call);
  if (!request) return;  // rejected with the argument's text
  auto container = context().container;
  if (!container) {
    call->reject(kNoDataFolderText);
    return;
  }
  runAsync(
      call,
      [call, request = std::move(*request), container]() -> platform::Result<void> {
        auto result = plugins::generateKey(request, *container);
        if (!result) return result.error();
        call->resolve(std::move(*result));
        return {};
      },
      tasks_);
}

}  // namespace velnor::plugins
