#pragma once
// Test-only SftpTransport whose far end is test code: every complete client packet reaches a
// handler on the owner thread, which answers with reply().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ssh/sftp/attributes.h"
#include "platform/ssh/sftp/protocol.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh::sftp::testing {

// One client packet as the handler sees it.
struct ClientPacket {
  PacketType type;
  std::uint32_t id;       // 0 for INIT
  std::string_view body;  // the whole body, type byte onward
};

// Thread safety: post(), closed() and received() from any thread; the rest on the owner thread.
class ScriptedTransport : public SftpTransport {
 public:
  using Handler = std::function<void(ScriptedTransport&, const ClientPacket&)>;
  static std::shared_ptr<ScriptedTransport> create(Handler handler);
  ~ScriptedTransport() override;

  void post(std::function<void()> work) override;
  void send(std::string bytes) override;
  void start(std::function<void(std::string_view bytes)> onBytes, ClosedHandler onClosed) override;
  void close() override;

  // Owner thread: bytes from the "server" to the client.
  void reply(const std::string& bytes);
  // Owner thread: the far end hangs up with `reason`.
  void hangUp(std::string reason);
  bool closed() const;
  // Any thread: waits for a running handler and calls none after; the end of a test calls it
  // before the handler's captured state goes away.
  void stop();
  // Copies of every client packet body so far.
  std::vector<std::string> received() const;

 private:
  explicit ScriptedTransport(Handler handler);
  static void run(const std::weak_ptr<ScriptedTransport>& weak);

  std::recursive_mutex handlerMu_;  // guards handler_ (held while it runs)
  Handler handler_;
  std::thread thread_;
  mutable std::mutex mu_;  // guards work_, stopped_, closed_, received_, running_
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stopped_ = false;
  bool running_ = false;  // a posted work item is running now
  std::condition_variable idle_;
  bool closed_ = false;
  std::vector<std::string> received_;

  // Owner thread only.
  std::function<void(std::string_view)> onBytes_;
  ClosedHandler onClosed_;
  std::string in_;
};

// Stops the transport's handler when it goes out of scope; declare it after what the handler
// captures. Thread safety: one thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedTransport::Handler handler) : t_(ScriptedTransport::create(std::move(handler))) {}
  ~ScriptedServer() { t_->stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ScriptedTransport* operator->() const { return t_.get(); }
  const std::shared_ptr<ScriptedTransport>& transport() const { return t_; }

 private:
  std::shared_ptr<ScriptedTransport> t_;
};

// Server packets for the handlers.
std::string versionPacket(std::uint32_t version,
                          const std::vector<std::pair<std::string, std::string>>& extensions = {});
std::string statusPacket(std::uint32_t id, std::uint32_t code, std::string_view message = "");
std::string handlePacket(std::uint32_t id, std::string_view handle);
std::string dataPacket(std::uint32_t id, std::string_view data);
std::string attrsPacket(std::uint32_t id, const Attributes& attributes);
std::string limitsPacket(std::uint32_t id, std::uint64_t maxPacket, std::uint64_t maxRead, std::uint64_t maxWrite);

}  // namespace velnor::ssh::sftp::testing
