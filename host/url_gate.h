#pragma once
// Opened URLs on their way to one scene: held until the scene has started, so that the page
// hears them after its hello and start, never before.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::host {

class SceneDelegate;

// Thread safety: any thread.
class UrlGate {
 public:
  // The scene has started: the held URLs go to it in order, then every later one. Once.
  void open(const std::shared_ptr<SceneDelegate>& scene);
  // The scene has ended: URLs are dropped from now on.
  void close();
  // Passes `url` on, or holds it until open(); false once closed.
  bool pass(const std::string& url);

 private:
  std::mutex mutex_;  // guards everything below
  std::shared_ptr<SceneDelegate> scene_;
  bool opened_ = false;
  bool closed_ = false;
  std::vector<std::string> held_;
};

}  // namespace velnor::host
