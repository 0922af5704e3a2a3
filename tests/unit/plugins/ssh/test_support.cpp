/*
 * Supplies the SSH tests with process-wide fixtures, each built on first use inside a
 * function-local static and then shared by later callers. Generated keys and the known-hosts path
 * both live under one scratch directory, which is deleted at process exit.
 */
#include "tests/unit/plugins/ssh/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/task_set.h"
#include "plugins/keys/host_key_store.h"

namespace velnor::plugins::testing {

namespace {

// Closing in the background outlives a test's last wait; the process's tasks are joined before
// it exits, so none is left running (or unjoined) behind the test.
class JoinProcessTasks : public ::testing::Environment {
 public:
  void TearDown() override { platform::TaskSet::process().waitAll(std::chrono::seconds(30)); }
};
// The initializer registers the environment before main runs; GoogleTest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kJoinProcessTasks =
    ::testing::AddGlobalTestEnvironment(new JoinProcessTasks);

std::filesystem::path scratchDir() {
  static const std::filesystem::path dir = [] {
    // The process id keeps test binaries running at the same time in separate directories.
    auto path = std::filesystem::temp_directory_path() / ("velnor-ssh-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    // Removed when the process ends, with everything in it.
    static struct Remover {
      std::filesystem::path path;
      ~Remover() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, since an exception leaving
        // this destructor would terminate the process.
        std::filesystem::remove_all(path, ec);
      }
    } remover{path};
    return path;
  }();
  return dir;
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& keyText(const std::string& name) {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> made;
    const std::pair<const char*, const char*> specs[] = {
        {"ed25519", "-t ed25519 -N ''"},
        {"ed25519-enc", "-t ed25519 -N secret"},
        {"rsa-enc", "-t rsa -b 2048 -N secret"},
    };
    for (const auto& [key, args] : specs) {
      const auto path = scratchDir() / key;
      // Input from /dev/null keeps ssh-keygen from waiting at a prompt; a non-zero exit throws,
      // leaving `keys` uninitialized, so the next call runs the generation again.
      const std::string command =
          std::string("ssh-keygen -q ") + args + " -C test -f '" + path.string() + "' </dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen failed for " + std::string(key));
      made[key] = readFile(path);
    }
    return made;
  }();
  // A name outside `specs` throws std::out_of_range.
  return keys.at(name);
}

const std::filesystem::path& knownHostsFile() {
  static const std::filesystem::path path = [] {
    auto file = scratchDir() / "known_hosts";
    HostKeyStore::configureShared(file);
    return file;
  }();
  return path;
}

}  // namespace velnor::plugins::testing
