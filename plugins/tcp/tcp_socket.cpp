/*
 * Runs one socket from connecting to its single end, with its state changed on its own queue.
 * start leads to onState, which on ready answers the connect call and begins the receive loop;
 * write counts bytes against two limits before sending. User close, time-out, network error, end
 * of stream and overflow all meet in finish, which reports the end and leaves the plugin's map.
 * The callbacks given to the connection and the timer hold the socket weakly, while queued writes
 * and closes keep it alive.
 */
#include "plugins/tcp/tcp_socket.h"

#include <atomic>

#include "bridge/base64_value.h"

namespace velnor::plugins {

namespace {
constexpr std::size_t kMaxChunk = 65536;

std::string overflowText() { return "write queue full (" + std::to_string(kTcpWriteQueueLimit) + " bytes)"; }
std::string hostOverflowText() {
  return "write queue full (" + std::to_string(kTcpHostWriteQueueLimit) + " bytes for all sockets)";
}

// Process-wide: bytes handed to a connection whose send has not completed, of every socket.
std::atomic<std::int64_t> unsentBytes{0};

// Holds its bytes in the process-wide count for as long as the send that owns it is pending;
// a send dropped without completing (the connection cancelled) lets them go all the same.
class UnsentCharge {
 public:
  // Only records the size: write has already added it to unsentBytes, so adding it here would
  // count it twice.
  explicit UnsentCharge(std::int64_t bytes) : bytes_(bytes) {}
  ~UnsentCharge() { unsentBytes.fetch_sub(bytes_); }
  UnsentCharge(const UnsentCharge&) = delete;
  UnsentCharge& operator=(const UnsentCharge&) = delete;

