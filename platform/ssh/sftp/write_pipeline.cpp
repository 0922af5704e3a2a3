/*
 * Splits a buffer into SFTP WRITE packets and sends them through the client's request mux without
 * waiting for each answer. The writer thread raises a count of unanswered packets before each
 * submit; the reply callbacks lower it, add up the confirmed bytes and wake the writer. The first
 * failure stays in the shared state and ends later writes and flushes, so a caller must flush
 * before it takes the data as written.
 */
#include "platform/ssh/sftp/write_pipeline.h"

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

// Each reply callback holds its own shared pointer to this, so an answer that comes after the
// pipeline is destroyed still finds live memory.
struct WritePipeline::State {
  std::mutex m;
  std::condition_variable cv;
  unsigned inFlight = 0;        // guarded by m
  std::uint64_t replies = 0;    // guarded by m; counts progress for the time-out
  std::uint64_t confirmed = 0;  // guarded by m
  std::optional<Error> error;   // guarded by m; the first failure
};

std::size_t writePacketLength(File& file) {
  return std::min<std::size_t>(WritePipeline::kPacketLength, file.client().maxWriteLength());
}

Result<std::string> writePacket(File& file, std::uint32_t id, std::uint64_t offset, std::string_view data) {
  std::string packet = PacketWriter(PacketType::write, id)
                           .reserve(file.handle().size() + data.size() + 16)
                           .string(file.handle())
                           .u64(offset)
                           .string(data)
                           .finish();
  if (auto size = file.client().checkSize(packet); !size) return size.error();
  return packet;
}

// packetLength_ is declared before window_ and must stay so, because the default window is
// computed from it. With 64 KiB packets and 1 MiB allowed in flight that gives 16; the floor of 1
// keeps window_ - 1 in write() from wrapping.
WritePipeline::WritePipeline(File& file, unsigned window)
    : file_(file),
      packetLength_(writePacketLength(file)),
      window_(window > 0 ? window
                         : static_cast<unsigned>(std::max<std::size_t>(
                               1, file.client().options().maxWriteBytesInFlight / packetLength_))),
      state_(std::make_shared<State>()) {}

WritePipeline::~WritePipeline() = default;

// The time-out measures silence, not the whole wait: any reply ends wait_for, and the loop then
// starts a full time-out anew.
Result<void> WritePipeline::waitUntil(unsigned maxInFlight) {
  auto timeout = file_.client().options().timeout;
  std::unique_lock lock(state_->m);
  for (;;) {
    if (state_->error) return *state_->error;
    if (state_->inFlight <= maxInFlight) return {};
    std::uint64_t seen = state_->replies;
    if (!state_->cv.wait_for(lock, timeout, [&] {
          return state_->error || state_->inFlight <= maxInFlight || state_->replies != seen;
        })) {
      // No reply at all for a whole time-out: give up; later replies land in the orphaned state.
      state_->error = timedOutError();
    }
  }
}

Result<void> WritePipeline::write(std::uint64_t offset, std::string_view data) {
  if (!file_.isOpen()) return makeError("File is closed", kErrorInvalidArgument);
  RequestMux& mux = file_.client().mux();
  if (!mux.isActive()) {
    // Nothing would be sent for empty data; still report the closed client.
    if (auto ended = mux.endReason()) return *ended;
  }
  const std::size_t chunk = packetLength_;
  std::size_t pos = 0;
  // With 64 KiB packets, 150 KiB goes out as 64, 64 and 22 KiB, at offset, offset + 64 KiB and
  // offset + 128 KiB.
  while (pos < data.size()) {
    if (auto room = waitUntil(window_ - 1); !room) return room.error();
    std::size_t n = std::min(chunk, data.size() - pos);
    std::uint32_t id = mux.nextId();
    auto packet = writePacket(file_, id, offset + pos, data.substr(pos, n));
    if (!packet) return packet.error();
    {
      std::lock_guard lock(state_->m);
      // Counted before submit, since the reply may run on another thread before submit returns and
      // would take the unsigned count below zero.
      ++state_->inFlight;
    }
    auto submitted = mux.submit(id, std::move(*packet), [state = state_, n](Result<ReplyBody> reply) {
      auto ok = expectOk(std::move(reply));
      std::lock_guard lock(state->m);
      --state->inFlight;
      ++state->replies;
      if (ok) {
        // Packets can succeed after another one failed, so this is a sum of bytes and not a
        // gapless length from the start.
        state->confirmed += n;
      } else if (!state->error) {
        state->error = ok.error();
      }
      state->cv.notify_all();
    });
    if (!submitted) {
      std::lock_guard lock(state_->m);
      --state_->inFlight;
      if (!state_->error) state_->error = submitted.error();
      return *state_->error;
    }
    pos += n;
  }
  std::lock_guard lock(state_->m);
  if (state_->error) return *state_->error;
  return {};
}

Result<void> WritePipeline::flush() { return waitUntil(0); }

std::uint64_t WritePipeline::confirmed() const {
  std::lock_guard lock(state_->m);
  return state_->confirmed;
}

}  // namespace velnor::ssh::sftp
