#pragma once
// Test-only SftpTransport over stdin/stdout (a socket pair) of a local OpenSSH sftp-server process,
// with a thread of its own as the owner loop.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh::sftp::testing {

struct ServerOptions {
  std::string startDirectory;  // sftp-server -d
  // Run the server as this uid/gid (only when we are root), so permission checks apply.
  int uid = -1;
  int gid = -1;
};

// Thread safety: post() and pid() from any thread; the rest as SftpTransport says.
class ProcessTransport : public SftpTransport {
 public:
  static platform::Result<std::shared_ptr<ProcessTransport>> spawn(const ServerOptions& options);
  ~ProcessTransport() override;

  void post(std::function<void()> work) override;
  void send(std::string bytes) override;
  void start(std::function<void(std::string_view bytes)> onBytes,
             std::function<void(platform::Error reason)> onClosed) override;
  void close() override;

  pid_t pid() const { return pid_; }

 private:
  ProcessTransport(pid_t pid, int toServer, int fromServer, int wake);
  // One poll turn; false once closed. The loop holds the transport only during a turn, so the
  // last owner may let go at any time (the destructor then runs at the end of a turn).
  static void run(std::weak_ptr<ProcessTransport> weak);
  bool turn();
  void finish(platform::Error reason);  // owner thread
  void flush();                         // owner thread

  pid_t pid_;
  int toServer_;
  int fromServer_;
  int wake_;  // eventfd
  std::thread thread_;

  std::mutex mu_;  // guards work_, stopped_
  std::deque<std::function<void()>> work_;
  bool stopped_ = false;

  // Owner thread only.
  std::function<void(std::string_view)> onBytes_;
  std::function<void(platform::Error)> onClosed_;
  std::deque<std::string> out_;  // unsent bytes, in order
  std::size_t outOffset_ = 0;    // sent part of out_.front()
  std::vector<char> buf_;
  bool closed_ = false;
};

}  // namespace velnor::ssh::sftp::testing
