#include "plugins/catalog.h"

#ifdef VELNOR_HAS_PLUGIN_SSH
#include "plugins/ssh/ssh_plugin.h"
#endif
#ifdef VELNOR_HAS_PLUGIN_TCP
#include "plugins/tcp/tcp_plugin.h"
#endif
#ifdef VELNOR_HAS_PLUGIN_SECURE_STORE
#include "plugins/secure_store/secure_store_plugin.h"
#endif
#ifdef VELNOR_HAS_PLUGIN_FILE_PICKER
#include "plugins/file_picker/file_picker_plugin.h"
#endif
#ifdef VELNOR_HAS_PLUGIN_APP_INFO
#include "plugins/app_info/app_info_plugin.h"
#endif

namespace velnor::plugins {

namespace {
template <class T>
void addClass(bridge::Registry& registry, const char* name) {
  registry.add(name, [](bridge::PluginContext context) -> std::shared_ptr<bridge::Plugin> {
    return std::make_shared<T>(std::move(context));
  });
}
}  // namespace

void registerPlugins([[maybe_unused]] bridge::Registry& registry) {
#ifdef VELNOR_HAS_PLUGIN_SSH
  addClass<SshPlugin>(registry, "SshPlugin");
#endif
#ifdef VELNOR_HAS_PLUGIN_TCP
  addClass<TcpPlugin>(registry, "TcpPlugin");
#endif
#ifdef VELNOR_HAS_PLUGIN_SECURE_STORE
  addClass<SecureStorePlugin>(registry, "SecureStorePlugin");
#endif
#ifdef VELNOR_HAS_PLUGIN_FILE_PICKER
  addClass<FilePickerPlugin>(registry, "FilePickerPlugin");
#endif
#ifdef VELNOR_HAS_PLUGIN_APP_INFO
  addClass<AppInfoPlugin>(registry, "AppInfoPlugin");
#endif
}

}  // namespace velnor::plugins
