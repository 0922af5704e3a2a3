#include "bridge/plugin.h"

namespace velnor::bridge {

void Plugin::notifyListeners(std::string_view event, Object payload) {
  if (context_.emit) context_.emit(jsName(), event, std::move(payload));
}

void Plugin::addMethod(std::string name, std::function<void(Call)> invoke) {
  methods_.push_back(PluginMethod{std::move(name), "promise", std::move(invoke)});
}

}  // namespace velnor::bridge
