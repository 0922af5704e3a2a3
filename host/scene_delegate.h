#pragma once
// One scene: a connected page or the stdio peer, with its own bridge and plugin instances.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/frame_sink.h"
#include "bridge/json.h"
#include "bridge/scene_view.h"

namespace velnor::host {

class AppDelegate;

// Thread safety: willConnect first, then receive/receiveOversized from the transport's reader
// (one thread at a time); disconnect from any thread but the bridge's call thread.
class SceneDelegate {
 public:
  // What the transport gives a scene.
  struct Scene {
    std::shared_ptr<bridge::FrameSink> out;
    std::shared_ptr<bridge::SceneView> view;                      // null: no page to present system views from
    std::function<bool(const bridge::Object& frame)> hostFrames;  // the transport's own frame types
  };
  struct ConnectionOptions {
    std::vector<std::string> urls;  // opened URLs delivered with the start
  };

  explicit SceneDelegate(AppDelegate& app);
  ~SceneDelegate();  // disconnect()
  SceneDelegate(const SceneDelegate&) = delete;
  SceneDelegate& operator=(const SceneDelegate&) = delete;

  // The scene connects: its bridge is made (creating the plugins and sending hello), then the
  // start with its options is passed on to the bridge unchanged.
  void willConnect(Scene scene, const ConnectionOptions& options);
  // A frame from the page, for the bridge (calls, activities, the host's own frames). Handled on
  // the calling reader when the bridge is idle (Bridge::receiveHere), unless `more` says further
  // frames are already read: those go to the call thread together, while the reader reads on.
  void receive(std::string frame, bool more = false);
  // A frame the transport refused unread for its size.
  void receiveOversized();
  // An URL opened while the scene runs: the scene event openUrl, after the start (willConnect)
  // and after the frames the bridge has received before. Any thread, after willConnect.
  void openUrl(const std::string& url);
  // The page is gone: the bridge unloads its plugins. Idempotent; a second caller meanwhile
  // returns at once.
  void disconnect();

  // The scene's bridge (the window's root); null before willConnect.
  bridge::Bridge* bridge() const { return bridge_.get(); }

 private:
  AppDelegate& app_;
  std::unique_ptr<bridge::Bridge> bridge_;
};

}  // namespace velnor::host
