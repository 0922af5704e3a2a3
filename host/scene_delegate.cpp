#include "host/scene_delegate.h"

#include "host/app_delegate.h"
#include "platform/netmon/netlink_path_monitor.h"

namespace velnor::host {

SceneDelegate::SceneDelegate(AppDelegate& app) : app_(app) {}

SceneDelegate::~SceneDelegate() { disconnect(); }

void SceneDelegate::willConnect(Scene scene, const ConnectionOptions& options) {
  bridge::Bridge::Environment env;
  env.view = std::move(scene.view);
  env.container = app_.container();
  env.dispatcher = &app_.dispatcher();
  env.mainQueue = app_.mainQueue();
  env.makePathMonitor = [] { return std::make_unique<platform::NetlinkPathMonitor>(); };
  env.hostFrames = std::move(scene.hostFrames);
  bridge_ = std::make_unique<bridge::Bridge>(app_.registry(), std::move(env), std::move(scene.out));
  bridge_->start();

  bridge::json::array urls;
  for (const auto& url : options.urls) urls.emplace_back(url);
  // Posted, so the page hears of its start after the hello frame, as a window is key and
  // visible before its scene's start is passed on.
  bridge_->post([b = bridge_.get(), urls = std::move(urls)]() mutable {
    b->sceneEvent("willConnect", bridge::Object{{"urls", std::move(urls)}});
  });
}

void SceneDelegate::receive(std::string frame, bool more) {
  if (!bridge_) return;
  if (more) {
    bridge_->receive(std::move(frame));
  } else {
    bridge_->receiveHere(std::move(frame));
  }
}

void SceneDelegate::openUrl(const std::string& url) {
  // Through the bridge's own writer, which sends a text that is not UTF-8 as U+FFFD.
  if (bridge_) bridge_->post([b = bridge_.get(), url] { b->sceneEvent("openUrl", bridge::Object{{"url", url}}); });
}

void SceneDelegate::receiveOversized() {
  if (bridge_) bridge_->receiveOversized();
}

void SceneDelegate::disconnect() {
  if (bridge_) bridge_->close();
}

}  // namespace velnor::host
