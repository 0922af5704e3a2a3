/*
 * Turns blocking calls into SFTP request packets and waits for the reply to each. A call takes an
 * id from the shared mux, builds the packet with that id and passes both to roundTrip(), which
 * sleeps until the mux delivers the matching reply or the time-out passes; expect() and expectOk()
 * then turn the reply into a typed value or an error. start() has to finish negotiate() before the
 * client is handed out, since the extensions and size limits it stores are read later without a
 * lock. Each File shares ownership of its client, so the session outlives the handles opened on
 * it.
 */
#include "platform/ssh/sftp/sftp_client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/request_mux.h"
#include "platform/ssh/sftp/write_chain.h"

namespace velnor::ssh::sftp {

using platform::Error;
using platform::Result;

namespace {

// A hostile server could otherwise keep a listing growing until memory runs out. The listing is
// held whole until it is answered, and its answer to the page is one bridge frame, which is
// itself bounded at 64 MiB: a listing whose names and attributes alone are more than that
// could never be delivered. Real directories stay far below it (a million entries of 30-byte
// names are about 100 bytes each here).
constexpr std::size_t kMaxListEntries = 1'000'000;
constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;

// Counts the name's bytes plus the fixed in-memory size of the attributes, not the size on the
// wire. Spare vector capacity is not counted.
std::size_t heldBytes(const DirEntry& entry) { return entry.name.size() + sizeof(Attributes); }

// The wanted type is tested before STATUS, and that order matters when T is StatusReply: any
// status, a failure too, then comes back as a value and the caller must look at its code. For
// every other T a STATUS takes the error branch, whatever its code.
template <class T>
Result<T> expect(Result<ReplyBody> body, const char* what) {
  if (!body) return body.error();
  if (auto* value = std::get_if<T>(&*body)) return std::move(*value);
  if (auto* status = std::get_if<StatusReply>(&*body)) return statusError(status->code, status->message);
  return protocolError(std::string("unexpected reply to ") + what);
}

// Runs before a request id is taken, so a refused path sends nothing. An empty path passes and is
// left to the server.
Result<void> checkPath(std::string_view path) {
  // The server reads paths as C strings; a NUL would cut the path short or end the session.
  if (path.find('\0') != std::string_view::npos) {
    return makeError("Path contains a NUL character", kErrorInvalidArgument);
  }
  return {};
}

}  // namespace

Result<void> expectOk(Result<ReplyBody> body) {
  auto status = expect<StatusReply>(std::move(body), "request");
  if (!status) return status.error();
  if (status->code != static_cast<std::uint32_t>(StatusCode::ok)) return statusError(status->code, status->message);
  return {};
}

// `asked` must be the length that was put into the READ packet, after any clamping. With 1000
// asked, a reply of 400 bytes is returned as it is, while 1001 bytes are a protocol error.
Result<std::string> readReplyData(Result<ReplyBody> reply, std::uint32_t asked) {
  if (!reply) return reply.error();
  // End of file has to be picked out before expect(), which would turn this status into an error
  // like the others.
  if (auto* status = std::get_if<StatusReply>(&*reply);
      status && status->code == static_cast<std::uint32_t>(StatusCode::eof)) {
    return std::string();
  }
  auto data = expect<DataReply>(std::move(reply), "READ");
  if (!data) return data.error();
  if (data->data.size() > asked) return protocolError("READ answered with more data than asked for");
  return std::move(data->data);
}

Result<std::shared_ptr<SftpClient>> SftpClient::start(std::shared_ptr<SftpTransport> transport, Options options) {
  auto mux = RequestMux::create(std::move(transport));
  // The constructor is private, so std::make_shared cannot reach it. The client must be owned by a
  // shared_ptr, because open() and list() call shared_from_this().
  std::shared_ptr<SftpClient> client(new SftpClient(mux, options));
  if (auto ok = client->negotiate(); !ok) {
    // Closing here records the real cause: the client's destructor closes the mux again on return,
    // but only the first reason counts.
    mux->close(ok.error());
    return ok.error();
  }
  return client;
}

SftpClient::SftpClient(std::shared_ptr<RequestMux> mux, Options options) : mux_(std::move(mux)), options_(options) {}

SftpClient::~SftpClient() { close(); }

void SftpClient::close() { mux_->close(closedError()); }

void SftpClient::close(const platform::Error& cause) { mux_->close(channelClosedError(cause)); }

bool SftpClient::isActive() const { return mux_->isActive(); }

bool SftpClient::hasExtension(std::string_view name) const {
  return std::any_of(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == name; });
}

