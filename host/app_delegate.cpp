#include "host/app_delegate.h"

#include "host/memory_trim.h"
#include "host/scene_delegate.h"
#include "plugins/keys/host_key_store.h"

namespace velnor::host {

AppDelegate::AppDelegate(const bridge::Registry& registry, std::filesystem::path dataDir,
                         std::vector<std::string> launchUrls, unsigned workerThreads)
    : registry_(registry),
      container_(std::make_shared<platform::Container>(std::move(dataDir))),
      dispatcher_(std::make_unique<platform::Dispatcher>(workerThreads)),
      mainQueue_(std::make_shared<platform::SerialQueue>(*dispatcher_, "main")),
      retireQueue_(std::make_shared<platform::SerialQueue>(*dispatcher_, "velnor.host.scenes")),
      launchUrls_(std::move(launchUrls)) {}

AppDelegate::~AppDelegate() {
  // Runs what is queued (scenes closing, picker steps) and joins; the queues go after.
  dispatcher_->stop();
}

platform::Result<void> AppDelegate::didFinishLaunching() {
  if (auto made = container_->ensureFolders(); !made) return made;
  // The known-hosts store is process-wide; its file belongs to this data folder. A store already
  // in use (a second application in one process) keeps its file.
  (void)plugins::HostKeyStore::configureShared(plugins::HostKeyStore::defaultUrl(*container_));
  return {};
}

std::unique_ptr<SceneDelegate> AppDelegate::configurationForConnecting() {
  return std::make_unique<SceneDelegate>(*this);
}

void AppDelegate::retire(std::shared_ptr<SceneDelegate> scene) {
  if (!scene) return;
  retireQueue_->async([scene = std::move(scene)]() mutable {
    scene->disconnect();
    scene.reset();
    // A page's sessions and transfers ended with it: what they held goes back now.
    trimMemory();
  });
}

void AppDelegate::addLaunchUrl(std::string url) {
  std::lock_guard lock(mutex_);
  launchUrls_.push_back(std::move(url));
}

std::vector<std::string> AppDelegate::takeLaunchUrls() {
  std::lock_guard lock(mutex_);
  return std::exchange(launchUrls_, {});
}

}  // namespace velnor::host
