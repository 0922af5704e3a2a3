#include "platform/ssh/command_driver.h"

#include <algorithm>

#include "platform/ssh/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

namespace {

// Bytes one channel may read per loop turn, so that other channels get their turn.
constexpr std::size_t kReadPerTurn = 256 * 1024;

}  // namespace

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
    : session_(connection.session()),
      connection_(&connection),
      kind_(kind),
      channel_(ssh_channel_new(connection.session())),
      setup_(connection.session(), std::move(steps), ChannelSetup::Clock::now() + connection.timeout()),
      opened_(std::move(opened)),
      readBuffer_(new char[kReadSize]) {}

bool CommandDriver::step() {
  if (done_) return false;
  const bool ready = setup_.stepToReady(
      channel_.get(), [this](const platform::Error& error) { end(error, std::nullopt); },
      [this] {
        // A command gets an empty standard input, so one that reads it cannot hang.
        if (kind_ == Kind::command) ssh_channel_send_eof(channel_.get());
        (*opened_)(sink_);
        opened_.reset();
      });
  if (!ready) return false;
  if (closeRequested_) {
    end(makeError(ErrorCode::closed, "Channel closed"), std::nullopt);
    return false;
  }
  bool progress = writeInput();
  progress |= readOutput();
  if (done_) return false;

  // The server closes the channel after the last data and the exit status.
  if (ssh_channel_is_closed(channel_.get()) && ssh_channel_poll(channel_.get(), 0) <= 0 &&
      ssh_channel_poll(channel_.get(), 1) <= 0) {
    if (!ssh_is_connected(session_)) {
      end(connection_->lostError(), std::nullopt);
      return false;
    }
    int status = ssh_channel_get_exit_status(channel_.get());
    if (kind_ == Kind::shell) {
      end(std::nullopt, status >= 0 ? std::optional<int>(status) : std::nullopt);
    } else if (status == 0) {
      end(std::nullopt, 0);
    } else if (status > 0) {
      end(makeError(ErrorCode::commandFailed, "Command failed with exit status " + std::to_string(status)), status);
    } else {
      end(platform::Error{"The command ended without an exit status", 0}, std::nullopt);
    }
    return false;
  }
  return progress;
}

bool CommandDriver::writeInput() {
  for (auto& input : sink_->takeInput()) pending_.push_back(std::move(input));
  bool progress = false;
  while (!pending_.empty()) {
    if (auto* resize = std::get_if<Channel::Resize>(&pending_.front())) {
      // Size-change errors are not fatal: the shell goes on.
      ssh_channel_change_pty_size(channel_.get(), resize->cols, resize->rows);
      pending_.pop_front();
      progress = true;
      continue;
    }
    const std::string& bytes = std::get<std::string>(pending_.front());
    const std::size_t left = bytes.size() - pendingOffset_;
    if (left == 0) {
      pending_.pop_front();
      pendingOffset_ = 0;
      continue;
    }
    // Never more than the window: a blocking write into a full window would stall the loop.
    const std::size_t window = ssh_channel_window_size(channel_.get());
    if (window == 0) break;
    const auto n = static_cast<uint32_t>(std::min(left, window));
    int rc = ssh_channel_write(channel_.get(), bytes.data() + pendingOffset_, n);
    if (rc < 0) {
      if (!ssh_is_connected(session_)) {
        end(connection_->lostError(), std::nullopt);
        return false;
      }
      // The channel cannot take input any more; drop what is queued.
      pending_.clear();
      pendingOffset_ = 0;
      break;
    }
    pendingOffset_ += static_cast<std::size_t>(rc);
    progress = true;
    if (static_cast<uint32_t>(rc) < n) break;
  }
  return progress;
}

bool CommandDriver::readOutput() {
  bool progress = false;
  std::size_t readThisTurn = 0;
  for (int isStderr = 0; isStderr <= 1; ++isStderr) {
    while (readThisTurn < kReadPerTurn && sink_->queuedOutputBytes() < Channel::kOutputLimit) {
      int n =
          ssh_channel_read_nonblocking(channel_.get(), readBuffer_.get(), static_cast<uint32_t>(kReadSize), isStderr);
      if (n == SSH_ERROR && !ssh_is_connected(session_)) {
        end(connection_->lostError(), std::nullopt);
        return false;
      }
      if (n <= 0) break;
      readThisTurn += static_cast<std::size_t>(n);
      sink_->pushOutput(Chunk{isStderr ? StreamTag::standardError : StreamTag::standardOutput,
                              std::string(readBuffer_.get(), static_cast<std::size_t>(n))});
      progress = true;
    }
  }
  return progress;
}

void CommandDriver::end(std::optional<platform::Error> error, std::optional<int> exitStatus) {
  if (done_) return;
  done_ = true;
  if (opened_) {
    (*opened_)(error ? *error : platform::Error{"Channel closed", 0});
    opened_.reset();
  }
  sink_->finish(std::move(error), exitStatus);
  if (channel_) {
    if (ssh_is_connected(session_) && !ssh_channel_is_closed(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
}

void CommandDriver::abort(const platform::Error& reason) { end(reason, std::nullopt); }

}  // namespace velnor::ssh
