#pragma once
// One bridge per scene: its plugins, the wire protocol, and the call thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/frame_sink.h"
#include "bridge/plugin.h"
#include "bridge/registry.h"

namespace velnor::bridge {

// Frames larger than this are refused unread by the transports.
constexpr std::size_t kMaxFrameBytes = 64u * 1024u * 1024u;
// Received frames not yet handled, in bytes, beyond which receive() waits: a page that sends
// faster than the plugins answer is slowed down instead of filling memory.
constexpr std::size_t kIncomingLimitBytes = 2 * kMaxFrameBytes;

// Thread safety: any thread. Incoming frames and posted work run one at a time, in arrival order:
// on the bridge's own call thread, or (receiveHere) on the transport's reader when nothing else
// of the scene is running or waiting.
class Bridge {
 public:
  struct Environment {
    std::shared_ptr<SceneView> view;  // null for scenes without a page
    std::shared_ptr<platform::Container> container;
    platform::Dispatcher* dispatcher = nullptr;
    std::shared_ptr<platform::SerialQueue> mainQueue;
    PathMonitorFactory makePathMonitor;
    // Frames of the host's own types (such as the picker's); called where frames are handled. Returns
    // false for a type it does not know, which is then rejected.
    std::function<bool(const Object& frame)> hostFrames;
    std::size_t incomingLimit = kIncomingLimitBytes;
  };

  Bridge(const Registry& registry, Environment environment, std::shared_ptr<FrameSink> out);
  ~Bridge();  // close()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Creates the plugins, runs their load hooks and sends the hello frame.
  void start();
  // One frame from the page, as text. Waits while the frames still to be handled exceed the
  // incoming limit (one frame always goes when none is waiting); never on the call thread.
  void receive(std::string frame);
  // The same, but the frame is handled on the calling thread when the call thread is idle and
  // nothing waits for it, which saves waking that thread (and the page waiting for it). The
  // caller does not read further frames meanwhile. From the transport's reader only.
  void receiveHere(std::string frame);
  // A frame that the transport refused unread (too large): rejected without an id.
  void receiveOversized();
  // A scene event for the page: {"type":"scene","event":EVENT, ...fields}.
  void sceneEvent(std::string_view event, const Object& fields = {});
  // Runs `work` on the call thread, after the frames received before it.
  void post(std::function<void()> work);
  // Unloads the plugins and stops the call thread. Idempotent; frames after it are dropped.
  // Not from the call thread itself, nor from a frame handled by receiveHere.
  void close();

  // The hello frame's plugin list (available after start()).
  std::vector<std::shared_ptr<Plugin>> plugins() const;

 private:
  void runCallThread();
  // Queues a received frame for the call thread; `lock` holds mutex_ and is released.
  void enqueue(std::unique_lock<std::mutex>& lock, std::string frame);
  void handleFrame(const std::string& frame);
  void handleCall(Object& frame);
  void reject(const Value* id, const std::string& message);

  const Registry& registry_;
  Environment env_;
  std::shared_ptr<FrameSink> out_;

  std::mutex mutex_;  // guards queue_, running_, closed_, incoming_
  std::condition_variable wake_;
  std::condition_variable room_;  // receive() waiting for the call thread to catch up
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // a frame or posted work is being handled (on whichever thread)
  bool closed_ = false;
  std::size_t incoming_ = 0;  // bytes of received frames not yet handled

  std::vector<std::shared_ptr<Plugin>> plugins_;  // written in start() on the call thread
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> byJsName_;
  std::thread callThread_;
};

}  // namespace velnor::bridge
