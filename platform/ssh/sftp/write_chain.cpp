#include "platform/ssh/sftp/write_chain.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "platform/ssh/sftp/write_pipeline.h"

namespace velnor::ssh::sftp {

using platform::Error;
using platform::Result;

namespace {

using Packets = std::vector<RequestMux::Request>;

}  // namespace

struct WriteChain::State {
  explicit State(std::weak_ptr<RequestMux> m) : mux(std::move(m)) {}

  const std::weak_ptr<RequestMux> mux;

  std::mutex m;
  std::condition_variable cv;
  Packets waiting;              // guarded by m: the next chunk, sent when inFlight drops to 0
  std::size_t inFlight = 0;     // guarded by m: packets of the chunk in flight
  std::uint64_t replies = 0;    // guarded by m; counts progress for the time-out
  std::uint64_t confirmed = 0;  // guarded by m
  std::optional<Error> error;   // guarded by m; the first failure
  bool abandoned = false;       // guarded by m: the writer is gone

  // Sends one chunk; the caller has counted its packets in flight.
  static void send(const std::shared_ptr<State>& s, Packets packets) {
    std::size_t sent = 0;
    Result<void> submitted = closedError();
    if (auto mux = s->mux.lock()) {
      for (auto& p : packets) {
        submitted = mux->submit(p.id, std::move(p.packet), std::move(p.done));
        if (!submitted) break;
        ++sent;
      }
    }
    if (submitted) return;
    {
      std::lock_guard lock(s->m);
      s->inFlight -= packets.size() - sent;
      if (!s->error) s->error = submitted.error();
    }
    s->cv.notify_all();
  }

  // Owner thread: counts the reply and, once the chunk is complete, sends the next at once.
  static void onReply(const std::shared_ptr<State>& s, Result<ReplyBody> reply, std::size_t length) {
    auto ok = expectOk(std::move(reply));
    Packets next;
    Packets dropped;
    {
      std::lock_guard lock(s->m);
      --s->inFlight;
      ++s->replies;
      if (ok) {
        s->confirmed += length;
      } else if (!s->error) {
        s->error = ok.error();
      }
      if (s->error || s->abandoned) {
        dropped.swap(s->waiting);
      } else if (s->inFlight == 0 && !s->waiting.empty()) {
        next.swap(s->waiting);
        s->inFlight = next.size();
      }
    }
    // The packets first: waking the writer may cost this thread its core for a while.
    if (!next.empty()) send(s, std::move(next));
    s->cv.notify_all();
  }
};

WriteChain::WriteChain(File& file) : file_(file) {
  if (file.isOpen()) state_ = std::make_shared<State>(file.client().mux().weak_from_this());
}

WriteChain::~WriteChain() {
  if (!state_) return;
  Packets dropped;  // its completions hold the state: destroyed outside the lock
  std::lock_guard lock(state_->m);
  state_->abandoned = true;
  dropped.swap(state_->waiting);
}

template <typename Done>
Result<void> WriteChain::waitFor(Done done) {
  auto timeout = file_.client().options().timeout;
  std::unique_lock lock(state_->m);
  for (;;) {
    if (state_->error) return *state_->error;
    if (done()) return {};
    const std::uint64_t seen = state_->replies;
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->error || done() || state_->replies != seen; })) {
      // No reply at all for a whole time-out: give up; later replies land in the orphaned state.
      state_->error = timedOutError();
    }
  }
}

Result<void> WriteChain::write(std::uint64_t offset, std::string_view data) {
  if (!state_ || !file_.isOpen()) return makeError("File is closed", kErrorInvalidArgument);
  RequestMux& mux = file_.client().mux();
  if (!mux.isActive()) {
    if (auto ended = mux.endReason()) return *ended;
  }
  // Only one chunk waits: the next is put into packets once there is room for it.
  if (auto room = waitFor([&] { return state_->waiting.empty(); }); !room) return room.error();
  const std::size_t length = writePacketLength(file_);
  Packets packets;
  packets.reserve((data.size() + length - 1) / length);
  for (std::size_t pos = 0; pos < data.size(); pos += length) {
    const std::size_t n = std::min(length, data.size() - pos);
    const std::uint32_t id = mux.nextId();
    auto packet = writePacket(file_, id, offset + pos, data.substr(pos, n));
    if (!packet) return packet.error();
    packets.push_back(
        {id, std::move(*packet), [s = state_, n](Result<ReplyBody> reply) { State::onReply(s, std::move(reply), n); }});
  }
  {
    std::lock_guard lock(state_->m);
    if (state_->error) return *state_->error;
    if (packets.empty()) return {};
    if (state_->inFlight != 0) {
      state_->waiting = std::move(packets);
      return {};
    }
    state_->inFlight = packets.size();
  }
  State::send(state_, std::move(packets));
  std::lock_guard lock(state_->m);
  if (state_->error) return *state_->error;
  return {};
}

Result<void> WriteChain::flush() {
  if (!state_) return makeError("File is closed", kErrorInvalidArgument);
  return waitFor([&] { return state_->inFlight == 0 && state_->waiting.empty(); });
}

std::uint64_t WriteChain::confirmed() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->confirmed;
}

}  // namespace velnor::ssh::sftp
