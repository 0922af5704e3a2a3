#include "bridge/bridge.h"

#include <algorithm>

#include "bridge/frame_text.h"
#include "bridge/json_text.h"
#include "platform/crypto.h"
#include "platform/thread_start.h"

namespace velnor::bridge {

namespace {
std::string toText(const Object& frame) { return toFrameText(frame); }

// Sends an answer frame; shared by every call of the scene and safe after the bridge is gone.
void sendAnswer(const std::shared_ptr<FrameSink>& out, const Value& id, CallAnswer answer) {
  const bool secret = answer.resolved && answer.secret;
  // A secret's copies live in wiping storage (the object) and in room reserved whole (the text),
  // and the sink wipes the text once written.
  Object frame(secret ? wipingStorage() : json::storage_ptr());
  if (answer.resolved) {
    frame["type"] = "resolve";
    frame["id"] = id;
    frame["data"] = std::move(answer.data);
  } else {
    frame["type"] = "reject";
    frame["id"] = id;
    frame["message"] = answer.message;
  }
  if (!secret) {
    out->send(toText(frame));
    return;
  }
  const FrameSink::SecretScope scope;
  out->send(toSecretFrameText(frame));
}
}  // namespace

Bridge::Bridge(const Registry& registry, Environment environment, std::shared_ptr<FrameSink> out)
    : registry_(registry), env_(std::move(environment)), out_(std::move(out)) {
  callThread_ = platform::startThread("velnor-call", [this] { runCallThread(); });
}

Bridge::~Bridge() { close(); }

void Bridge::start() {
  post([this] {
    PluginContext base;
    // Events go straight to the sink, which outlives the bridge in every plugin's callbacks.
    base.emit = [out = out_](std::string_view jsName, std::string_view event, Object payload) {
      Object frame;
      frame["type"] = "event";
      frame["plugin"] = jsName;
      frame["event"] = event;
      frame["data"] = std::move(payload);
      out->send(toText(frame));
    };
    base.view = env_.view;
    base.container = env_.container;
    base.dispatcher = env_.dispatcher;
    base.mainQueue = env_.mainQueue;
    base.makePathMonitor = env_.makePathMonitor;

    std::vector<std::string> order = bridgePluginClasses();
    for (const auto& name : registry_.classNames()) {
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
    for (const auto& name : order) {
      if (!registry_.has(name)) continue;
      auto plugin = registry_.create(name, base);
      if (!plugin) continue;
      byJsName_[plugin->jsName()] = plugin;
      plugins_.push_back(std::move(plugin));
    }
    json::array list;
    for (const auto& plugin : plugins_) {
      json::array methods;
      for (const auto& m : plugin->pluginMethods()) methods.emplace_back(m.name);
      Object entry;
      entry["identifier"] = plugin->identifier();
      entry["jsName"] = plugin->jsName();
      entry["methods"] = std::move(methods);
      list.emplace_back(std::move(entry));
    }
    Object hello;
    hello["type"] = "hello";
    hello["plugins"] = std::move(list);
    out_->send(toText(hello));
    // After the hello: a plugin may emit as it loads (the network monitor's first path does),
    // and a page hears nothing before it knows the plugins.
    for (const auto& plugin : plugins_) plugin->load();
  });
}

void Bridge::receive(std::string frame) {
  std::unique_lock lock(mutex_);
  enqueue(lock, std::move(frame));
}

void Bridge::receiveHere(std::string frame) {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (running_ || !queue_.empty()) {
      enqueue(lock, std::move(frame));
      return;
    }
    running_ = true;
  }
  try {
    handleFrame(frame);
  } catch (...) {
    // A plugin's fault must not end the scene.
  }
  platform::wipe(frame.data(), frame.size());  // it may have carried a secret
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    queued = !queue_.empty();
  }
  // Work posted meanwhile waits for the call thread.
  if (queued) wake_.notify_one();
}