// Blocks until VERSION is in, then optionally makes one more round trip for the limits. The
// members it writes need no lock, as no other thread has the client yet.
Result<void> SftpClient::negotiate() {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<VersionReply>> version;  // guarded by m
  };
  // Shared with the callback, which can still run after this function has timed out and returned,
  // for instance when start() then closes the mux.
  auto wait = std::make_shared<Wait>();
  mux_->start([wait](Result<VersionReply> v) {
    std::lock_guard lock(wait->m);
    wait->version.emplace(std::move(v));
    wait->cv.notify_all();
  });
  Result<VersionReply> version = timedOutError();
  {
    std::unique_lock lock(wait->m);
    if (!wait->cv.wait_for(lock, options_.timeout, [&] { return wait->version.has_value(); })) {
      return timedOutError();
    }
    version = std::move(*wait->version);
  }
  if (!version) return version.error();
  if (version->version != kVersion) {
    return protocolError("server speaks version " + std::to_string(version->version) + ", not 3");
  }
  // Stored before the check below, which searches this member.
  extensions_ = std::move(version->extensions);

  if (hasExtension(kLimitsExtension)) {
    std::uint32_t id = mux_->nextId();
    auto reply = roundTrip(id, PacketWriter(PacketType::extended, id).string(kLimitsExtension).finish());
    if (!reply) return reply.error();
    // A server that advertises the extension and then refuses it keeps the safe defaults.
    if (std::holds_alternative<StatusReply>(*reply)) return {};
    auto extended = expect<ExtendedReply>(std::move(reply), "limits");
    if (!extended) return extended.error();
    auto limits = parseLimits(extended->data);
    if (!limits) return limits.error();
    // Takes the minimum in 64 bits before narrowing. Narrowed first, a server value of 4294967301
    // (2^32 + 5) would turn into 5.
    auto clamp = [](std::uint64_t v, std::uint64_t hi) { return static_cast<std::uint32_t>(std::min(v, hi)); };
    // A limit of 0 is taken as not stated: the packet limit then keeps its initial value, and the
    // read and write lengths fall back to the default.
    if (limits->maxPacketLength > 0) maxOutgoingPacket_ = clamp(limits->maxPacketLength, kMaxIncomingPacket);
    maxRead_ = limits->maxReadLength > 0 ? clamp(limits->maxReadLength, kMaxTransferLength) : kDefaultTransferLength;
    maxWrite_ = limits->maxWriteLength > 0 ? clamp(limits->maxWriteLength, kMaxTransferLength) : kDefaultTransferLength;
    // Stay below the packet limit with the WRITE header and a handle of the maximum size.
    std::uint32_t packetRoom = static_cast<std::uint32_t>(maxOutgoingPacket_ > 1024 ? maxOutgoingPacket_ - 1024 : 1);
    // With a packet limit of 34000 the room is 32976 bytes, and a larger write length is cut to
    // that. The floor of 1 matters because WriteChain divides by its packet length and steps
    // through the data by it; zero would break both.
    maxWrite_ = std::max(1u, std::min(maxWrite_, packetRoom));
    maxRead_ = std::max(1u, maxRead_);
  }
  return {};
}

Result<void> SftpClient::checkSize(const std::string& packet) const {
  // The limit applies to what follows the packet's 4-byte length field, so with a limit of 34000 a
  // string of 34004 bytes still passes.
  if (packet.size() - 4 > maxOutgoingPacket_) return makeError("SFTP request too large", kErrorTooLarge);
  return {};
}

// Each reply goes to exactly one place: to the waiting caller or, once it has given up, to
// `onLateReply`. The flag and the reply share one mutex, so a reply that races with the time-out
// is neither lost nor handled twice.
Result<ReplyBody> SftpClient::roundTrip(std::uint32_t id, std::string packet,
                                        std::function<void(ReplyBody&)> onLateReply) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<ReplyBody>> reply;  // guarded by m
    bool abandoned = false;                  // guarded by m
    std::function<void(ReplyBody&)> onLateReply;
  };
  if (auto size = checkSize(packet); !size) return size.error();
  // The completion keeps this alive after the caller has returned on a time-out; a local on the
  // stack would be gone by then.
  auto wait = std::make_shared<Wait>();
  wait->onLateReply = std::move(onLateReply);
  auto submitted = mux_->submit(id, std::move(packet), [wait](Result<ReplyBody> reply) {
    std::unique_lock lock(wait->m);
    if (wait->abandoned) {
      // Unlocked first, so the handler runs without holding the mutex and may submit further
      // requests. A late error has no body to hand on and is dropped.
      lock.unlock();
      if (reply && wait->onLateReply) wait->onLateReply(*reply);
      return;
    }
    wait->reply.emplace(std::move(reply));
    wait->cv.notify_all();
  });
  // A refused submit never calls the completion, so waiting here would only run into the time-out.
  if (!submitted) return submitted.error();
  std::unique_lock lock(wait->m);
  // The predicate is tested once more when the time runs out, so a reply stored just before that
  // is still returned.
  if (!wait->cv.wait_for(lock, options_.timeout, [&] { return wait->reply.has_value(); })) {
    wait->abandoned = true;
    return timedOutError();
  }
  return std::move(*wait->reply);
}

