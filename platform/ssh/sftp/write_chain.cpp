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
  State(std::weak_ptr<RequestMux> m, std::size_t w, std::size_t h) : mux(std::move(m)), window(w), heldBytes(h) {}

  // A packet not sent yet, with the chunk it belongs to.
  struct Unsent {
    RequestMux::Request request;
    std::uint64_t chunk;
    std::size_t length;  // data bytes
  };

  const std::weak_ptr<RequestMux> mux;
  const std::size_t window;     // packets in flight at most
  const std::size_t heldBytes;  // 0: bounded by chunks

  std::mutex m;
  std::condition_variable cv;
  std::deque<Unsent> unsent;          // guarded by m: packets not sent yet, in order
  std::deque<std::size_t> remaining;  // guarded by m: unanswered packets of each chunk held, oldest first
  std::uint64_t firstChunk = 0;       // guarded by m: the chunk remaining.front() counts
  std::uint64_t nextChunk = 0;        // guarded by m: the number the next write's chunk gets
  std::size_t inFlight = 0;           // guarded by m: packets sent and not answered
  std::size_t held = 0;               // guarded by m: data bytes of packets unanswered (sent or not)
  std::uint64_t replies = 0;          // guarded by m; counts progress for the time-out
  std::uint64_t confirmed = 0;        // guarded by m
  std::optional<Error> error;         // guarded by m; the first failure
  bool abandoned = false;             // guarded by m: the writer is gone

  // Under m: true while any packet is unanswered.
  bool busy() const { return !remaining.empty(); }

  // Under m: whether a write of `bytes` more must wait.
  bool full(std::size_t bytes) const {
    if (heldBytes == 0) return remaining.size() >= 2;  // a chunk in flight and one waiting
    return held != 0 && held + bytes > heldBytes;
  }

  // Under m: the packets the window and the bound let go now, counted in flight. By chunks, a
  // chunk's packets wait until every packet before it is answered.
  std::vector<Unsent> takeRoom() {
    std::vector<Unsent> out;
    while (!unsent.empty() && inFlight < window) {
      if (heldBytes == 0 && unsent.front().chunk != firstChunk) break;
      out.push_back(std::move(unsent.front()));
      unsent.pop_front();
      ++inFlight;
    }
    return out;
  }

  // Under m: a packet of `chunk` will not be answered (any more).
  void settled(std::uint64_t chunk, std::size_t length) {
    held -= length;
    --remaining[chunk - firstChunk];
    while (!remaining.empty() && remaining.front() == 0) {
      remaining.pop_front();
      ++firstChunk;
    }
  }

  // Under m: forgets every packet not sent; their completions hold the state, so the caller
  // destroys them outside the lock.
  std::deque<Unsent> dropUnsent() {
    std::deque<Unsent> dropped;
    dropped.swap(unsent);
    for (const auto& u : dropped) settled(u.chunk, u.length);
    return dropped;
  }

  // Sends packets counted in flight already, in one hand-over.
  static void send(const std::shared_ptr<State>& s, std::vector<Unsent> packets) {
    if (packets.empty()) return;
    std::vector<std::pair<std::uint64_t, std::size_t>> sent;  // chunk and length of each
    Packets requests;
    sent.reserve(packets.size());
    requests.reserve(packets.size());
    for (auto& p : packets) {
      sent.emplace_back(p.chunk, p.length);
      requests.push_back(std::move(p.request));
    }
    Result<void> submitted = closedError();
    if (auto mux = s->mux.lock()) submitted = mux->submit(std::move(requests));
    if (submitted) return;
    std::deque<Unsent> dropped;  // its completions hold the state: destroyed outside the lock
    {
      std::lock_guard lock(s->m);
      // None of them left: nothing answers them.
      for (const auto& [chunk, length] : sent) {
        --s->inFlight;
        s->settled(chunk, length);
      }
      if (!s->error) s->error = submitted.error();
      dropped = s->dropUnsent();
    }
    s->cv.notify_all();
  }

  // Owner thread: counts the reply and sends what the window and the bound have room for.
  static void onReply(const std::shared_ptr<State>& s, Result<ReplyBody> reply, std::uint64_t chunk,
                      std::size_t length) {
    auto ok = expectOk(std::move(reply));
    std::vector<Unsent> next;
    std::deque<Unsent> dropped;
    {
      std::lock_guard lock(s->m);
      --s->inFlight;
      s->settled(chunk, length);
      ++s->replies;
      if (ok) {
        s->confirmed += length;
      } else if (!s->error) {
        s->error = ok.error();
      }
      if (s->error || s->abandoned) {
        dropped = s->dropUnsent();
      } else {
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

WriteChain::WriteChain(File& file, std::size_t heldBytes) : file_(file) {
  if (!file.isOpen()) return;
  const std::size_t window =
      std::max<std::size_t>(1, file.client().options().maxWriteBytesInFlight / packetLength(file));
  state_ = std::make_shared<State>(file.client().mux().weak_from_this(), window, heldBytes);
}

WriteChain::~WriteChain() {
  if (!state_) return;
  std::deque<State::Unsent> dropped;  // its completions hold the state: destroyed outside the lock
  std::lock_guard lock(state_->m);
  state_->abandoned = true;
  dropped = state_->dropUnsent();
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
  // The chain never holds more than its bound: the next chunk is put into packets once there
  // is room for it.
  if (auto room = waitFor([&] { return !state_->full(data.size()); }); !room) return room.error();
  if (data.empty()) return {};
  const std::size_t length = packetLength(file_);
  std::uint64_t chunk = 0;
  {
    std::lock_guard lock(state_->m);
    chunk = state_->nextChunk;
  }
  std::deque<State::Unsent> packets;
  for (std::size_t pos = 0; pos < data.size(); pos += length) {
    const std::size_t n = std::min(length, data.size() - pos);
    const std::uint32_t id = mux.nextId();
    auto packet = writePacket(file_, id, offset + pos, data.substr(pos, n));
    if (!packet) return packet.error();
    packets.push_back(
        {{id, std::move(*packet),
          [s = state_, chunk, n](Result<ReplyBody> reply) { State::onReply(s, std::move(reply), chunk, n); }},
         chunk,
         n});
  }
  std::vector<State::Unsent> now;
  {
    std::lock_guard lock(state_->m);
    if (state_->error) return *state_->error;
    ++state_->nextChunk;
    state_->remaining.push_back(packets.size());
    state_->held += data.size();
    std::move(packets.begin(), packets.end(), std::back_inserter(state_->unsent));
    now = state_->takeRoom();
  }
  State::send(state_, std::move(now));
  std::lock_guard lock(state_->m);
  if (state_->error) return *state_->error;
  return {};
}

Result<void> WriteChain::flush() {
  if (!state_) return makeError("File is closed", kErrorInvalidArgument);
  return waitFor([&] { return !state_->busy(); });
}

std::uint64_t WriteChain::confirmed() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->confirmed;
}

}  // namespace velnor::ssh::sftp