void Bridge::enqueue(std::unique_lock<std::mutex>& lock, std::string frame) {
  const std::size_t size = frame.size();
  room_.wait(lock, [&] { return closed_ || incoming_ == 0 || incoming_ + size <= env_.incomingLimit; });
  if (closed_) return;
  incoming_ += size;
  queue_.push_back([this, size, frame = std::move(frame)]() mutable {
    // Handled, or failed while handled: either way its bytes no longer count, and the text is
    // wiped (it may have carried a secret).
    struct Handled {
      Bridge& bridge;
      std::string& frame;
      std::size_t size;
      ~Handled() {
        platform::wipe(frame.data(), frame.size());
        {
          std::lock_guard done(bridge.mutex_);
          bridge.incoming_ -= size;
        }
        bridge.room_.notify_all();
      }
    } handled{*this, frame, size};
    handleFrame(frame);
  });
  const bool wake = !running_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void Bridge::receiveOversized() {
  post([this] { reject(nullptr, "frame too large: the limit is 64 MiB"); });
}

void Bridge::sceneEvent(std::string_view event, const Object& fields) {
  Object frame;
  frame["type"] = "scene";
  frame["event"] = event;
  for (const auto& [key, value] : fields) {
    if (key != "type" && key != "event") frame[key] = value;
  }
  out_->send(toText(frame));
}

void Bridge::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Bridge::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !callThread_.joinable()) return;
    // Unloading is the last work of the call thread; nothing is accepted after it.
    queue_.push_back([this] {
      for (const auto& plugin : plugins_) {
        try {
          plugin->unload();
        } catch (...) {
        }
      }
      byJsName_.clear();
      plugins_.clear();
    });
    closed_ = true;
  }
  wake_.notify_one();
  room_.notify_all();
  callThread_.join();
}

std::vector<std::shared_ptr<Plugin>> Bridge::plugins() const { return plugins_; }

void Bridge::runCallThread() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // Closed with nothing queued means the unload ran: it is the last work ever queued.
      wake_.wait(lock, [this] { return (!running_ && !queue_.empty()) || (closed_ && queue_.empty()); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      FrameSink::setMoreFollow(!queue_.empty());
    }
    try {
      work();
    } catch (...) {
      // A plugin's fault must not end the scene.
    }
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

void Bridge::reject(const Value* id, const std::string& message) {
  Object frame;
  frame["type"] = "reject";
  if (id != nullptr) frame["id"] = *id;
  frame["message"] = message;
  out_->send(toText(frame));
}

void Bridge::handleFrame(const std::string& text) {
  std::string error;
  auto value = parseJson(text, error);
  if (!value) {
    reject(nullptr, "frame is not JSON: " + error);
    return;
  }
  Value& parsed = *value;
  if (!parsed.is_object()) {
    reject(nullptr, "frame is not a JSON object");
    return;
  }
  Object& frame = parsed.get_object();
  const Value* type = frame.if_contains("type");
  const Value* id = frame.if_contains("id");
  if (type == nullptr || !type->is_string()) {
    reject(id, "frame has no type");
    return;
  }
  const std::string_view kind = type->get_string();
  if (kind == "call") {
    handleCall(frame);
  } else if (kind == "activity") {
    Object fields;
    for (const auto& [key, value] : frame) {
      if (key != "type") fields[key] = value;
    }
    sceneEvent("continueActivity", Object{{"activity", std::move(fields)}});
  } else if (!env_.hostFrames || !env_.hostFrames(frame)) {
    reject(id, "unknown frame type: " + std::string(kind));
  }
}

void Bridge::handleCall(Object& frame) {
  const Value* id = frame.if_contains("id");
  if (id == nullptr || !(id->is_number() || id->is_string())) {
    reject(nullptr, "call has no id");
    return;
  }
  const Value* pluginName = frame.if_contains("plugin");
  const Value* methodName = frame.if_contains("method");
  if (pluginName == nullptr || !pluginName->is_string()) {
    reject(id, "call names no plugin");
    return;
  }
  auto found = byJsName_.find(std::string_view(pluginName->get_string()));
  if (found == byJsName_.end()) {
    reject(id, "unknown plugin: " + std::string(pluginName->get_string()));
    return;
  }
  const auto& plugin = found->second;
  if (methodName == nullptr || !methodName->is_string()) {
    reject(id, "call names no method");
    return;
  }
  const auto& methods = plugin->pluginMethods();
  auto method = std::find_if(methods.begin(), methods.end(),
                             [&](const PluginMethod& m) { return m.name == methodName->get_string(); });
  if (method == methods.end()) {
    reject(id,
           "unknown method: " + std::string(pluginName->get_string()) + "." + std::string(methodName->get_string()));
    return;
  }
  // In the frame's own storage, so that moving keeps the secrets where they are wiped.
  Object options(frame.storage());
  if (Value* o = frame.if_contains("options"); o != nullptr) {
    if (!o->is_object()) {
      reject(id, "options must be an object");
      return;
    }
    // Moved, not copied: a call may carry a whole file as base64.
    options = std::move(o->get_object());
  }
  auto call = std::make_shared<PluginCall>(
      method->name, std::move(options),
      [out = out_, callId = *id](CallAnswer answer) { sendAnswer(out, callId, std::move(answer)); });
  try {
    method->invoke(call);
  } catch (const std::exception& e) {
    call->reject(std::string("internal error: ") + e.what());
  } catch (...) {
    call->reject("internal error");
  }
}

}  // namespace velnor::bridge
