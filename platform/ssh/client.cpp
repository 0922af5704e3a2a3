/*
 * Forwards connection calls to a shared Connection and opens channels on that connection's owner
 * loop. Each open call describes the driver to build, posts that work to the loop and blocks on a
 * reply slot until the driver answers with a channel or an error. Credentials stay in options_
 * only until the first connect attempt has returned.
 */
#include "platform/ssh/client.h"

#include <libssh/libssh.h>

#include "platform/ssh/detail/command_driver.h"
#include "platform/ssh/detail/connection.h"
#include "platform/ssh/detail/reply.h"
#include "platform/ssh/detail/sftp_channel.h"

namespace velnor::ssh {

namespace {

// Runs `make` on the owner loop to create and register a driver, and waits for its answer.
template <class T, class Make>
platform::Result<T> onLoop(Connection& connection, Make make) {
  // Waiting here on the owner thread would block the very loop that has to run the posted work, so
  // the answer could not come.
  if (connection.onOwnerThread()) return platform::Error{"Blocking SSH call on the connection's own thread", 0};
  if (!connection.isConnected()) return connection.endReason();
  auto slot = std::make_shared<ReplySlot<T>>();
  // The only Replier lives in the work: work dropped because the loop ended answers at once
  // (a copy kept here would keep the slot waiting forever).
  if (!connection.post(
          [&connection, make, replier = Replier<T>(slot)] { connection.addDriver(make(connection, replier)); })) {
    return connection.endReason();
  }
  return slot->wait();
}

}  // namespace

// conn_ is declared before options_, so options.faults is read before options is moved from.
Client::Client(ConnectOptions options)
    : conn_(std::make_shared<Connection>(options.faults)), options_(std::move(options)) {}

Client::~Client() { close(); }

platform::Result<void> Client::connect() { return finishConnect(conn_->openDirect(options_)); }

platform::Result<void> Client::connect(Client& via) { return finishConnect(conn_->openVia(*via.conn_, options_)); }

// Runs after success and failure alike and passes the result through unchanged; a later connect()
// on this object would find no credentials.
platform::Result<void> Client::finishConnect(platform::Result<void> result) {
  // The credentials are not needed any more.
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PasswordAuth>) {
          m.password.reset();
        } else {
          m.key.reset();
        }
      },
      options_.auth);
  // Also releases whatever the hook captured.
  options_.hostKeyHook = nullptr;
  return result;
}

bool Client::isConnected() const { return conn_->isConnected(); }

void Client::close() { conn_->close(); }

bool Client::checkAlive(std::chrono::milliseconds deadline) { return conn_->checkAlive(deadline); }

platform::Error Client::endReason() const { return conn_->endReason(); }

// The open must stay first, because setupFailure() reads a failure at index 0 as a failed open and
// later ones as refused requests. The pty request has to precede the shell that uses it.
platform::Result<std::shared_ptr<Channel>> Client::openShell(const PtyRequest& pty) {
  std::vector<ChannelSetup::Step> steps = {
      [](ssh_channel c) { return ssh_channel_open_session(c); },
      [pty](ssh_channel c) { return ssh_channel_request_pty_size(c, pty.term.c_str(), pty.cols, pty.rows); },
      [](ssh_channel c) { return ssh_channel_request_shell(c); },
  };
  return onLoop<std::shared_ptr<Channel>>(*conn_, [steps](Connection& c, Replier<std::shared_ptr<Channel>> r) {
    return CommandDriver::create(c, CommandDriver::Kind::shell, steps, std::move(r));
  });
}

// The step owns a copy of the command: a string_view need not end in a null character, and the
// step may run again on later turns.
platform::Result<std::shared_ptr<Channel>> Client::exec(std::string_view command) {
  std::vector<ChannelSetup::Step> steps = {
      [](ssh_channel c) { return ssh_channel_open_session(c); },
      [command = std::string(command)](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); },
  };
  return onLoop<std::shared_ptr<Channel>>(*conn_, [steps](Connection& c, Replier<std::shared_ptr<Channel>> r) {
    // Kind::command makes the driver send end-of-file once set up and report a non-zero exit
    // status as an error; a shell's status is only recorded.
    return CommandDriver::create(c, CommandDriver::Kind::command, steps, std::move(r));
  });
}

platform::Result<std::shared_ptr<SftpTransport>> Client::openSftpChannel() {
  return onLoop<std::shared_ptr<SftpTransport>>(*conn_, [](Connection& c, Replier<std::shared_ptr<SftpTransport>> r) {
    return std::make_shared<SftpChannel>(c, std::move(r));
  });
}

}  // namespace velnor::ssh
