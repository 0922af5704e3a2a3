/*
 * Sends bytes to a loopback echo server by three routes (a raw socket, the Tcp plugin called in
 * process, and JSON frames over a FrameLink) and counts the echo in each client's Meter. A client
 * connects in its constructor, which throws on failure, so one that exists is ready for write().
 * write() does not wait for the echo: it is counted on another thread, and the caller waits on the
 * meter. openSockets reads its answers from the link itself, so that link must have no other
 * reader at the time.
 */
#include "bench/tcp/bench_clients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bridge/json.h"
#include "platform/base64.h"
#include "platform/dispatch.h"
#include "plugins/tcp/tcp_plugin.h"

namespace velnor::bench {

namespace json = boost::json;

void Meter::add(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    total_ += bytes;
  }
  // total_ was changed under the lock, so a waiter cannot miss it between its check and its sleep.
  // Notifying after the unlock lets the woken thread take the mutex at once.
  changed_.notify_all();
}

std::uint64_t Meter::total() {
  std::lock_guard lock(mutex_);
  return total_;
}

// total is the count since the meter was made, not an increase: to wait for 1000 bytes more after
// 5000, pass 6000. Returns at once if that is already reached.
bool Meter::waitFor(std::uint64_t total, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return total_ >= total; });
}

namespace {

// Bytes that a base64 text stands for, without decoding it.
std::size_t base64Size(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Four characters stand for three bytes, less one per '=': "QUI=" gives 4 / 4 * 3 - 1 = 2. The
  // text must be padded, as the division drops an incomplete group.
  return text.size() / 4 * 3 - pad;
}

// The base64 text of a tcpData event frame as the host writes it, or nullopt for any other
// frame (which is then parsed in full).
std::optional<std::string_view> tcpDataPayload(std::string_view frame) {
  // Depends on the exact key order and on there being no spaces. A frame written otherwise is
  // still counted by the full parse, only more slowly.
  constexpr std::string_view kPrefix = R"({"type":"event","plugin":"Tcp","event":"tcpData","data":{)";
  constexpr std::string_view kData = R"("data":")";
  constexpr std::string_view kEnd = R"("}})";
  if (!frame.starts_with(kPrefix) || !frame.ends_with(kEnd)) return std::nullopt;
  const auto at = frame.find(kData, kPrefix.size());
  if (at == std::string_view::npos) return std::nullopt;
  const auto begin = at + kData.size();
  const auto end = frame.size() - kEnd.size();
  // The closing quote of kData can also be the first character of kEnd, as in a frame ending in
  // "data":"}}. begin is then one past end, and the length below would wrap round.
  if (begin > end) return std::nullopt;
  const std::string_view data = frame.substr(begin, end - begin);
  // Base64 holds no quote or backslash: anything else is a frame this shortcut does not know.
  if (data.find('"') != std::string_view::npos || data.find('\\') != std::string_view::npos) return std::nullopt;
  return data;
}

class PlainClient : public EchoClient {
 public:
  explicit PlainClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The reader starts only after this succeeds, so its first recv finds a connected socket and a
    // throw here leaves no thread running.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    reader_ = std::thread([this] {
      std::string buffer(65536, '\0');
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        meter_.add(static_cast<std::size_t>(n));
      }
    });
  }
  // The shutdown makes a blocked recv return, which lets the join finish. Closing comes last, so
  // the descriptor number cannot be reused while the reader still holds it.
  ~PlainClient() override {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::string name() const override { return "plain socket"; }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::thread reader_;
};

class PluginClient : public EchoClient {
 public:
  explicit PluginClient(std::uint16_t port) {
    bridge::PluginContext context;
    context.emit = [this](std::string_view, std::string_view event, bridge::Object payload) {
      if (event == "tcpData") meter_.add(base64Size(payload.at("data").as_string()));
    };
    context.dispatcher = &dispatcher_;
    plugin_ = std::make_shared<plugins::TcpPlugin>(std::move(context));
    std::promise<bool> connected;
    // The lambda may refer to connected because the constructor blocks on its future until the
    // answer is in. A rejected answer is not searched for "connected".
    invoke("connect", {{"sessionId", "bench"}, {"host", "127.0.0.1"}, {"port", port}},
           [&](bridge::CallAnswer a) { connected.set_value(a.resolved && a.data.at("connected").as_bool()); });
    if (!connected.get_future().get()) throw std::runtime_error("the plugin did not connect");
  }
  // The plugin is unloaded and released while the dispatcher it was given still runs; the
  // dispatcher stops last.
  ~PluginClient() override {
    plugin_->unload();
    plugin_.reset();
    dispatcher_.stop();
  }
  std::string name() const override { return "plugin in-process"; }
  // The answer is ignored, so a failed write shows only as a meter that does not reach its total.
  void write(std::string_view bytes) override {
    invoke("write", {{"sessionId", "bench"}, {"data", platform::base64Encode(bytes)}},
           [](const bridge::CallAnswer&) {});
  }

