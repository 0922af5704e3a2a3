// The shell phase of a session: the pty and shell on the target, output as termData events,
// terminal input and size changes straight into the shell channel.
#include <span>

#include "bridge/base64_value.h"
#include "bridge/frame_sink.h"
#include "platform/ssh/channel.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

namespace {

constexpr const char* kTermType = "xterm-256color";

}  // namespace

std::optional<SessionError> SshSession::runShell(SessionClient& client) {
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
  auto input = std::make_shared<ShellInput>(channel);
  {
    std::lock_guard lock(mutex_);
    input_ = input;
    everReady_ = true;
  }

  bridge::Object ready;
  ready["sessionId"] = id_;
  ready["state"] = "ready";
  emitStatus(std::move(ready));

  // Runs here, or on the connection's loop while this thread waits with nothing queued (a
  // keystroke's echo then reaches the page without waking this thread). There it must not wait
  // for a slow page: a full page queue sends the following chunks this way instead.
  const ssh::Channel::ChunkSink toPage = [this, in = input.get()](ssh::Chunk&& chunk, bool mayWait) {
    if (chunk.bytes.empty()) return true;
    in->outputSeen();
    bridge::Object payload;
    payload["sessionId"] = id_;
    const std::string& bytes = chunk.bytes;
    // Encoded straight into the event's value: this is the terminal's output path.
    payload["data"] = bridge::base64Value(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));  // NOLINT(*-reinterpret-cast)
    if (mayWait) {
      emit("termData", std::move(payload));
      return true;
    }
    bridge::FrameSink::NeverWaitScope neverWait;
    emit("termData", std::move(payload));
    return !neverWait.full();
  };
  auto ended = channel->drainHere(toPage);
  std::optional<SessionError> end;
  if (!ended) end = SessionError(ended.error());

  // Everything written from now on is discarded.
  input->finish();
  channel->close();
  return end;
}

bool SshSession::write(std::string_view text) {
  std::shared_ptr<ShellInput> input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  return input && input->write(std::string(text));
}

void SshSession::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  std::shared_ptr<ShellInput> input;
  {
    std::lock_guard lock(mutex_);
    cols_ = cols;
    rows_ = rows;
    input = input_;
  }
  if (input) input->resize(cols, rows);
}

}  // namespace velnor::plugins
