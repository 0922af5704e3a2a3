// SshSession: one remote command on the ready connection.
#include "plugins/ssh/exec_output.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

platform::Result<bridge::Object> SshSession::exec(std::string_view command) {
  auto client = readyClient();
  if (!client) return client.error();
  return runCommand(**client, command);
}

}  // namespace velnor::plugins
