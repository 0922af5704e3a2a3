#include "platform/ssh/sftp/write_chain.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/sftp_client.h"

namespace velnor::ssh::sftp {

using platform::Error;
using platform::Result;

namespace {

using Packets = std::vector<RequestMux::Request>;

}  // namespace

struct WriteChain::State {
  State(std::weak_ptr<RequestMux> m, std::size_t w) : mux(std::move(m)), window(w) {}

  const std::weak_ptr<RequestMux> mux;
  const std::size_t window;  // packets in flight at most

  std::mutex m;
  std::condition_variable cv;
  std::deque<RequestMux::Request> current;  // guarded by m: packets of the chunk in flight not sent yet
  Packets waiting;                          // guarded by m: the next chunk, begun once the one before is done
  std::size_t inFlight = 0;                 // guarded by m: packets sent and not answered
  std::uint64_t replies = 0;                // guarded by m; counts progress for the time-out
  std::uint64_t confirmed = 0;              // guarded by m
  std::optional<Error> error;               // guarded by m; the first failure
  bool abandoned = false;                   // guarded by m: the writer is gone

  // Under m: true while a chunk is in flight or not all sent.
  bool busy() const { return inFlight != 0 || !current.empty(); }

  // Under m: the packets of the chunk in flight that fit into the window, counted in flight.
  Packets takeRoom() {
    Packets out;
    while (!current.empty() && inFlight < window) {
      out.push_back(std::move(current.front()));
      current.pop_front();
      ++inFlight;
    }
    return out;
  }

  // Sends packets counted in flight already, in one hand-over.
  static void send(const std::shared_ptr<State>& s, Packets packets) {
    if (packets.empty()) return;
    const std::size_t n = packets.size();
    Result<void> submitted = closedError();
    if (auto mux = s->mux.lock()) submitted = mux->submit(std::move(packets));
    if (submitted) return;
    std::deque<RequestMux::Request> dropped;  // its completions hold the state: destroyed outside the lock
    {
      std::lock_guard lock(s->m);
      s->inFlight -= n;
      if (!s->error) s->error = submitted.error();
      dropped.swap(s->current);
    }
    s->cv.notify_all();
  }

  // Owner thread: counts the reply and sends what the window has room for: the rest of the
  // chunk, or once that is complete, the next chunk at once.
  static void onReply(const std::shared_ptr<State>& s, Result<ReplyBody> reply, std::size_t length) {
    auto ok = expectOk(std::move(reply));
    Packets next;
    Packets dropped;
    std::deque<RequestMux::Request> droppedCurrent;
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
        droppedCurrent.swap(s->current);
      } else {
        if (!s->busy() && !s->waiting.empty()) {
          s->current.assign(std::make_move_iterator(s->waiting.begin()), std::make_move_iterator(s->waiting.end()));
          s->waiting.clear();
        }
        next = s->takeRoom();
      }
    }
    // The packets first: waking the writer may cost this thread its core for a while.
    send(s, std::move(next));
    s->cv.notify_all();
  }
};

std::size_t WriteChain::packetLength(File& file) {
  return std::min<std::size_t>(kPacketLength, file.client().maxWriteLength());
}

Result<std::string> WriteChain::writePacket(File& file, std::uint32_t id, std::uint64_t offset, std::string_view data) {
  std::string packet = PacketWriter(PacketType::write, id)
                           .reserve(file.handle().size() + data.size() + 16)
                           .string(file.handle())
                           .u64(offset)
                           .string(data)
                           .finish();
  if (auto size = file.client().checkSize(packet); !size) return size.error();
  return packet;
}

WriteChain::WriteChain(File& file) : file_(file) {
  if (!file.isOpen()) return;
  const std::size_t window =
      std::max<std::size_t>(1, file.client().options().maxWriteBytesInFlight / packetLength(file));
  state_ = std::make_shared<State>(file.client().mux().weak_from_this(), window);
}

WriteChain::~WriteChain() {
  if (!state_) return;
  Packets dropped;  // its completions hold the state: destroyed outside the lock
  std::deque<RequestMux::Request> droppedCurrent;
  std::lock_guard lock(state_->m);
  state_->abandoned = true;
  dropped.swap(state_->waiting);
  droppedCurrent.swap(state_->current);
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
    // Nothing would be sent for empty data; still report the closed client.
    if (auto ended = mux.endReason()) return *ended;
  }
  // Only one chunk waits: the next is put into packets once there is room for it.
  if (auto room = waitFor([&] { return state_->waiting.empty(); }); !room) return room.error();
  const std::size_t length = packetLength(file_);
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
  Packets now;
  {
    std::lock_guard lock(state_->m);
    if (state_->error) return *state_->error;
    if (packets.empty()) return {};
    if (state_->busy()) {
      state_->waiting = std::move(packets);
      return {};
    }
    state_->current.assign(std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));
    now = state_->takeRoom();
  }
  State::send(state_, std::move(now));
  std::lock_guard lock(state_->m);
  if (state_->error) return *state_->error;
  return {};
}

Result<void> WriteChain::flush() {
  if (!state_) return makeError("File is closed", kErrorInvalidArgument);
  return waitFor([&] { return !state_->busy() && state_->waiting.empty(); });
}

std::uint64_t WriteChain::confirmed() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->confirmed;
}

}  // namespace velnor::ssh::sftp
