#pragma once
// Drives one plugin in-process: a temporary data folder, a pool, a main queue, and calls whose
// answers can be awaited.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include "bridge/plugin.h"
#include "platform/uuid.h"

namespace velnor::testing {

// Thread safety: use from the test thread.
class PluginHarness {
 public:
  PluginHarness()
      : root_(std::filesystem::temp_directory_path() / ("velnor-test-" + platform::newUuidString())),
        dispatcher_(std::make_unique<platform::Dispatcher>(4)) {
    context_.container = std::make_shared<platform::Container>(root_);
    if (!context_.container->ensureFolders()) throw std::runtime_error("no data folder");
    context_.dispatcher = dispatcher_.get();
    context_.mainQueue = std::make_shared<platform::SerialQueue>(*dispatcher_, "main");
  }
  ~PluginHarness() {
    dispatcher_->stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bridge::PluginContext& context() { return context_; }
  const platform::Container& container() const { return *context_.container; }

  // Starts a call; the future gets its answer.
  static std::future<bridge::CallAnswer> start(bridge::Plugin& plugin, const std::string& method,
                                               bridge::Object options = {}) {
    auto promise = std::make_shared<std::promise<bridge::CallAnswer>>();
    auto future = promise->get_future();
    auto call = std::make_shared<bridge::PluginCall>(
        method, std::move(options), [promise](bridge::CallAnswer a) { promise->set_value(std::move(a)); });
    for (const auto& m : plugin.pluginMethods()) {
      if (m.name == method) m.invoke(call);
    }
    return future;
  }

  // Calls and waits for the answer.
  static bridge::CallAnswer call(bridge::Plugin& plugin, const std::string& method, bridge::Object options = {}) {
    auto f = start(plugin, method, std::move(options));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, {}, "timed out"};
    return f.get();
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::Dispatcher> dispatcher_;
  bridge::PluginContext context_;
};

}  // namespace velnor::testing
