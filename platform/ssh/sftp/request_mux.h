#pragma once
// Request multiplexing over one SFTP transport: request ids, the table of pending requests,
// the packet stream from the server, and failing everything at once when the pipe ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh::sftp {

// Thread safety: any thread. Completions run once each, on the transport's owner thread, or
// on the thread that ended the mux (close, or a submit racing with the end); they must not
// block.
class RequestMux : public std::enable_shared_from_this<RequestMux> {
 public:
  using Completion = std::function<void(platform::Result<ReplyBody>)>;
  using VersionCompletion = std::function<void(platform::Result<VersionReply>)>;

  static std::shared_ptr<RequestMux> create(std::shared_ptr<SftpTransport> transport);
  // Closes the transport if that has not happened yet.
  ~RequestMux();
  RequestMux(const RequestMux&) = delete;
  RequestMux& operator=(const RequestMux&) = delete;

  // Starts the transport and sends INIT; `done` gets the server's VERSION. Call once.
  void start(VersionCompletion done);
  std::uint32_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
  // Queues a finished packet carrying request `id`; `done` gets the reply. When the mux has
  // already ended, `done` is not called and its error is returned.
  platform::Result<void> submit(std::uint32_t id, std::string packet, Completion done);
  struct Request {
    std::uint32_t id;
    std::string packet;
    Completion done;
  };
  // Several requests in one hand-over to the owner thread; all or none are queued.
  platform::Result<void> submit(std::vector<Request> requests);
  // Ends the mux with `reason`: every pending completion gets it, later submits fail with it,
  // and the transport is closed. Only the first end counts.
  void close(const platform::Error& reason);
  bool isActive() const;
  // Why the mux ended; nullopt while it is active.
  std::optional<platform::Error> endReason() const;

 private:
  explicit RequestMux(std::shared_ptr<SftpTransport> transport);
  void onBytes(std::string_view bytes);  // owner thread
  void fail(const platform::Error& reason, bool closeTransport);
  void postClose();
  // Hands bytes to the transport: at once on its owner thread, else through post().
  void sendOnOwner(std::string bytes);

  std::shared_ptr<SftpTransport> transport_;
  std::atomic<std::uint32_t> nextId_{1};
  PacketFramer framer_;       // owner thread only
  bool versionSeen_ = false;  // owner thread only

  mutable std::mutex mu_;  // guards pending_, versionDone_, ended_, endReason_
  std::unordered_map<std::uint32_t, Completion> pending_;
  VersionCompletion versionDone_;
  bool ended_ = false;
  platform::Error endReason_;
  std::atomic<bool> transportClosing_{false};
};

}  // namespace velnor::ssh::sftp
