#pragma once
// Plain TCP client sockets for the page: connect, write, disconnect; tcpStatus and tcpData events.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/plugin.h"

namespace velnor::plugins {

// Thread safety: methods on the bridge's call thread; emitIfCurrent and remove from any thread.
class TcpPlugin : public bridge::Plugin {
 public:
  class Socket;

  explicit TcpPlugin(bridge::PluginContext context);
  ~TcpPlugin() override;

  std::string identifier() const override { return "TcpPlugin"; }
  std::string jsName() const override { return "Tcp"; }
  // Closes every socket; each still reports its end and answers a pending connect.
  void unload() override;

  // Sends a socket's event unless another socket has taken its id since.
  void emitIfCurrent(const Socket& socket, std::string_view event, bridge::Object payload);
  // Takes the socket out of the map, only if it is still the one under `id`.
  void remove(const std::string& id, const Socket& socket);

 private:
  void connect(const bridge::Call& call);
  void write(const bridge::Call& call);
  void disconnect(const bridge::Call& call);

  std::mutex lock_;  // guards sockets_
  std::map<std::string, std::shared_ptr<Socket>, std::less<>> sockets_;
};

}  // namespace velnor::plugins
