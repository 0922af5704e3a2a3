#pragma once
// An SFTP version 3 client over any SftpTransport.
//
// Usage: hand the client a transport that is not started yet (it calls start() itself), e.g.
// the channel of Client::openSftpChannel():
//
//   auto transport = sshClient.openSftpChannel();
//   if (!transport) return transport.error();
//   auto client = sftp::SftpClient::start(*transport, {.timeout = std::chrono::seconds(30)});
//   if (!client) return client.error();            // VERSION not received, channel closed, ...
//   auto cwd = (*client)->realpath(".");
//   auto file = (*client)->open("/tmp/a", sftp::kOpenWriteCreateTruncate);
//   if (file) { auto w = file->write(0, bytes); auto c = file->close(); }
//
// Every call blocks the calling thread until its own reply arrives, the time-out passes
// without a reply, the client is closed or the transport ends; it then returns a Result. Calls
// of several threads run at the same time over one channel, multiplexed by request id. Never
// call from the transport's owner thread (the call would wait for that very thread).
// close() from any thread ends every blocked call at once; so does the end of the transport.
// Errors: the server's status text with its SSH_FX code in Error::code (errors.h), or the
// client's own texts and codes for time-outs, a closed client and malformed server packets.
// Streams go through the one reader and the one writer: ReadChain (a window of READs in flight)
// and WriteChain (a chunk's WRITE packets in flight); in both the owner thread sends the next
// request as soon as a reply is in. Several requests in flight, not one, keep links with
// latency busy; each keeps its memory bounded (read_chain.h, write_chain.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/sftp/attributes.h"
#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/protocol.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh::sftp {

class File;
class RequestMux;

using DirEntry = NameEntry;

// Thread safety: any thread, except the transport's owner thread.
class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  struct Options {
    // How long a call waits for a reply (a long write: for the next reply).
    std::chrono::milliseconds timeout{30'000};
    // Data bytes one write keeps in flight at most (rounded down to whole packets, at least
    // one). Beyond the SSH channel window more only waits in the transport's queue.
    std::size_t maxWriteBytesInFlight = 4 * 1024 * 1024;
  };

  // Starts `transport`, negotiates version 3 and asks for the server's limits when offered.
  // On failure the transport is closed.
  static platform::Result<std::shared_ptr<SftpClient>> start(std::shared_ptr<SftpTransport> transport, Options options);
  static platform::Result<std::shared_ptr<SftpClient>> start(std::shared_ptr<SftpTransport> transport) {
    return start(std::move(transport), Options{});
  }
  // Closes the client (see close()).
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // True until the client is closed, the transport ends or the server sent garbage.
  bool isActive() const;
  // Ends every blocked call with "SFTP session closed" and closes the transport. Idempotent.
  void close();
  // The same, the blocked calls ending with "SFTP channel closed: " and `cause` (the
  // connection's end), as when the channel itself ends.
  void close(const platform::Error& cause);

  // The extensions of the server's VERSION packet (name, data), in its order.
  const std::vector<std::pair<std::string, std::string>>& extensions() const { return extensions_; }
  bool hasExtension(std::string_view name) const;
  // Largest READ and WRITE data lengths this client uses with this server.
  std::uint32_t maxReadLength() const { return maxRead_; }
  std::uint32_t maxWriteLength() const { return maxWrite_; }
  const Options& options() const { return options_; }

  // The server's canonical form of `path`.
  platform::Result<std::string> realpath(std::string_view path);
  // All entries of a directory (every READDIR batch), "." and ".." included, in server order.
  platform::Result<std::vector<DirEntry>> list(std::string_view path);
  // Attributes of `path`, following symbolic links.
  platform::Result<Attributes> stat(std::string_view path);
  // Opens a file with OpenFlags (kOpenRead, kOpenWriteCreateTruncate, ...) and empty attributes.
  platform::Result<File> open(std::string_view path, std::uint32_t flags);
  // The same with the attributes a file created by it starts with (the server's umask applies).
  platform::Result<File> open(std::string_view path, std::uint32_t flags, const Attributes& attributes);
  // Creates one directory with empty attributes.
  platform::Result<void> mkdir(std::string_view path);
  // Plain SSH_FXP_RENAME without flags: whether an existing `to` is replaced is the server's choice.
  platform::Result<void> rename(std::string_view from, std::string_view to);
  // The posix-rename@openssh.com extension: rename(2) on the server, replacing an existing file
  // at `to` in one step. Only for a server that offers it (hasExtension(kPosixRenameExtension)).
  platform::Result<void> posixRename(std::string_view from, std::string_view to);
  platform::Result<void> remove(std::string_view path);
  platform::Result<void> rmdir(std::string_view path);

  // Building blocks for File, ReadChain and WriteChain.
  RequestMux& mux() { return *mux_; }
  // Sends one request and waits for its reply. `onLateReply` runs (on the owner thread) with
  // a reply that arrives after the caller gave up waiting.
  platform::Result<ReplyBody> roundTrip(std::uint32_t id, std::string packet,
                                        std::function<void(ReplyBody&)> onLateReply = {});
  // Checks an outgoing packet against the server's packet limit.
  platform::Result<void> checkSize(const std::string& packet) const;

 private:
  SftpClient(std::shared_ptr<RequestMux> mux, Options options);
  platform::Result<void> negotiate();
  platform::Result<ReplyBody> pathRequest(PacketType type, std::string_view path);

  std::shared_ptr<RequestMux> mux_;
  Options options_;
  // Set by start() before the client is handed out; read-only afterwards.
  std::vector<std::pair<std::string, std::string>> extensions_;
  std::uint32_t maxRead_ = kDefaultTransferLength;
  std::uint32_t maxWrite_ = kDefaultTransferLength;
  std::size_t maxOutgoingPacket_ = 34'000;  // what every server must accept
};

// An open remote file. Thread safety: read and write from any threads at once; close, moving
// and destruction by one thread once the others are done. Destroying an open File closes the
// remote handle without waiting for the answer.
class File {
 public:
  File(std::shared_ptr<SftpClient> client, std::string handle);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Up to `length` bytes at `offset` (at most the client's maxReadLength); empty at end of file.
  platform::Result<std::string> read(std::uint64_t offset, std::uint32_t length);
  // All of `data` at `offset`, split into packets the server accepts: one WriteChain chunk.
  platform::Result<void> write(std::uint64_t offset, std::string_view data);
  // Attributes of the open file (FSTAT), and setting the members `attributes` carries (FSETSTAT).
  platform::Result<Attributes> stat();
  platform::Result<void> setstat(const Attributes& attributes);
  // Closes the remote handle; the File is closed afterwards even when this fails.
  platform::Result<void> close();

  bool isOpen() const { return client_ != nullptr; }
  const std::string& handle() const { return handle_; }
  SftpClient& client() { return *client_; }

 private:
  void closeQuietly();

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
};

// An error unless `body` is a STATUS ok.
platform::Result<void> expectOk(platform::Result<ReplyBody> body);
// The bytes of a reply to a READ of `asked` bytes: empty for end of file, an error for any
// other status, for another kind of reply or for more bytes than asked for.
platform::Result<std::string> readReplyData(platform::Result<ReplyBody> reply, std::uint32_t asked);

}  // namespace velnor::ssh::sftp
