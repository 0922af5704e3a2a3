/*
 * Lets key tests work on real files and real commands and then look at what happened. A test makes
 * a folder, builds paths in it, and passes them through the quoting function into a command
 * string, because that string is interpreted by a shell. Plugin answers travel another way: the
 * call's callback writes them into shared storage that the test reads afterwards.
 */
#pragma once
// Small helpers for the keys tests: a throwaway folder, shell commands, recorded call answers.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bridge/plugin_call.h"

namespace velnor::keys_test {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-keys-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and is copied to path_ only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output only
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int raw = ::pclose(pipe);
  // pclose returns a wait status, not the exit code: a shell that ends with exit 3 gives 3 here,
  // one killed by a signal gives -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A plugin call whose answer is recorded for the test.
struct RecordedCall {
  // Shared with the callback, so an answer that arrives after this object is gone still has
  // somewhere to go.
  std::shared_ptr<bridge::CallAnswer> answer = std::make_shared<bridge::CallAnswer>();
  std::shared_ptr<bool> answered = std::make_shared<bool>(false);
  bridge::Call call;

  explicit RecordedCall(bridge::Object options, std::string method = "test") {
    call = std::make_shared<bridge::PluginCall>(std::move(method), std::move(options),
                                                [answer = answer, answered = answered](bridge::CallAnswer a) {
                                                  *answer = std::move(a);
                                                  *answered = true;
                                                });
  }
};

}  // namespace velnor::keys_test
