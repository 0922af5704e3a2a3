/*
 * Runs many requests over one transport and matches replies to completions by request id. submit()
 * files the completion in pending_ and hands the packet to the transport's owner thread. Received
 * bytes come in through onBytes(), which takes the first packet as VERSION and looks up the later
 * ones by id. fail() ends the mux once and passes the reason to the completions still waiting. mu_
 * guards the pending map, the version completion and the end state.
 */
#include "platform/ssh/sftp/request_mux.h"

#include <exception>
#include <vector>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/protocol.h"

namespace velnor::ssh::sftp {

using platform::Error;
using platform::Result;

std::shared_ptr<RequestMux> RequestMux::create(std::shared_ptr<SftpTransport> transport) {
  return std::shared_ptr<RequestMux>(new RequestMux(std::move(transport)));
}

RequestMux::RequestMux(std::shared_ptr<SftpTransport> transport) : transport_(std::move(transport)) {}

RequestMux::~RequestMux() { postClose(); }

void RequestMux::postClose() {
  // Both fail() and the destructor may get here; the exchange lets only the first post a close.
  if (transportClosing_.exchange(true)) return;
  // The transport may only be touched on its owner thread; the posted work keeps it alive
  // until it has run there.
  transport_->post([t = transport_] { t->close(); });
}

void RequestMux::start(VersionCompletion done) {
  {
    std::lock_guard lock(mu_);
    versionDone_ = std::move(done);
  }
  // The callbacks hold the mux weakly, because a shared pointer there could keep mux and transport
  // alive through each other. The lock() in each callback keeps the mux alive until that call
  // returns.
  std::weak_ptr<RequestMux> weak = weak_from_this();
  std::string init = PacketWriter(PacketType::init).u32(kVersion).finish();
  transport_->post([weak, t = transport_.get(), init = std::move(init)]() mutable {
    t->start(
        [weak](std::string_view bytes) {
          if (auto self = weak.lock()) self->onBytes(bytes);
        },
        [weak](const std::optional<Error>& reason) {
          if (auto self = weak.lock()) self->fail(channelClosedError(reason), false);
        });
    t->send(std::move(init));
  });
}

Result<void> RequestMux::submit(std::uint32_t id, std::string packet, Completion done) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return endReason_;
    // Filed before the packet is sent, as the reply may arrive on the owner thread before submit()
    // returns.
    pending_.emplace(id, std::move(done));
  }
  sendOnOwner(std::move(packet));
  return {};
}

Result<void> RequestMux::submit(std::vector<Request> requests) {
  std::size_t total = 0;
  for (const auto& r : requests) total += r.packet.size();
  std::string bytes;
  bytes.reserve(total);
  {
    std::lock_guard lock(mu_);
    // The batch is accepted or refused as a whole. On refusal no completion is called, and the
    // caller acts on the returned error.
    if (ended_) return endReason_;
    for (auto& r : requests) {
      bytes += r.packet;
      pending_.emplace(r.id, std::move(r.done));
    }
  }
  sendOnOwner(std::move(bytes));
  return {};
}

void RequestMux::sendOnOwner(std::string bytes) {
  // A request made by a completion (the next read of a chain) leaves in this very turn.
  if (transport_->onOwnerThread()) {
    if (!transportClosing_) transport_->send(std::move(bytes));
    return;
  }
  transport_->post([t = transport_.get(), bytes = std::move(bytes)]() mutable { t->send(std::move(bytes)); });
}

void RequestMux::close(const Error& reason) { fail(reason, true); }

bool RequestMux::isActive() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

std::optional<Error> RequestMux::endReason() const {
  std::lock_guard lock(mu_);
  if (!ended_) return std::nullopt;
  return endReason_;
}

void RequestMux::fail(const Error& reason, bool closeTransport) {
  std::unordered_map<std::uint32_t, Completion> pending;
  VersionCompletion versionDone;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    endReason_ = reason;
    // Both are taken out under the lock but called after it is released, so a completion may call
    // submit() again; it then gets endReason_ instead of a deadlock.
    pending.swap(pending_);
    versionDone.swap(versionDone_);
  }
  if (closeTransport) postClose();
  if (versionDone) versionDone(reason);
  for (auto& [id, done] : pending) done(reason);
}

void RequestMux::onBytes(std::string_view bytes) {
  // Nothing may escape into the transport's loop; a failure here ends this client only.
  try {
    if (!isActive()) return;
    framer_.append(bytes);
    for (;;) {
      auto next = framer_.next();
      if (!next) return fail(next.error(), true);
      // An incomplete packet stays in the framer until more bytes come.
      if (!*next) return;
      std::string_view body = **next;

      if (!versionSeen_) {
        versionSeen_ = true;
        auto version = parseVersion(body);
        VersionCompletion done;
        {
          std::lock_guard lock(mu_);
          // Emptying versionDone_ here means that the fail() below cannot call it a second time
          // after a bad VERSION.
          done.swap(versionDone_);
        }
        if (!version) {
          Error error = version.error();
          if (done) done(std::move(version));
          return fail(error, true);
        }
        if (done) done(std::move(version));
        continue;
      }

      auto reply = parseReply(body);
      if (!reply) return fail(reply.error(), true);
      Completion done;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(reply->id);
        if (it != pending_.end()) {
          // Each id is good for one reply. With 7 and 8 pending, 8 may be answered first, but a
          // second reply to 8 finds nothing and ends the mux.
          done = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (!done) return fail(protocolError("reply to unknown request " + std::to_string(reply->id)), true);
      done(std::move(reply->body));
    }
  } catch (const std::exception& e) {
    fail(protocolError(e.what()), true);
  } catch (...) {
    fail(protocolError("unexpected failure"), true);
  }
}

}  // namespace velnor::ssh::sftp
