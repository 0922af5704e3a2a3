#include "platform/ssh/sftp/read_chain.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/sftp_client.h"

namespace velnor::ssh::sftp {

using platform::Result;

namespace {

constexpr std::size_t kMaxWaiting = 2;

}  // namespace

struct ReadChain::State {
  State(std::weak_ptr<RequestMux> m, std::string h, std::uint32_t c, std::uint64_t offset)
      : mux(std::move(m)), handle(std::move(h)), chunk(c), nextOffset(offset) {}

  const std::weak_ptr<RequestMux> mux;
  const std::string handle;
  const std::uint32_t chunk;

  std::mutex m;
  std::condition_variable cv;
  std::deque<Result<std::string>> ready;  // guarded by m; replies in file order
  std::uint64_t nextOffset;               // guarded by m: where the next request reads
  bool inFlight = false;                  // guarded by m
  bool ended = false;                     // guarded by m: end of file or an error came
  bool abandoned = false;                 // guarded by m: the reader is gone
};

void ReadChain::sendRead(const std::shared_ptr<State>& s, std::uint64_t offset) {
  Result<void> submitted = closedError();
  if (auto mux = s->mux.lock()) {
    const std::uint32_t id = mux->nextId();
    submitted = mux->submit(id, PacketWriter(PacketType::read, id).string(s->handle).u64(offset).u32(s->chunk).finish(),
                            [s](Result<ReplyBody> reply) { onReply(s, std::move(reply)); });
  }
  if (submitted) return;
  {
    std::lock_guard lock(s->m);
    s->inFlight = false;
    s->ended = true;
    s->ready.emplace_back(submitted.error());
  }
  s->cv.notify_all();
}

void ReadChain::onReply(const std::shared_ptr<State>& s, Result<ReplyBody> reply) {
  Result<std::string> bytes = readReplyData(std::move(reply), s->chunk);
  std::optional<std::uint64_t> chainAt;
  {
    std::lock_guard lock(s->m);
    s->inFlight = false;
    if (s->abandoned) return;
    const bool more = bytes.ok() && !bytes->empty();
    if (more) {
      s->nextOffset += bytes->size();
    } else {
      s->ended = true;
    }
    s->ready.push_back(std::move(bytes));
    if (more && s->ready.size() < kMaxWaiting) {
      s->inFlight = true;
      chainAt = s->nextOffset;
    }
  }
  // The request first: waking the reader may cost this thread its core for a while.
  if (chainAt) sendRead(s, *chainAt);
  s->cv.notify_all();
}

ReadChain::ReadChain(File& file, std::uint64_t offset, std::uint32_t chunk) : file_(file), offset_(offset) {
  if (!file.isOpen()) {
    failed_ = makeError("File is closed", kErrorInvalidArgument);
    return;
  }
  chunk = std::max<std::uint32_t>(1, std::min(chunk, file.client().maxReadLength()));
  state_ = std::make_shared<State>(file.client().mux().weak_from_this(), file.handle(), chunk, offset);
  state_->inFlight = true;
  sendRead(state_, offset);
}

ReadChain::~ReadChain() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->abandoned = true;
  state_->ready.clear();
}

Result<std::string> ReadChain::next() {
  if (failed_) return *failed_;
  if (eof_) return std::string();
  if (!file_.isOpen()) return makeError("File is closed", kErrorInvalidArgument);
  Result<std::string> bytes = std::string();
  std::optional<std::uint64_t> sendAt;
  {
    std::unique_lock lock(state_->m);
    if (!state_->cv.wait_for(lock, file_.client().options().timeout, [&] { return !state_->ready.empty(); })) {
      failed_ = timedOutError();
      return *failed_;
    }
    bytes = std::move(state_->ready.front());
    state_->ready.pop_front();
    // The chain stopped while the reader was behind: it goes on from here.
    if (!state_->inFlight && !state_->ended) {
      state_->inFlight = true;
      sendAt = state_->nextOffset;
    }
  }
  if (sendAt) sendRead(state_, *sendAt);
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