 private:
  const std::int64_t bytes_;
};
}  // namespace

std::int64_t tcpUnsentBytes() { return unsentBytes.load(); }

TcpPlugin::Socket::Socket(std::string id, std::int64_t epoch, std::unique_ptr<platform::TcpQueue> queue,
                          std::unique_ptr<platform::TcpConnection> conn, std::weak_ptr<TcpPlugin> plugin,
                          bridge::Call call)
    : id_(std::move(id)),
      epoch_(epoch),
      conn_(std::move(conn)),
      plugin_(std::move(plugin)),
      queue_(std::move(queue)),
      call_(std::move(call)) {}

void TcpPlugin::Socket::start(std::chrono::milliseconds timeout) {
  std::weak_ptr<Socket> weak = weak_from_this();
  // The connection belongs to the socket, so a strong pointer in its handler would be a cycle that
  // keeps both alive. The handler is set before start so that no state change is missed.
  conn_->setStateHandler([weak](platform::TcpState state, const std::optional<std::string>& error) {
    if (auto self = weak.lock()) self->onState(state, error);
  });
  conn_->start();
  // The timer is not cancelled on success. With a time-out of 20000 ms and a connection ready
  // after 3 s, it still fires at 20 s, sees ready_ and does nothing.
  queue_->asyncAfter(timeout, [weak] {
    auto self = weak.lock();
    if (self && !self->ready_ && !self->finished_) self->finish("connect timed out", false, false);
  });
}

void TcpPlugin::Socket::onState(platform::TcpState state, const std::optional<std::string>& error) {
  // A connection that completes while the socket is already ending must not report ready.
  if (finished_) return;
  switch (state) {
    case platform::TcpState::ready:
      // Set first, as this is what disarms the connect time-out. The page is then sent the ready
      // event before its connect call resolves, and data is asked for only after both.
      ready_ = true;
      emit("tcpStatus", {{"state", "ready"}});
      answer(true);
      receive();
      break;
    case platform::TcpState::failed:
      finish(error.value_or("connection failed"), false, false);
      break;
    case platform::TcpState::cancelled:
      finish(std::nullopt, false, false);
      break;
    case platform::TcpState::setup:
    case platform::TcpState::preparing:
      break;
  }
}

void TcpPlugin::Socket::receive() {
  std::weak_ptr<Socket> weak = weak_from_this();
  conn_->receive(kMaxChunk,
                 [weak](std::span<const std::uint8_t> data, bool complete, const std::optional<std::string>& error) {
                   auto self = weak.lock();
                   if (!self || self->finished_) return;
                   // Data is passed on before error and complete are looked at, since the last
                   // bytes may arrive together with the end. The next receive is requested only
                   // afterwards, which keeps the chunks in order.
                   if (!data.empty()) self->emit("tcpData", {{"data", bridge::base64Value(data)}});
                   if (error) return self->finish(error, false, false);
                   if (complete) return self->finish(std::nullopt, true, false);
                   self->receive();
                 });
}

void TcpPlugin::Socket::write(std::vector<std::uint8_t> data) {
  queue_->async([self = shared_from_this(), data = std::move(data)]() mutable {
    if (self->finished_ || self->closedByUser_) return;
    const auto size = static_cast<std::int64_t>(data.size());
    // Counted before the check, so the limit includes this write: with 33554000 bytes pending, 432
    // more are accepted and 433 end the socket.
    self->pending_ += size;
    if (self->pending_ > kTcpWriteQueueLimit) return self->finish(overflowText(), false, true);
    // fetch_add returns the old total, hence the added size. Adding and reading in one atomic step
    // keeps two sockets on different queues from both taking the last room. No charge exists yet
    // on failure, so the bytes are taken back by hand.
    if (unsentBytes.fetch_add(size) + size > kTcpHostWriteQueueLimit) {
      unsentBytes.fetch_sub(size);
      return self->finish(hostOverflowText(), false, true);
    }
    // The charge cannot be copied, but a shared_ptr to it can, so copies of the completion handler
    // share it and the bytes are released once, with the last copy.
    auto charge = std::make_shared<UnsentCharge>(size);
    std::weak_ptr<Socket> weak = self;
    self->conn_->send(std::move(data), [weak, size, charge](const std::optional<std::string>& error) {
      auto socket = weak.lock();
      if (!socket) return;
      socket->pending_ -= size;
      if (error) socket->finish(error, false, false);
    });
  });
}

void TcpPlugin::Socket::close() {
  queue_->async([self = shared_from_this()] {
    // Set on the queue right before finish, so writes queued earlier are still handed to the
    // connection and later ones are dropped. If the socket has already ended, the status sent then
    // stands.
    self->closedByUser_ = true;
    self->finish(std::nullopt, false, false);
  });
}

void TcpPlugin::Socket::finish(const std::optional<std::string>& error, bool eof, bool overflow) {
  if (finished_) return;
  // Set before anything else, so that a cancelled state caused by the cancel below cannot report a
  // second end.
  finished_ = true;

  bridge::Object status;
  // The order decides which cause is reported: a close by the user wins over the rest, and
  // overflow over a plain network error.
  if (closedByUser_) {
    status = {{"state", "disconnected"}, {"code", "disconnected-by-user"}};
  } else if (overflow) {
    status = {{"state", "error"}, {"code", "error"}, {"detail", error.value_or("")}, {"reason", "write-overflow"}};
  } else if (error && !eof) {
    status = {{"state", "error"}, {"code", "network-error"}, {"detail", *error}};
  } else {
    status = {{"state", "disconnected"}, {"code", "connection-closed"}};
  }
  emit("tcpStatus", std::move(status));
  // Does nothing if the connect call was answered on ready. Otherwise the call resolves with
  // connected false; it is not rejected.
  answer(false);
  conn_->cancel();
  // May drop the map's reference to this socket; the callers of finish hold one of their own, so
  // the object outlives this line.
  if (auto plugin = plugin_.lock()) plugin->remove(id_, *this);
}

void TcpPlugin::Socket::answer(bool connected) {
  if (!call_) return;
  // Moved out and cleared before resolving, so the call is answered at most once even if resolve
  // throws.
  bridge::Call call = std::move(call_);
  call_.reset();
  // A transport that fails must not keep the socket from ending.
  try {
    call->resolve({{"sessionId", id_}, {"connected", connected}});
  } catch (...) {
  }
}

void TcpPlugin::Socket::emit(std::string_view event, bridge::Object payload) {
  // The plugin's map owns the sockets, so they refer back weakly; once the plugin is gone, events
  // are dropped.
  auto plugin = plugin_.lock();
  if (!plugin) return;
  bridge::Object out{{"sessionId", id_}, {"epoch", epoch_}};
  for (auto& field : payload) out[field.key()] = std::move(field.value());
  // An event that cannot be sent is lost; the socket still goes on to its end.
  try {
    plugin->emitIfCurrent(*this, event, std::move(out));
  } catch (...) {
  }
}

}  // namespace velnor::plugins