 private:
  void invoke(const std::string& method, bridge::Object options, bridge::PluginCall::Responder responder) {
    auto call = std::make_shared<bridge::PluginCall>(method, std::move(options), std::move(responder));
    // method must be one of the plugin's names: without a match nothing is called and the
    // responder does not run.
    for (const auto& m : plugin_->pluginMethods()) {
      if (m.name == method) m.invoke(call);
    }
  }

  platform::Dispatcher dispatcher_{4};
  std::shared_ptr<plugins::TcpPlugin> plugin_;
};

// Sends a Tcp.connect call frame.
void sendConnect(FrameLink& link, int id, const std::string& sessionId, std::uint16_t port) {
  json::object frame{{"type", "call"},
                     {"id", id},
                     {"plugin", "Tcp"},
                     {"method", "connect"},
                     {"options", {{"sessionId", sessionId}, {"host", "127.0.0.1"}, {"port", port}}}};
  link.send(json::serialize(frame));
}

class BridgeClient : public EchoClient {
 public:
  BridgeClient(std::string name, std::unique_ptr<FrameLink> link, std::uint16_t port)
      : name_(std::move(name)), link_(std::move(link)) {
    // The connect call takes id 0 and writes count from 1, so the reader can tell its answer from
    // theirs.
    sendConnect(*link_, 0, "bench", port);
    std::promise<bool> connected;
    reader_ = std::thread([this, &connected] {
      // True until the connect answer has been passed on. It keeps set_value to a single call,
      // since a second would throw and connected is gone once the constructor returns.
      bool waiting = true;
      while (auto text = link_->receive()) {
        // Data events are most of the traffic: their payload is counted without a full parse.
        if (auto data = tcpDataPayload(*text)) {
          meter_.add(base64Size(*data));
          continue;
        }
        json::value v = json::parse(*text);
        const auto& frame = v.as_object();
        const auto type = frame.at("type").as_string();
        if (type == "event" && frame.at("event").as_string() == "tcpData") {
          meter_.add(base64Size(frame.at("data").at("data").as_string()));
        } else if (waiting && type == "resolve" && frame.at("id").as_int64() == 0) {
          waiting = false;
          failure_ = *text;
          connected.set_value(frame.at("data").at("connected").as_bool());
        } else if (type == "reject") {
          if (waiting) {
            failure_ = *text;
            connected.set_value(false);
          }
          waiting = false;
        }
      }
      // The link ended before an answer came; without this the constructor would wait for ever.
      if (waiting) connected.set_value(false);
    });
    // The destructor does not run when a constructor throws, so the reader is stopped and joined
    // here: destroying a joinable std::thread ends the program.
    if (!connected.get_future().get()) {
      link_->close();
      reader_.join();
      throw std::runtime_error(name_ + ": the socket did not connect: " + failure_);
    }
  }
  ~BridgeClient() override {
    link_->close();  // ends the host, which ends the reader
    reader_.join();
  }
  std::string name() const override { return name_; }
  // The text JSON.stringify would give; built directly, as a page's script engine does it fast.
  void write(std::string_view bytes) override {
    const std::string data = platform::base64Encode(bytes);
    std::string frame = R"({"type":"call","id":)" + std::to_string(++nextId_) +
                        R"(,"plugin":"Tcp","method":"write","options":{"sessionId":"bench","data":")";
    // The 3 is for the closing "}} added below. Base64 needs no JSON escaping, so data goes in as
    // it is.
    frame.reserve(frame.size() + data.size() + 3);
    frame += data;
    frame += "\"}}";
    link_->send(std::move(frame));
  }

 private:
  std::string name_;
  std::unique_ptr<FrameLink> link_;
  std::string failure_;  // written by the reader before the connect answer is handed over
  std::thread reader_;
  std::int64_t nextId_ = 0;
};

}  // namespace

std::unique_ptr<EchoClient> plainClient(std::uint16_t port) { return std::make_unique<PlainClient>(port); }
std::unique_ptr<EchoClient> pluginClient(std::uint16_t port) { return std::make_unique<PluginClient>(port); }
std::unique_ptr<EchoClient> bridgeClient(std::string name, std::unique_ptr<FrameLink> link, std::uint16_t port) {
  return std::make_unique<BridgeClient>(std::move(name), std::move(link), port);
}

bool openSockets(FrameLink& link, std::uint16_t port, int count) {
  // All calls go out before any answer is read, and the answers may then come in any order, as
  // they are counted and not matched by id.
  for (int i = 0; i < count; ++i) sendConnect(link, i + 1, std::string("m").append(std::to_string(i)), port);
  int connected = 0;
  int answered = 0;
  while (answered < count) {
    auto text = link.receive();
    // The link ended with answers still due.
    if (!text) return false;
    json::value v = json::parse(*text);
    const auto& frame = v.as_object();
    const auto type = frame.at("type").as_string();
    if (type == "resolve" || type == "reject") {
      ++answered;
      if (type == "resolve" && frame.at("data").at("connected").as_bool()) ++connected;
    }
  }
  return connected == count;
}

}  // namespace velnor::bench
