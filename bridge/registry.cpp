#include "bridge/registry.h"

namespace velnor::bridge {

void Registry::add(std::string className, Factory factory) {
  for (auto& [name, existing] : entries_) {
    if (name == className) {
      existing = std::move(factory);
      return;
    }
  }
  entries_.emplace_back(std::move(className), std::move(factory));
}

std::shared_ptr<Plugin> Registry::create(const std::string& className, PluginContext context) const {
  for (const auto& [name, factory] : entries_) {
    if (name == className) return factory(std::move(context));
  }
  return nullptr;
}

bool Registry::has(const std::string& className) const {
  for (const auto& entry : entries_) {
    if (entry.first == className) return true;
  }
  return false;
}

std::vector<std::string> Registry::classNames() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

}  // namespace velnor::bridge
