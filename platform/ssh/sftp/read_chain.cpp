#include "platform/ssh/sftp/read_chain.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/sftp_client.h"

namespace velnor::ssh::sftp {

using platform::Result;

// One READ's range and, once it is in, its reply.
struct ReadChain::Slot {
  Slot(std::uint64_t o, std::uint32_t l) : offset(o), length(l) {}
  const std::uint64_t offset;
  const std::uint32_t length;
  std::optional<Result<std::string>> result;  // guarded by State::m
};

struct ReadChain::State {
  using Slots = std::vector<std::shared_ptr<Slot>>;

  State(std::weak_ptr<RequestMux> m, std::string h, std::uint32_t c, std::uint64_t offset, unsigned w)
      : mux(std::move(m)), handle(std::move(h)), chunk(c), nextOffset(offset), window(w) {}

  const std::weak_ptr<RequestMux> mux;
  const std::string handle;
  const std::uint32_t chunk;

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> slots;  // guarded by m; in file order, in flight or not yet taken
  std::uint64_t nextOffset;                 // guarded by m: where the next new request reads
  unsigned window;                          // guarded by m
  unsigned inFlight = 0;                    // guarded by m
  bool ended = false;                       // guarded by m: end of file or an error came
  bool abandoned = false;                   // guarded by m: the reader is gone

  // Under m: new slots for the room in the window. Beside the requests in flight, one reply
  // more may wait for the reader; then the chain waits for it.
  Slots takeRoom() {
    Slots fresh;
    while (!ended && !abandoned && inFlight < window && slots.size() < std::size_t{window} + 1) {
      auto slot = std::make_shared<Slot>(nextOffset, chunk);
      nextOffset += chunk;
      ++inFlight;
      slots.push_back(slot);
      fresh.push_back(std::move(slot));
    }
    return fresh;
  }

  // Sends the READs of `fresh`, counted in flight already, in one hand-over.
  static void send(const std::shared_ptr<State>& s, const Slots& fresh) {
    if (fresh.empty()) return;
    Result<void> submitted = closedError();
    if (auto mux = s->mux.lock()) {
      std::vector<RequestMux::Request> requests;
      requests.reserve(fresh.size());
      for (const auto& slot : fresh) {
        const std::uint32_t id = mux->nextId();
        requests.push_back(
            {id, PacketWriter(PacketType::read, id).string(s->handle).u64(slot->offset).u32(slot->length).finish(),
             [s, slot](Result<ReplyBody> reply) { onReply(s, slot, std::move(reply)); }});
      }
      submitted = mux->submit(std::move(requests));
    }
    if (submitted) return;
    {
      std::lock_guard lock(s->m);
      s->inFlight -= static_cast<unsigned>(fresh.size());
      s->ended = true;
      for (const auto& slot : fresh) slot->result.emplace(submitted.error());
    }
    s->cv.notify_all();
  }

  // Owner thread: files the reply in its slot and refills the window right away.
  static void onReply(const std::shared_ptr<State>& s, const std::shared_ptr<Slot>& slot, Result<ReplyBody> reply) {
    Result<std::string> bytes = readReplyData(std::move(reply), slot->length);
    Slots fresh;
    {
      std::lock_guard lock(s->m);
      --s->inFlight;
      if (s->abandoned) return;
      if (!bytes || bytes->empty()) {
        s->ended = true;
      } else if (bytes->size() < slot->length) {
        const std::uint64_t end = slot->offset + bytes->size();
        if (slot->offset + slot->length == s->nextOffset) {
          // Nothing asked beyond this range: go on from where the reply ended.
          s->nextOffset = end;
        } else {
          // Later ranges are asked for already: the rest of this one comes before them.
          auto rest = std::make_shared<Slot>(end, static_cast<std::uint32_t>(slot->length - bytes->size()));
          s->slots.insert(std::find(s->slots.begin(), s->slots.end(), slot) + 1, rest);
          ++s->inFlight;
          fresh.push_back(std::move(rest));
        }
      }
      slot->result.emplace(std::move(bytes));
      Slots more = s->takeRoom();
      fresh.insert(fresh.end(), more.begin(), more.end());
    }
    // The requests first: waking the reader may cost this thread its core for a while.
    send(s, fresh);
    s->cv.notify_all();
  }
};

ReadChain::ReadChain(File& file, std::uint64_t offset, std::uint32_t chunk, unsigned window)
    : file_(file), offset_(offset) {
  if (!file.isOpen()) {
    failed_ = makeError("File is closed", kErrorInvalidArgument);
    return;
  }
  chunk = std::max<std::uint32_t>(1, std::min(chunk, file.client().maxReadLength()));
  state_ =
      std::make_shared<State>(file.client().mux().weak_from_this(), file.handle(), chunk, offset, std::max(1u, window));
  State::Slots fresh;
  {
    std::lock_guard lock(state_->m);
    fresh = state_->takeRoom();
  }
  State::send(state_, fresh);
}

ReadChain::~ReadChain() {
  if (!state_) return;
  std::deque<std::shared_ptr<Slot>> dropped;  // freed outside the lock
  std::lock_guard lock(state_->m);
  state_->abandoned = true;
  dropped.swap(state_->slots);
}

void ReadChain::setWindow(unsigned window) {
  if (!state_) return;
  State::Slots fresh;
  {
    std::lock_guard lock(state_->m);
    state_->window = std::max(1u, window);
    fresh = state_->takeRoom();
  }
  State::send(state_, fresh);
}

Result<std::string> ReadChain::next() {
  if (failed_) return *failed_;
  if (eof_) return std::string();
  if (!file_.isOpen()) return makeError("File is closed", kErrorInvalidArgument);
  Result<std::string> bytes = std::string();
  State::Slots fresh;
  {
    std::unique_lock lock(state_->m);
    auto& slots = state_->slots;
    lastWaited_ = !slots.empty() && !slots.front()->result.has_value();
    if (!state_->cv.wait_for(lock, file_.client().options().timeout,
                             [&] { return slots.empty() || slots.front()->result.has_value(); })) {
      failed_ = timedOutError();
      return *failed_;
    }
    if (slots.empty()) {
      failed_ = closedError();
      return *failed_;
    }
    bytes = std::move(*slots.front()->result);
    slots.pop_front();
    // The chain stopped while the reader was behind: it goes on from here.
    fresh = state_->takeRoom();
  }
  State::send(state_, fresh);
  if (!bytes) {
    failed_ = bytes.error();
    return *failed_;
  }
  if (bytes->empty()) {
    eof_ = true;
    return std::string();
  }
  offset_ += bytes->size();
  return bytes;
}

}  // namespace velnor::ssh::sftp
