// The shell phase of a session: the pty and shell on the target, output as termData events,
// terminal input and size changes through the input queue and its pump.
#include <atomic>
#include <span>

#include "bridge/base64_value.h"
#include "platform/ssh/channel.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

namespace {

constexpr const char* kTermType = "xterm-256color";

// Applies queued input to the shell channel, one value at a time in queue order, until the
// queue is finished or the pump is stopped. Errors of the channel are ignored.
void pumpInput(InputQueue& queue, ssh::Channel& channel, const std::atomic<bool>& stopped) {
  while (auto op = queue.next()) {
    if (stopped) return;
    if (auto* data = std::get_if<DataOp>(&*op)) {
      (void)channel.write(std::move(data->bytes));
    } else {
      const auto& size = std::get<ResizeOp>(*op);
      (void)channel.changeSize(size.cols, size.rows, 0, 0);
    }
  }
}

}  // namespace

std::optional<SessionError> SshSession::runShell(SessionClient& client) {
  auto queue = std::make_shared<InputQueue>();
  ssh::PtyRequest pty;
  pty.term = kTermType;
  {
    // The size at this moment: a resize before the shell counts.
    std::lock_guard lock(mutex_);
    pty.cols = cols_;
    pty.rows = rows_;
  }
  auto opened = client.openShell(pty);
  if (!opened) return SessionError(opened.error());
  std::shared_ptr<ssh::Channel> channel = std::move(*opened);

  {
    std::lock_guard lock(mutex_);
    input_ = queue;
    everReady_ = true;
  }
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto pump = startTask([queue, channel, stopped] { pumpInput(*queue, *channel, *stopped); });

  bridge::Object ready;
  ready["sessionId"] = id_;
  ready["state"] = "ready";
  emitStatus(std::move(ready));

  std::optional<SessionError> end;
  if (!pump) {
    // Without a pump no input could reach the shell: end it rather than run deaf.
    channel->close();
    end = SessionError(pump.error());
  }
  for (;;) {
    auto chunk = channel->read();
    if (!chunk) {
      if (!end) end = SessionError(chunk.error());
      break;
    }
    if (!*chunk) break;  // the channel closed normally
    if ((*chunk)->bytes.empty()) continue;
    bridge::Object payload;
    payload["sessionId"] = id_;
    const std::string& bytes = (*chunk)->bytes;
    // Encoded straight into the event's value: this is the terminal's output path.
    payload["data"] = bridge::base64Value(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));  // NOLINT(*-reinterpret-cast)
    emit("termData", std::move(payload));
  }

  // Everything enqueued from now on is discarded; the pump stops without applying the rest.
  stopped->store(true);
  queue->finish();
  if (pump) (*pump)->wait();
  channel->close();
  return end;
}

void SshSession::write(std::string_view text) {
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  if (input) input->push(DataOp{std::string(text)});
}

void SshSession::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(mutex_);
    cols_ = cols;
    rows_ = rows;
    input = input_;
  }
  if (input) input->push(ResizeOp{cols, rows});
}

}  // namespace velnor::plugins