Result<ReplyBody> SftpClient::pathRequest(PacketType type, std::string_view path) {
  if (auto ok = checkPath(path); !ok) return ok.error();
  std::uint32_t id = mux_->nextId();
  return roundTrip(id, PacketWriter(type, id).reserve(path.size() + 4).string(path).finish());
}

Result<std::string> SftpClient::realpath(std::string_view path) {
  auto name = expect<NameReply>(pathRequest(PacketType::realpath, path), "REALPATH");
  if (!name) return name.error();
  if (name->entries.size() != 1)
    return protocolError("REALPATH answered with " + std::to_string(name->entries.size()) + " names");
  return std::move(name->entries.front().name);
}

Result<Attributes> SftpClient::stat(std::string_view path) {
  auto attrs = expect<AttrsReply>(pathRequest(PacketType::stat, path), "STAT");
  if (!attrs) return attrs.error();
  return attrs->attributes;
}

Result<std::vector<DirEntry>> SftpClient::list(std::string_view path) {
  auto opened = expect<HandleReply>(pathRequest(PacketType::opendir, path), "OPENDIR");
  if (!opened) return opened.error();
  // Owning the handle from here on makes every early return below close it through the destructor.
  File dir(shared_from_this(), std::move(opened->handle));

  std::vector<DirEntry> entries;
  std::size_t bytes = 0;
  for (;;) {
    std::uint32_t id = mux_->nextId();
    auto reply = roundTrip(id, PacketWriter(PacketType::readdir, id).string(dir.handle()).finish());
    if (reply) {
      // The server ends a listing with an EOF status, which is success here. A failed reply skips
      // this test and is reported by expect() below.
      if (auto* status = std::get_if<StatusReply>(&*reply);
          status && status->code == static_cast<std::uint32_t>(StatusCode::eof)) {
        break;
      }
    }
    auto batch = expect<NameReply>(std::move(reply), "READDIR");
    if (!batch) return batch.error();  // dir closes itself
    // Tested before the batch is appended, so `entries` stays within the bound: 999,990 held and
    // 10 more pass, 11 more fail.
    if (entries.size() + batch->entries.size() > kMaxListEntries) {
      return makeError("Directory listing too large", kErrorTooLarge);
    }
    // Runs over all batches, not just this one, so many small replies cannot add up past the
    // bound.
    for (const auto& entry : batch->entries) bytes += heldBytes(entry);
    if (bytes > kMaxListBytes) {
      return makeError("Directory listing too large: its names and attributes exceed " +
                           std::to_string(kMaxListBytes >> 20) + " MiB",
                       kErrorTooLarge);
    }
    // An empty batch ends the listing, or a server could keep the loop going for ever.
    if (batch->entries.empty()) break;
    std::move(batch->entries.begin(), batch->entries.end(), std::back_inserter(entries));
  }
  // The listing is complete; a failed close of the directory handle does not change it.
  (void)dir.close();
  return entries;
}

Result<File> SftpClient::open(std::string_view path, std::uint32_t flags) { return open(path, flags, {}); }

Result<File> SftpClient::open(std::string_view path, std::uint32_t flags, const Attributes& attributes) {
  if (auto ok = checkPath(path); !ok) return ok.error();
  std::uint32_t id = mux_->nextId();
  std::string packet = PacketWriter(PacketType::open, id)
                           .reserve(path.size() + 48)
                           .string(path)
                           .u32(flags)
                           .attributes(attributes)
                           .finish();
  // A handle that arrives after the caller gave up is closed at once, or it would leak.
  std::weak_ptr<RequestMux> weakMux = mux_;
  auto handle = expect<HandleReply>(
      roundTrip(id, std::move(packet),
                [weakMux](ReplyBody& late) {
                  auto* h = std::get_if<HandleReply>(&late);
                  // The mux's pending table holds this callback until the reply comes. A strong
                  // pointer in it would make the mux keep itself alive.
                  auto mux = weakMux.lock();
                  if (!h || !mux) return;
                  // The late handle needs a request of its own with a fresh id. Nobody waits for
                  // the answer, and this thread must not block.
                  std::uint32_t closeId = mux->nextId();
                  (void)mux->submit(closeId, PacketWriter(PacketType::close, closeId).string(h->handle).finish(),
                                    [](const Result<ReplyBody>&) {});
                }),
      "OPEN");
  if (!handle) return handle.error();
  return File(shared_from_this(), std::move(handle->handle));
}

