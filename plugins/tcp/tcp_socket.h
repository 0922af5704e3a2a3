#pragma once
// One TCP client socket of the page and its state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugin_call.h"
#include "platform/tcp/tcp_connection.h"
#include "platform/tcp/tcp_queue.h"
#include "plugins/tcp/tcp_plugin.h"

namespace velnor::plugins {

// Unsent bytes a socket holds at most; one byte more ends it.
inline constexpr std::int64_t kTcpWriteQueueLimit = 33554432;
// Unsent bytes of all sockets of the process together: a write that would pass it ends its
// socket as the per-socket limit does, so many sockets to peers that never read stay bounded.
inline constexpr std::int64_t kTcpHostWriteQueueLimit = 2 * kTcpWriteQueueLimit;

// Unsent bytes of all sockets now (the process-wide count the host limit applies to).
std::int64_t tcpUnsentBytes();

// Thread safety: any thread; every change of its state runs on its queue, events go out from there.
class TcpPlugin::Socket : public std::enable_shared_from_this<Socket> {
 public:
  // `call` is the connect call, answered once the connection is ready or the socket has ended.
  Socket(std::string id, std::int64_t epoch, std::unique_ptr<platform::TcpQueue> queue,
         std::unique_ptr<platform::TcpConnection> conn, std::weak_ptr<TcpPlugin> plugin, bridge::Call call);

  const std::string& id() const { return id_; }
  std::int64_t epoch() const { return epoch_; }
  // A newer connect took the id: nothing of this socket reaches the page any more, even once
  // the newer one has gone from the map too.
  void markReplaced() { replaced_ = true; }
  bool replaced() const { return replaced_; }

  // Starts connecting and arms the connect time-out.
  void start(std::chrono::milliseconds timeout);
  // Queues bytes for sending; dropped once the socket has ended or is closing.
  void write(std::vector<std::uint8_t> data);
  // Ends the socket as closed by the user.
  void close();

 private:
  void onState(platform::TcpState state, const std::optional<std::string>& error);
  void receive();
  void finish(const std::optional<std::string>& error, bool eof, bool overflow);
  void answer(bool connected);
  void emit(std::string_view event, bridge::Object payload);

  const std::string id_;
  const std::int64_t epoch_;
  const std::unique_ptr<platform::TcpConnection> conn_;
  const std::weak_ptr<TcpPlugin> plugin_;
  const std::unique_ptr<platform::TcpQueue> queue_;  // labelled "za.zivuru.zed.tcp." + id
  std::atomic<bool> replaced_{false};

  // Guarded by queue_.
  bridge::Call call_;
  bool finished_ = false;
  bool closedByUser_ = false;
  bool ready_ = false;
  std::int64_t pending_ = 0;
};

}  // namespace velnor::plugins
