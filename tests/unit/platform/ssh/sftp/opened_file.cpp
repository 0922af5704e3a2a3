/*
 * Starts a client and opens a file for the streaming tests; failures are non-fatal expectations,
 * so callers must check `file` before using it.
 */
#include "tests/unit/platform/ssh/sftp/opened_file.h"

#include <gtest/gtest.h>

#include <random>

namespace velnor::ssh::sftp::testing {

OpenedFile openFile(const ScriptedServer& server, std::uint32_t flags, std::chrono::milliseconds timeout) {
  OpenedFile o;
  auto client = SftpClient::start(server.transport(), {.timeout = timeout});
  EXPECT_TRUE(client);
  if (!client) return o;
  o.client = *client;
  auto file = o.client->open("/f", flags);
  EXPECT_TRUE(file);
  if (file) o.file.emplace(std::move(*file));
  return o;
}

std::string randomContent(std::size_t n, unsigned seed) {
  std::string content(n, '\0');
  std::mt19937 rng(seed);
  // The standard fixes mt19937's output, so a seed repeats everywhere; the cast keeps each draw's
  // low eight bits.
  for (auto& ch : content) ch = static_cast<char>(rng());
  return content;
}

}  // namespace velnor::ssh::sftp::testing
