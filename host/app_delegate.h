#pragma once
// The application: what all scenes share, and the scene configuration for a connecting page.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "platform/container.h"
#include "platform/dispatch.h"

namespace velnor::host {

class SceneDelegate;

// Thread safety: any thread after construction. Owns the worker pool, the "main" queue and the
// data folder; outlives every scene (scenes still closing are waited for in the destructor).
class AppDelegate {
 public:
  // `launchUrls` are the URLs the host was started with; they go to the first scene.
  AppDelegate(const bridge::Registry& registry, std::filesystem::path dataDir, std::vector<std::string> launchUrls,
              unsigned workerThreads = 0);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Makes the data folder's layout and points the known-hosts store there. Fails, naming the
  // folder and the reason, when it cannot: the host must not start then (nothing may fall back
  // to a shared folder).
  platform::Result<void> didFinishLaunching();

  // The "Default Configuration" for a connecting scene: a new scene delegate.
  std::unique_ptr<SceneDelegate> configurationForConnecting();

  // Closes a scene that has ended, off the caller's thread: closing waits for its call thread,
  // which a transport's IO thread must not do.
  void retire(std::shared_ptr<SceneDelegate> scene);

  // The opened URLs for a connecting scene: the launch URLs for the first, none afterwards.
  std::vector<std::string> takeLaunchUrls();
  // An URL opened while no page was there: it goes with the next scene's start.
  void addLaunchUrl(std::string url);

  const bridge::Registry& registry() const { return registry_; }
  const std::shared_ptr<platform::Container>& container() const { return container_; }
  platform::Dispatcher& dispatcher() { return *dispatcher_; }
  const std::shared_ptr<platform::SerialQueue>& mainQueue() const { return mainQueue_; }

 private:
  const bridge::Registry& registry_;
  std::shared_ptr<platform::Container> container_;
  std::unique_ptr<platform::Dispatcher> dispatcher_;  // declared before the queues that run on it
  std::shared_ptr<platform::SerialQueue> mainQueue_;
  std::shared_ptr<platform::SerialQueue> retireQueue_;

  std::mutex mutex_;  // guards launchUrls_
  std::vector<std::string> launchUrls_;
};

}  // namespace velnor::host
