/*
 * Ties each plugin name to a factory, so registering builds no plugin; an instance is made only
 * when its factory is called with a context.
 */
#include "plugins/catalog.h"

#include "plugins/app_info/app_info_plugin.h"
#include "plugins/file_picker/file_picker_plugin.h"
#include "plugins/keys/host_keys_plugin.h"
#include "plugins/secure_store/secure_store_plugin.h"
#include "plugins/ssh/ssh_plugin.h"
#include "plugins/tcp/tcp_plugin.h"

namespace velnor::plugins {

namespace {
// T must derive from bridge::Plugin and be constructible from a PluginContext, or the
// instantiation does not compile.
template <class T>
void addClass(bridge::Registry& registry, const char* name) {
  registry.add(name, [](bridge::PluginContext context) -> std::shared_ptr<bridge::Plugin> {
    return std::make_shared<T>(std::move(context));
  });
}
}  // namespace

void registerPlugins(bridge::Registry& registry) {
  // A further plugin needs its header included above and a line here.
  addClass<SshPlugin>(registry, "SshPlugin");
  addClass<TcpPlugin>(registry, "TcpPlugin");
  addClass<SecureStorePlugin>(registry, "SecureStorePlugin");
  addClass<FilePickerPlugin>(registry, "FilePickerPlugin");
  addClass<AppInfoPlugin>(registry, "AppInfoPlugin");
  addClass<HostKeysPlugin>(registry, "HostKeysPlugin");
}

}  // namespace velnor::plugins