Result<void> SftpClient::mkdir(std::string_view path) {
  if (auto ok = checkPath(path); !ok) return ok.error();
  std::uint32_t id = mux_->nextId();
  return expectOk(
      roundTrip(id, PacketWriter(PacketType::mkdir, id).reserve(path.size() + 8).string(path).attributes({}).finish()));
}

Result<void> SftpClient::rename(std::string_view from, std::string_view to) {
  if (auto ok = checkPath(from); !ok) return ok.error();
  if (auto ok = checkPath(to); !ok) return ok.error();
  std::uint32_t id = mux_->nextId();
  return expectOk(roundTrip(
      id, PacketWriter(PacketType::rename, id).reserve(from.size() + to.size() + 8).string(from).string(to).finish()));
}

Result<void> SftpClient::posixRename(std::string_view from, std::string_view to) {
  if (auto ok = checkPath(from); !ok) return ok.error();
  if (auto ok = checkPath(to); !ok) return ok.error();
  std::uint32_t id = mux_->nextId();
  // The extension's name goes first, as it tells the server how to read the two paths after it.
  return expectOk(roundTrip(id, PacketWriter(PacketType::extended, id)
                                    .reserve(sizeof kPosixRenameExtension + from.size() + to.size() + 12)
                                    .string(kPosixRenameExtension)
                                    .string(from)
                                    .string(to)
                                    .finish()));
}

Result<void> SftpClient::remove(std::string_view path) { return expectOk(pathRequest(PacketType::remove, path)); }

Result<void> SftpClient::rmdir(std::string_view path) { return expectOk(pathRequest(PacketType::rmdir, path)); }

File::File(std::shared_ptr<SftpClient> client, std::string handle)
    : client_(std::move(client)), handle_(std::move(handle)) {}

// Moving empties the other File's client pointer, and a null client is what marks a File as
// closed, so its destructor sends nothing.
File::File(File&& other) noexcept : client_(std::move(other.client_)), handle_(std::move(other.handle_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is overwritten; afterwards nothing would know it.
    closeQuietly();
    client_ = std::move(other.client_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

File::~File() { closeQuietly(); }

void File::closeQuietly() {
  if (!client_) return;
  // Taking the pointer out marks the File closed at once. The local keeps the client alive through
  // the submit; if it was the last owner, the client is closed on return.
  auto client = std::move(client_);
  if (!client->isActive()) return;
  auto& mux = client->mux();
  std::uint32_t id = mux.nextId();
  (void)mux.submit(id, PacketWriter(PacketType::close, id).string(handle_).finish(), [](const Result<ReplyBody>&) {});
}

Result<std::string> File::read(std::uint64_t offset, std::uint32_t length) {
  if (!client_) return makeError("File is closed", kErrorInvalidArgument);
  // The clamped value goes both into the packet and into the reply check. A caller asking for more
  // than the maximum gets a shorter result, so a short read does not mean end of file.
  length = std::min(length, client_->maxReadLength());
  std::uint32_t id = client_->mux().nextId();
  return readReplyData(
      client_->roundTrip(id, PacketWriter(PacketType::read, id).string(handle_).u64(offset).u32(length).finish()),
      length);
}

Result<void> File::write(std::uint64_t offset, std::string_view data) {
  if (!client_) return makeError("File is closed", kErrorInvalidArgument);
  WriteChain chain(*this);
  // Queues all the data as one chunk; flush() then waits until every packet is answered. At a
  // packet length of 32768, 100000 bytes become four packets, the last with 1696 bytes. On an
  // early return the chain's destructor drops what was not sent yet.
  if (auto ok = chain.write(offset, data); !ok) return ok.error();
  return chain.flush();
}

Result<Attributes> File::stat() {
  if (!client_) return makeError("File is closed", kErrorInvalidArgument);
  std::uint32_t id = client_->mux().nextId();
  auto attrs =
      expect<AttrsReply>(client_->roundTrip(id, PacketWriter(PacketType::fstat, id).string(handle_).finish()), "FSTAT");
  if (!attrs) return attrs.error();
  return attrs->attributes;
}

Result<void> File::setstat(const Attributes& attributes) {
  if (!client_) return makeError("File is closed", kErrorInvalidArgument);
  std::uint32_t id = client_->mux().nextId();
  return expectOk(
      client_->roundTrip(id, PacketWriter(PacketType::fsetstat, id).string(handle_).attributes(attributes).finish()));
}

Result<void> File::close() {
  if (!client_) return makeError("File is closed", kErrorInvalidArgument);
  // Cleared before the request goes out, so neither a failure nor the destructor leads to a second
  // CLOSE for the same handle. A second call gets the "File is closed" error.
  auto client = std::move(client_);
  std::uint32_t id = client->mux().nextId();
  return expectOk(client->roundTrip(id, PacketWriter(PacketType::close, id).string(handle_).finish()));
}

}  // namespace velnor::ssh::sftp
