#pragma once
// The SSH plugin's methods of the keys folder: forgetHostKey and generateKey.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "bridge/plugin_call.h"
#include "platform/container.h"
#include "platform/result.h"
#include "plugins/keys/host_key_store.h"

namespace velnor::plugins {

// forgetHostKey: removes the stored keys of {host, port}; rejects "Host fehlt." without a host.
// Runs and answers on the calling (plugin-call) thread. `store` defaults to the shared store.
void forgetHostKey(const bridge::Call& call, HostKeyStore* store = nullptr);

// What generateKey works with once its arguments passed. Thread safety: a plain value type.
struct GenerateKeyRequest {
  std::string comment;   // already cleaned
  std::string savePath;  // as given; only its last component is used
};

// generateKey, first half, on the plugin-call thread: reads and checks the arguments. On a bad
// argument it rejects the call and returns nullopt; otherwise the call is left unanswered.
std::optional<GenerateKeyRequest> checkGenerateKeyArgs(const bridge::Call& call);

// generateKey, second half, for the plugin's runAsync: makes the key pair, writes the private
// key (0600) and the ".pub" line into Application Support/"keys", and returns {privateKeyPath,
// publicKey}. Errors carry the system's text. Blocks on disk; any thread.
platform::Result<bridge::Object> generateKey(const GenerateKeyRequest& request, const platform::Container& container);

// The same, answering `call` with the result or the error's text.
void runGenerateKey(const bridge::Call& call, const GenerateKeyRequest& request, const platform::Container& container);

// Only ASCII letters, digits and "@._+-", at most 64 of them.
std::string cleanComment(std::string_view comment);

// The last path component of `savePath` (backslashes count as slashes); "id_velnor" for an
// empty name, "." and "..".
std::string keyFileName(std::string_view savePath);

// The private key's path in applicationSupport/"keys" (created if missing): the file name of
// `savePath`, or name-2, name-3, ... while that name or the name with ".pub" is taken. The
// returned path is claimed at once as an empty owner-only file, so concurrent calls never get
// the same name and no existing file is replaced.
platform::Result<std::filesystem::path> privateKeyTarget(std::string_view savePath,
                                                         const std::filesystem::path& applicationSupport);

}  // namespace velnor::plugins
