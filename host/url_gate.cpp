/*
 * Keeps URLs in arrival order until the scene has started and afterwards passes them straight on;
 * calls into the scene are made with the mutex released.
 */
#include "host/url_gate.h"

#include "host/scene_delegate.h"

namespace velnor::host {

void UrlGate::open(const std::shared_ptr<SceneDelegate>& scene) {
  // Until none are held, so that a URL coming meanwhile cannot overtake the held ones.
  for (;;) {
    std::vector<std::string> urls;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (held_.empty()) {
        scene_ = scene;
        opened_ = true;
        return;
      }
      urls.swap(held_);
    }
    // A pass() during these calls still appends to held_, and the next round picks it up.
    for (const auto& url : urls) scene->openUrl(url);
  }
}

void UrlGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  scene_.reset();
  held_.clear();
}

bool UrlGate::pass(const std::string& url) {
  std::shared_ptr<SceneDelegate> scene;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!opened_) {
      held_.push_back(url);
      return true;
    }
    // This copy keeps the scene alive through the call below even if close() drops scene_
    // meanwhile.
    scene = scene_;
  }
  scene->openUrl(url);
  return true;
}

}  // namespace velnor::host
