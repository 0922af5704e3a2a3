#pragma once
// Shared steps of the streaming tests: a client on a scripted server with one file open, and
// reproducible content.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ssh/sftp/sftp_client.h"
#include "tests/unit/platform/ssh/sftp/scripted_transport.h"

namespace velnor::ssh::sftp::testing {

// Thread safety: a plain value.
struct OpenedFile {
  std::shared_ptr<SftpClient> client;
  std::optional<File> file;  // none when opening failed (the test has failed then)
};

// Starts a client on `server` and opens "/f" with `flags`.
OpenedFile openFile(const ScriptedServer& server, std::uint32_t flags,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// `n` pseudo-random bytes, the same for the same seed.
std::string randomContent(std::size_t n, unsigned seed);

}  // namespace velnor::ssh::sftp::testing
