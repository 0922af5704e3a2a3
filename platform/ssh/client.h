#pragma once
// SSH client connections over libssh: direct or through another client, with a host-key hook,
// password or public-key authentication, shells on a pty, commands, and SFTP channels.
//
// Threading model. Every connected Client (every hop of a jump chain) has one owner thread of
// its own that alone touches its libssh session. The thread runs a poll() loop on the session
// socket and an eventfd; each turn it runs the work posted to it, lets libssh read what the
// socket holds (so a FIN or RST is seen at once) and gives every channel one small step: read
// what is buffered into that channel's output, write queued input no larger than the channel's
// window. Shell output, several exec channels, SFTP channels and forwarding channels of one
// connection are multiplexed that way, none of them able to stall the others. A hop of a chain
// runs over a socketpair whose other end the previous hop's loop pumps into a direct-tcpip
// channel, so chains of any depth work. The calls below block the calling thread (never call
// them on an owner thread, e.g. from an SftpTransport callback) and return Result values; the
// TCP connect is our own, non-blocking, with the time-out and cancel. close() from any thread
// shuts our own dup of the socket down, which makes every blocked call of that client return
// within milliseconds, then joins the owner thread; after it no descriptor or thread is left.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/connect_options.h"
#include "platform/ssh/error.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh {

class Connection;

// One SSH connection. Thread safety: any thread; connect() once, from one thread.
class Client {
 public:
  explicit Client(ConnectOptions options);
  ~Client();  // close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects directly: TCP, handshake, host-key hook, authentication (ssh_userauth_none first).
  // Errors: the hook's error unchanged; ErrorCode::passwordNotOffered, publicKeyNotOffered,
  // authenticationFailed, partialAuthentication; ErrorCode::closed when close() interrupted it; timedOut; otherwise
  // libssh's text ("Connection refused", "Failed to resolve hostname ...").
  platform::Result<void> connect();
  // Connects through `via` (connected): a direct-tcpip channel to host:port on via's server,
  // then the same as connect(). A refused forwarding is ErrorCode::channelCreationFailed with
  // libssh's text ("Channel opening failure: channel 43 error (1) open failed"); a target that
  // via's server cannot reach (refused, unknown name) is ErrorCode::channelOpenFailed
  // ("... error (2) Connection refused").
  platform::Result<void> connect(Client& via);

  // True while the transport is alive as far as the owner loop has seen. A dead path shows
  // only once something is read or written, or a checkAlive() gets no answer.
  bool isConnected() const;
  // Asks the server for a sign of life: sends a keep-alive request (keepalive@openssh.com,
  // reply wanted) and waits up to `deadline` for any bytes from it (through a jump host: from
  // the forwarding channel). True when some came. False when none came in time: the
  // connection is then lost for good (isConnected() false, its transport shut down, channels
  // end with "Connection lost: no answer from the server within N ms"), or was not connected.
  // Channels are not disturbed. Blocks the calling thread (never call it on an owner thread).
  bool checkAlive(std::chrono::milliseconds deadline);
  // Why the connection ended or was found lost (the error its channels end with); only
  // meaningful once isConnected() is false.
  platform::Error endReason() const;
  // Idempotent, any thread, errors ignored. Interrupts every blocked call of this client; ends
  // every channel with ErrorCode::closed. Clients connected through this one lose their
  // transport (their channels end with an error).
  void close();

  // A session channel with a pty request and a shell request. Errors: channelCreationFailed,
  // channelOpenFailed (the server has no room for it: MaxSessions), requestRefused (pty or
  // shell refused), or the connection's error.
  platform::Result<std::shared_ptr<Channel>> openShell(const PtyRequest& pty);
  // A session channel running `command` (sent unchanged, no environment) with empty standard
  // input. Output ends normally on exit status 0, with ErrorCode::commandFailed otherwise.
  // Errors: channelCreationFailed, channelOpenFailed, requestRefused (exec refused), or the
  // connection's error.
  platform::Result<std::shared_ptr<Channel>> exec(std::string_view command);
  // A session channel with the "sftp" subsystem, as the byte pipe of an SFTP client. Errors:
  // channelCreationFailed, channelOpenFailed, requestRefused (subsystem refused), or the
  // connection's error.
  platform::Result<std::shared_ptr<SftpTransport>> openSftpChannel();

 private:
  platform::Result<void> finishConnect(platform::Result<void> result);

  std::shared_ptr<Connection> conn_;
  ConnectOptions options_;  // credentials dropped once connect() returned
};

}  // namespace velnor::ssh
