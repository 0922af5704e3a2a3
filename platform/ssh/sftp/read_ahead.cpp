/*
 * Reads a file in order while later ranges are already requested. next() tops up the queue of
 * slots, issue() sends one READ for each new slot, and the completions put the replies into their
 * slots. next() then waits for the front slot alone, so replies may arrive in any order and still
 * come out in file order. The slot results are shared with the completions and guarded by the
 * mutex in Shared; the queue and offsets belong to the reader's thread.
 */
#include "platform/ssh/sftp/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/sftp_client.h"

namespace velnor::ssh::sftp {

using platform::Error;
using platform::Result;

struct ReadAhead::Slot {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::optional<Result<std::string>> result;  // guarded by Shared::m
};

// Held by the completions as well as the reader, so a reply that comes after the reader is gone
// still finds a live mutex.
struct ReadAhead::Shared {
  std::mutex m;
  std::condition_variable cv;
};

// Sends nothing yet; the first next() does. A chunk of 0 becomes 1, as the offsets would otherwise
// never advance.
ReadAhead::ReadAhead(File& file, std::uint64_t offset, std::uint32_t chunk, unsigned depth)
    : file_(file),
      chunk_(std::max<std::uint32_t>(1, std::min(chunk, file.isOpen() ? file.client().maxReadLength() : chunk))),
      depth_(std::max(1u, depth)),
      offset_(offset),
      nextRequest_(offset),
      shared_(std::make_shared<Shared>()) {}

ReadAhead::~ReadAhead() = default;

void ReadAhead::issue(const std::vector<std::shared_ptr<Slot>>& slots) {
  RequestMux& mux = file_.client().mux();
  std::vector<RequestMux::Request> requests;
  requests.reserve(slots.size());
  for (const auto& slot : slots) {
    std::uint32_t id = mux.nextId();
    std::string packet =
        PacketWriter(PacketType::read, id).string(file_.handle()).u64(slot->offset).u32(slot->length).finish();
    auto done = [shared = shared_, slot](Result<ReplyBody> reply) {
      Result<std::string> result = readReplyData(std::move(reply), slot->length);
      std::lock_guard lock(shared->m);
      slot->result.emplace(std::move(result));
      shared->cv.notify_all();
    };
    requests.push_back({id, std::move(packet), std::move(done)});
  }
  // A refused batch runs none of its completions, so the error is put into the slots here;
  // otherwise next() would wait for its full timeout.
  if (auto submitted = mux.submit(std::move(requests)); !submitted) {
    std::lock_guard lock(shared_->m);
    for (const auto& slot : slots) slot->result.emplace(submitted.error());
  }
}

Result<std::string> ReadAhead::next() {
  if (failed_) return *failed_;
  if (eof_) return std::string();
  if (!file_.isOpen()) return makeError("File is closed", kErrorInvalidArgument);
  // Refill in batches: one hand-over to the owner thread per half window, not per chunk.
  if (slots_.size() <= depth_ / 2) {
    std::vector<std::shared_ptr<Slot>> fresh;
    while (slots_.size() < depth_) {
      auto slot = std::make_shared<Slot>();
      slot->offset = nextRequest_;
      slot->length = chunk_;
      nextRequest_ += chunk_;
      slots_.push_back(slot);
      fresh.push_back(std::move(slot));
    }
    issue(fresh);
  }

  std::shared_ptr<Slot> front = slots_.front();
  Result<std::string> result = std::string();
  {
    std::unique_lock lock(shared_->m);
    // Replies to later slots wake this wait too, hence the check of the front slot.
    if (!shared_->cv.wait_for(lock, file_.client().options().timeout, [&] { return front->result.has_value(); })) {
      failed_ = timedOutError();
      return *failed_;
    }
    result = std::move(*front->result);
  }
  slots_.pop_front();
  if (!result) {
    failed_ = result.error();
    return *failed_;
  }
  if (result->empty()) {
    // Requests beyond the end are answered with EOF as well; their replies are dropped.
    eof_ = true;
    slots_.clear();
    return std::string();
  }
  std::uint64_t got = result->size();
  // With 32768 bytes asked at offset 0 and 20000 received, the new front slot asks for 12768 at
  // offset 20000. nextRequest_ stays as it is, since it already lies past this range.
  if (got < front->length) {
    // A short read: ask for the rest of that range before anything later is handed out.
    auto rest = std::make_shared<Slot>();
    rest->offset = front->offset + got;
    rest->length = static_cast<std::uint32_t>(front->length - got);
    slots_.push_front(rest);
    issue({rest});
  }
  offset_ += got;
  return result;
}

}  // namespace velnor::ssh::sftp
