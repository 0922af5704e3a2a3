#include "platform/ssh/detail/command_driver.h"

#include "platform/ssh/detail/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

std::shared_ptr<CommandDriver> CommandDriver::create(Connection& connection, Kind kind,
                                                     std::vector<ChannelSetup::Step> steps,
                                                     Replier<std::shared_ptr<Channel>> opened) {
  auto driver = std::make_shared<CommandDriver>(connection, kind, std::move(steps), std::move(opened));
  std::weak_ptr<Connection> weakConnection = connection.shared_from_this();
  std::weak_ptr<CommandDriver> weakDriver = driver;
  Channel::Hooks hooks;
  hooks.wake = [weakConnection] {
    if (auto c = weakConnection.lock()) c->wake();
  };
  hooks.input = [weakConnection, weakDriver] {
    auto c = weakConnection.lock();
    if (!c) return;
    bool written = false;
    // Written at once when the loop is idle (a keystroke), else on the loop's next turn.
    (void)c->runIfIdle([&] {
      if (auto d = weakDriver.lock()) written = d->writeInputNow();
    });
    if (!written) c->wake();
  };
  hooks.close = [weakConnection, weakDriver] {
    if (auto c = weakConnection.lock()) {
      c->post([weakDriver] {
        if (auto d = weakDriver.lock()) d->requestClose();
      });
    }
  };
  driver->sink_ = std::make_shared<Channel>(std::move(hooks));
  return driver;
}

CommandDriver::CommandDriver(Connection& connection, Kind kind, std::vector<ChannelSetup::Step> steps,
                             Replier<std::shared_ptr<Channel>> opened)
    : ChannelDriver(connection, std::move(steps)), kind_(kind), opened_(std::move(opened)) {
  watchArrivals();
}

bool CommandDriver::step() {
  if (done()) return false;
  const bool ready = setUp([this](const platform::Error& error) { end(error, std::nullopt); },
                           [this] {
                             // A command gets an empty standard input, so one that reads it cannot hang.
                             if (kind_ == Kind::command) ssh_channel_send_eof(channel());
                             answerOnce(opened_, platform::Result<std::shared_ptr<Channel>>(sink_));
                           });
  if (!ready) return false;
  if (closeRequested_) {
    end(makeError(ErrorCode::closed, "Channel closed"), std::nullopt);
    return false;
  }
  bool progress = writeInput();
  progress |= readOutput();
  if (done()) return false;

  // The server closes the channel after the last data and the exit status.
  if (closedAndDrained(true)) {
    endByStatus();
    return false;
  }
  return progress;
}

void CommandDriver::endByStatus() {
  if (!connected()) {
    end(lostError(), std::nullopt);
    return;
  }
  const int status = ssh_channel_get_exit_status(channel());
  if (kind_ == Kind::shell) {
    end(std::nullopt, status >= 0 ? std::optional<int>(status) : std::nullopt);
  } else if (status == 0) {
    end(std::nullopt, 0);
  } else if (status > 0) {
    end(makeError(ErrorCode::commandFailed, "Command failed with exit status " + std::to_string(status)), status);
  } else {
    end(platform::Error{"The command ended without an exit status", 0}, std::nullopt);
  }
}

bool CommandDriver::writeInputNow() {
  if (done() || !isSetUp() || closeRequested_) return false;
  (void)writeInput();
  return true;
}

bool CommandDriver::writeInput() {
  sink_->takeInput(pending_);
  bool progress = false;
  while (!pending_.empty()) {
    if (auto* resize = std::get_if<Channel::Resize>(&pending_.front())) {
      // Size-change errors are not fatal: the shell goes on.
      ssh_channel_change_pty_size(channel(), resize->cols, resize->rows);
      pending_.pop_front();
      progress = true;
      continue;
    }
    const std::string_view bytes = std::get<std::string>(pending_.front());
    if (pendingOffset_ == bytes.size()) {
      pending_.pop_front();
      pendingOffset_ = 0;
      continue;
    }
    auto written = writeSome(bytes.substr(pendingOffset_));
    if (!written) {
      if (!connected()) {
        end(written.error(), std::nullopt);
        return false;
      }
      // The channel cannot take input any more; drop what is queued.
      pending_.clear();
      pendingOffset_ = 0;
      break;
    }
    if (*written == 0) break;  // window closed
    pendingOffset_ += *written;
    progress = true;
    if (pendingOffset_ < bytes.size()) break;  // the window took only part
  }
  return progress;
}

bool CommandDriver::readOutput() {
  std::size_t readThisTurn = 0;
  for (int stream = 0; stream <= 1; ++stream) {
    const StreamTag tag = stream == 0 ? StreamTag::standardOutput : StreamTag::standardError;
    auto n = readSome(
        stream, kReadPerTurn - readThisTurn, [this] { return sink_->queuedOutputBytes() < Channel::kOutputLimit; },
        [&](std::string_view bytes) {
          sink_->pushOutput(Chunk{tag, std::string(bytes)});
        });
    if (!n) {
      end(n.error(), std::nullopt);
      return false;
    }
    readThisTurn += *n;
  }
  // Nothing is lost by not turning at once: a read that found no more, took the socket's new
  // bytes (the loop counts them) or filled the sink (its reader wakes the loop) leaves nothing
  // that poll() would not show. A stream of output still turns at once, as more is likely there
  // already; a small read (an echo, a prompt) does not, so an echo costs one turn, not two.
  return readThisTurn >= kStreamingRead;
}

void CommandDriver::end(std::optional<platform::Error> error, std::optional<int> exitStatus) {
  if (!beginEnd()) return;
  answerOnce(opened_,
             platform::Result<std::shared_ptr<Channel>>(error ? *error : platform::Error{"Channel closed", 0}));
  sink_->finish(std::move(error), exitStatus);
  closeChannel();
}

void CommandDriver::abort(const platform::Error& reason) { end(reason, std::nullopt); }

}  // namespace velnor::ssh
