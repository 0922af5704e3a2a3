/*
 * Keeps the current socket of each session id in a map and routes the page's calls to it. connect
 * puts a new socket in, displacing an older one of the same id; write and disconnect look theirs
 * up. Sockets report back through emitIfCurrent and remove, which compare the caller with the map
 * entry. lock_ covers only the map steps; sockets and listeners are called after it is released.
 */
#include "plugins/tcp/tcp_plugin.h"

#include <vector>

#include "platform/base64.h"
#include "plugins/tcp/tcp_arguments.h"
#include "plugins/tcp/tcp_socket.h"

namespace velnor::plugins {

TcpPlugin::TcpPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
  addMethod("connect", [this](const bridge::Call& call) { connect(call); });
  addMethod("write", [this](const bridge::Call& call) { write(call); });
  addMethod("disconnect", [this](const bridge::Call& call) { disconnect(call); });
}

TcpPlugin::~TcpPlugin() = default;

void TcpPlugin::unload() {
  std::map<std::string, std::shared_ptr<Socket>, std::less<>> sockets;
  {
    // Emptying the map first lets the sockets close without lock_ held, and their last events
    // still pass emitIfCurrent, which accepts an id without an entry.
    std::lock_guard guard(lock_);
    sockets.swap(sockets_);
  }
  for (auto& [id, socket] : sockets) socket->close();
}

void TcpPlugin::connect(const bridge::Call& call) {
  auto args = tcp::readConnectArguments(*call);
  if (!args) return call->reject(args.error().message);
  platform::Dispatcher* dispatcher = context().dispatcher;
  if (dispatcher == nullptr) return call->reject("no worker pool for sockets");

  // The connection refers to the queue object, so the queue is made first. Moving the unique_ptr
  // into the socket later leaves that object where it is.
  auto queue = std::make_unique<platform::TcpQueue>(*dispatcher, "za.zivuru.zed.tcp." + args->sessionId);
  auto conn = std::make_unique<platform::TcpConnection>(*queue, platform::TcpEndpoint{args->host, args->port},
                                                        platform::TcpOptions{.noDelay = true, .keepAlive = true});
  auto socket = std::make_shared<Socket>(args->sessionId, args->epoch, std::move(queue), std::move(conn),
                                         std::static_pointer_cast<TcpPlugin>(shared_from_this()), call);

  std::shared_ptr<Socket> replaced;
  {
    std::lock_guard guard(lock_);
    // For a new id this creates a null entry, so `replaced` stays null and nothing is closed.
    auto& slot = sockets_[args->sessionId];
    replaced = std::move(slot);
    slot = socket;
  }
  if (replaced) {
    // Marked before closing, so that the old socket's final tcpStatus is already held back; its
    // pending connect call is still answered.
    replaced->markReplaced();
    replaced->close();
  }
  // Started only once it is in the map: a socket that ended earlier would call remove in vain and
  // then be stored for good.
  socket->start(args->connectTimeout);
}

void TcpPlugin::write(const bridge::Call& call) {
  const std::string id = call->getString("sessionId", "");
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard guard(lock_);
    if (auto it = sockets_.find(id); it != sockets_.end()) socket = it->second;
  }
  // A socket that ended by itself has already left the map, so a late write to it resolves instead
  // of failing.
  if (!socket) return call->resolve();
  // Read in place: the text may be tens of megabytes.
  const bridge::Value* text = call->get("data");
  auto data = platform::base64DecodeLenient(text != nullptr && text->is_string() ? std::string_view(text->get_string())
                                                                                 : std::string_view());
  if (!data) return call->reject("invalid base64");
  if (!data->empty()) socket->write(std::move(*data));
  // Resolved means queued, not sent. A full write queue or a failed send shows up later as a
  // tcpStatus event.
  call->resolve();
}

void TcpPlugin::disconnect(const bridge::Call& call) {
  const std::string id = call->getString("sessionId", "");
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard guard(lock_);
    if (auto it = sockets_.find(id); it != sockets_.end()) {
      socket = std::move(it->second);
      sockets_.erase(it);
    }
  }
  if (socket) socket->close();
  call->resolve();
}

void TcpPlugin::emitIfCurrent(const Socket& socket, std::string_view event, bridge::Object payload) {
  // The map alone cannot tell: the newer socket may have been disconnected before this event.
  if (socket.replaced()) return;
  {
    std::lock_guard guard(lock_);
    auto it = sockets_.find(socket.id());
    // No entry counts as current: after disconnect the socket is out of the map but still has its
    // end to report.
    if (it != sockets_.end() && it->second.get() != &socket) return;
  }
  notifyListeners(event, std::move(payload));
}

void TcpPlugin::remove(const std::string& id, const Socket& socket) {
  std::lock_guard guard(lock_);
  auto it = sockets_.find(id);
  // A replaced socket finishes late, when the id belongs to the newer one; without the pointer
  // comparison it would erase that entry.
  if (it != sockets_.end() && it->second.get() == &socket) sockets_.erase(it);
}

}  // namespace velnor::plugins
