/*
 * Plays the far end of an SFTP connection in memory. Posted work runs in order on one owner
 * thread; send() cuts the client's bytes into packets there and hands them to the handler, whose
 * replies go straight back through the callback given to start(). The queue and its flags share
 * one mutex, while the handler has its own, recursive one, because a reply can make the client
 * send again inside the handler.
 */
#include "tests/unit/platform/ssh/sftp/scripted_transport.h"

#include <chrono>

#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/packet_writer.h"

namespace velnor::ssh::sftp::testing {

std::shared_ptr<ScriptedTransport> ScriptedTransport::create(Handler handler) {
  std::shared_ptr<ScriptedTransport> t(new ScriptedTransport(std::move(handler)));
  // A weak pointer keeps the thread from owning the transport, and it needs the finished
  // shared_ptr, so the constructor cannot start the thread.
  t->thread_ = std::thread(&ScriptedTransport::run, std::weak_ptr<ScriptedTransport>(t));
  return t;
}

ScriptedTransport::ScriptedTransport(Handler handler) : handler_(std::move(handler)) {}

ScriptedTransport::~ScriptedTransport() {
  // The loop's own reference may be the last one, which runs this on the owner thread; a thread
  // cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void ScriptedTransport::run(const std::weak_ptr<ScriptedTransport>& weak) {
  for (;;) {
    // Held only for one turn, so the last owner may let go at any time.
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> work;
    {
      std::unique_lock lock(self->mu_);
      // The time-out ends the turn and drops `self`, so an idle thread notices within about 20 ms
      // that the owners have gone.
      if (!self->cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !self->work_.empty(); })) continue;
      work = std::move(self->work_.front());
      self->work_.pop_front();
      self->running_ = true;
    }
    work();
    {
      std::lock_guard lock(self->mu_);
      self->running_ = false;
    }
    self->idle_.notify_all();
  }
}

void ScriptedTransport::post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  work_.push_back(std::move(work));
  cv_.notify_one();
}

void ScriptedTransport::start(std::function<void(std::string_view)> onBytes, ClosedHandler onClosed) {
  onBytes_ = std::move(onBytes);
  onClosed_ = std::move(onClosed);
}

void ScriptedTransport::send(std::string bytes) {
  if (closed()) return;
  in_ += bytes;
  while (in_.size() >= 4) {
    std::uint32_t len = (std::uint32_t{static_cast<unsigned char>(in_[0])} << 24) |
                        (std::uint32_t{static_cast<unsigned char>(in_[1])} << 16) |
                        (std::uint32_t{static_cast<unsigned char>(in_[2])} << 8) | static_cast<unsigned char>(in_[3]);
    // The length excludes its own four bytes: after 00 00 00 05, nothing is handled until nine
    // bytes are in. A partial packet stays in in_ for the next call.
    if (in_.size() < 4 + std::size_t{len}) return;
    std::string body = in_.substr(4, len);
    // Removed before the handler runs, since a nested send() works on the same buffer.
    in_.erase(0, 4 + std::size_t{len});
    {
      std::lock_guard lock(mu_);
      received_.push_back(body);
    }
    // The body is a view of the local string, valid only during the handler call.
    ClientPacket packet{static_cast<PacketType>(body[0]), 0, body};
    ByteReader r(std::string_view(body).substr(1));
    if (packet.type != PacketType::init) r.u32(packet.id);
    std::lock_guard handlerLock(handlerMu_);
    if (handler_) handler_(*this, packet);
  }
}

void ScriptedTransport::close() { hangUp(""); }

void ScriptedTransport::stop() {
  {
    std::lock_guard handlerLock(handlerMu_);
    handler_ = nullptr;
  }
  // Work a test posted may hold references to its locals: none of it may run after the test.
  std::unique_lock lock(mu_);
  stopped_ = true;
  work_.clear();
  // On the owner thread the running item may be the caller itself, so waiting would never end.
  if (thread_.get_id() != std::this_thread::get_id()) idle_.wait(lock, [&] { return !running_; });
}

void ScriptedTransport::reply(const std::string& bytes) {
  if (!closed() && onBytes_) onBytes_(bytes);
}

void ScriptedTransport::hangUp(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopped_ = true;
    work_.clear();
  }
  // Called without mu_, which closed() and post() lock; closed_ is already set, so a second
  // hang-up reports nothing.
  auto onClosed = std::move(onClosed_);
  if (onClosed) onClosed(platform::Error{std::move(reason)});
}

bool ScriptedTransport::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::string> ScriptedTransport::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string versionPacket(std::uint32_t version, const std::vector<std::pair<std::string, std::string>>& extensions) {
  PacketWriter w(PacketType::version);
  w.u32(version);
  for (const auto& [name, data] : extensions) w.string(name).string(data);
  return w.finish();
}

std::string statusPacket(std::uint32_t id, std::uint32_t code, std::string_view message) {
  return PacketWriter(PacketType::status, id).u32(code).string(message).string("").finish();
}

std::string handlePacket(std::uint32_t id, std::string_view handle) {
  return PacketWriter(PacketType::handle, id).string(handle).finish();
}

std::string dataPacket(std::uint32_t id, std::string_view data) {
  return PacketWriter(PacketType::data, id).string(data).finish();
}

std::string attrsPacket(std::uint32_t id, const Attributes& attributes) {
  return PacketWriter(PacketType::attrs, id).attributes(attributes).finish();
}

std::string limitsPacket(std::uint32_t id, std::uint64_t maxPacket, std::uint64_t maxRead, std::uint64_t maxWrite) {
  return PacketWriter(PacketType::extendedReply, id).u64(maxPacket).u64(maxRead).u64(maxWrite).u64(0).finish();
}

}  // namespace velnor::ssh::sftp::testing
