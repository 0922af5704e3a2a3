// The SFTP client against scripted servers: start-up, limits, pipelining, multiplexing and
// hostile replies that a real server does not send on demand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/packet_writer.h"
#include "platform/ssh/sftp/read_chain.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "tests/unit/platform/ssh/sftp/scripted_transport.h"

namespace velnor::ssh::sftp {
namespace {

using namespace std::chrono_literals;
using testing::ClientPacket;
using testing::ScriptedServer;
using testing::ScriptedTransport;

struct Write {
  std::uint64_t offset;
  std::size_t length;
};

// Skips the type byte and the four bytes of the request id. The handle is read just to reach the
// fields after it; of the data only the length is kept, since the tests compare sizes and offsets.
Write parseWrite(const ClientPacket& p) {
  ByteReader r(p.body.substr(5));
  std::string_view handle, data;
  std::uint64_t offset = 0;
  EXPECT_TRUE(r.string(handle) && r.u64(offset) && r.string(data));
  return {offset, data.size()};
}

// Same layout as a write up to the offset, but a READ ends in a 32-bit length instead of a data
// string.
std::pair<std::uint64_t, std::uint32_t> parseRead(const ClientPacket& p) {
  ByteReader r(p.body.substr(5));
  std::string_view handle;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  EXPECT_TRUE(r.string(handle) && r.u64(offset) && r.u32(length));
  return {offset, length};
}

// Answers INIT (with limits when given) and hands every other packet to `rest`.
// With `refuseLimits` the extension is advertised but its request answered with a STATUS.
ScriptedTransport::Handler server(const std::function<void(ScriptedTransport&, const ClientPacket&)>& rest,
                                  std::optional<std::array<std::uint64_t, 3>> limits = std::nullopt,
                                  bool refuseLimits = false) {
  // The captures are copies because the handler outlives this call. OPEN and CLOSE are answered
  // here as well, so `rest` sees neither. The refusal is tested before the limits and wins if both
  // are given; an extended request with neither set falls through to `rest`.
  return [rest, limits, refuseLimits](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::init) {
      std::vector<std::pair<std::string, std::string>> ext;
      if (limits || refuseLimits) ext.emplace_back(kLimitsExtension, "1");
      t.reply(testing::versionPacket(3, ext));
    } else if (p.type == PacketType::extended && refuseLimits) {
      t.reply(testing::statusPacket(p.id, 8));
    } else if (p.type == PacketType::extended && limits) {
      t.reply(testing::limitsPacket(p.id, (*limits)[0], (*limits)[1], (*limits)[2]));
    } else if (p.type == PacketType::open) {
      t.reply(testing::handlePacket(p.id, "H"));
    } else if (p.type == PacketType::close) {
      t.reply(testing::statusPacket(p.id, 0));
    } else {
      rest(t, p);
    }
  };
}

// Replies come at once here; the time-out only has to outlast a loaded machine's pauses.
// Every reply comes; the limit only has to outlast a loaded machine.
SftpClient::Options fast() { return {.timeout = 10s}; }

// Waits up to 10 s for `condition`.
template <class C>
bool eventually(C condition) {
  // The condition is tried at least once and then about every millisecond, so it must be cheap and
  // free of side effects. The steady clock keeps the deadline right if the system time is changed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How many packets of `type` the server has received.
std::size_t receivedOf(const ScriptedServer& server, PacketType type) {
  // Kept in a local so that begin and end belong to the same list. The first byte of a received
  // packet is its type.
  const auto all = server->received();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& p) { return p[0] == static_cast<char>(type); }));
}

TEST(SftpClientStart, FailsClearlyAndClosesTransport) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&)> answerInit;
    int code;
  };
  // Versions on both sides of 3 are refused. Four 0xff bytes read as a length of 4294967295, which
  // must be rejected at once instead of waited for. Silence has its own code, so a caller can tell
  // a slow server from a broken one; that case lasts as long as the time-out in fast().
  const Case cases[] = {
      {"version 2", [](ScriptedTransport& t) { t.reply(testing::versionPacket(2)); },
       static_cast<int>(StatusCode::badMessage)},
      {"version 4", [](ScriptedTransport& t) { t.reply(testing::versionPacket(4)); },
       static_cast<int>(StatusCode::badMessage)},
      {"status instead of version", [](ScriptedTransport& t) { t.reply(testing::statusPacket(0, 4)); },
       static_cast<int>(StatusCode::badMessage)},
      {"huge length", [](ScriptedTransport& t) { t.reply(std::string("\xff\xff\xff\xff", 4)); },
       static_cast<int>(StatusCode::badMessage)},
      {"silence", [](ScriptedTransport&) {}, kErrorTimedOut},
      {"hang-up", [](ScriptedTransport& t) { t.hangUp("Socket error: disconnected"); },
       static_cast<int>(StatusCode::connectionLost)},
  };
  for (const auto& c : cases) {
    // The packet is ignored because INIT is the first thing a client sends. The server is declared
    // before the client and so is destroyed after it, as in the other tests here.
    ScriptedServer transport([&](ScriptedTransport& t, const ClientPacket&) { c.answerInit(t); });
    auto client = SftpClient::start(transport.transport(), fast());
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().code, c.code) << c.name << ": " << client.error().message;
    // Closing may finish after start() has returned, so it is polled for.
    EXPECT_TRUE(eventually([&] { return transport->closed(); })) << c.name;
  }
  // The reason given by the transport must survive into the message that the caller sees.
  ScriptedServer transport([](ScriptedTransport& t, const ClientPacket&) { t.hangUp("Socket error: disconnected"); });
  auto client = SftpClient::start(transport.transport(), fast());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "SFTP channel closed: Socket error: disconnected");
}

TEST(SftpClientWrite, PacketsFollowLimitsAndArePipelined) {
  struct Case {
    const char* name;
    std::optional<std::array<std::uint64_t, 3>> limits;  // max packet, read, write
    std::size_t size;
    std::vector<std::size_t> packets;
    bool refuseLimits = false;
  };
  // The sizes follow from the smallest bound that applies. 70,000 bytes at 32768 per packet leave
  // 70,000 - 65,536 = 4464 for the third. A packet limit of 3072 gives 2048 bytes of data, which
  // leaves room for the header and handle, so 4100 splits into 2048, 2048 and 4. Zero limits count
  // as no limits, not as a size of zero. For 600,000 bytes, nine packets of 65536 carry 589,824
  // and the tenth the remaining 10,176.
  const Case cases[] = {
      {"no limits: 32 KiB", std::nullopt, 70'000, {32768, 32768, 4464}},
      {"limits refused: 32 KiB", std::nullopt, 40'000, {32768, 7232}, true},
      {"limits all zero: 32 KiB", std::array<std::uint64_t, 3>{0, 0, 0}, 40'000, {32768, 7232}},
      {"server max-write", std::array<std::uint64_t, 3>{4096, 1000, 1000}, 2'500, {1000, 1000, 500}},
      {"packet limit below max-write", std::array<std::uint64_t, 3>{3072, 1 << 20, 1 << 20}, 4'100, {2048, 2048, 4}},
      {"limits above our packet length: 64 KiB",
       std::array<std::uint64_t, 3>{1ull << 40, 1ull << 40, 1ull << 40},
       600'000,
       {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 10176}},
      {"OpenSSH's limits, one 256 KiB chunk: 64 KiB",
       std::array<std::uint64_t, 3>{262144, 261120, 261120},
       262'144,
       {65536, 65536, 65536, 65536}},
  };
  for (const auto& c : cases) {
    // The handler below refers to these, so they are declared before the server and outlive it.
    std::vector<Write> writes;
    std::vector<std::uint32_t> held;
    std::size_t total = 0;
    // Replies are held until the whole write is on the wire: a client waiting for each reply
    // would time out here.
    ScriptedServer transport(server(
        [&](ScriptedTransport& t, const ClientPacket& p) {
          ASSERT_EQ(p.type, PacketType::write);
          writes.push_back(parseWrite(p));
          held.push_back(p.id);
          total += writes.back().length;
          // Reached when the sizes add up exactly to the whole write, that is on the last packet;
          // all the held ids are then answered together.
          if (total == c.size) {
            for (auto id : held) t.reply(testing::statusPacket(id, 0));
          }
        },
        c.limits, c.refuseLimits));
    auto client = SftpClient::start(transport.transport(), fast());
    ASSERT_TRUE(client) << c.name << ": " << client.error().message;
    auto file = (*client)->open("/f", kOpenWriteCreateTruncate);
    ASSERT_TRUE(file) << c.name;
    // Starting at 10 shows that packet offsets count from the caller's offset: the first case must
    // send 10, 32778 and 65546.
    auto w = file->write(10, std::string(c.size, 'x'));
    ASSERT_TRUE(w) << c.name << ": " << w.error().message;
    // Must stop the test on a mismatch, because the loop below indexes c.packets with the same i.
    ASSERT_EQ(writes.size(), c.packets.size()) << c.name;
    std::uint64_t offset = 10;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].length, c.packets[i]) << c.name << " packet " << i;
      EXPECT_EQ(writes[i].offset, offset) << c.name << " packet " << i;
      offset += writes[i].length;
    }
  }
}

// The server holds its replies until three packets are waiting, so a client that allowed fewer in
// flight would stall until the time-out, and one that allowed more would raise maxOutstanding
// above 3.
TEST(SftpClientWrite, WindowBoundsPacketsInFlightAndFirstErrorWins) {
  std::size_t outstanding = 0, maxOutstanding = 0, seen = 0;
  std::vector<std::uint32_t> held;
  ScriptedServer transport(server([&](ScriptedTransport& t, const ClientPacket& p) {
    held.push_back(p.id);
    maxOutstanding = std::max(maxOutstanding, ++outstanding);
    ++seen;
    // The second condition is for a client that sends all ten packets: the tenth would be alone in
    // its batch and would never reach three.
    if (held.size() == 3 || seen == 10) {
      // The first batch, at seen = 3, succeeds. The second, at seen = 6, fails as a whole with the
      // same text.
      for (auto id : held) t.reply(testing::statusPacket(id, seen == 6 ? 4 : 0, seen == 6 ? "disk full" : ""));
      outstanding -= held.size();
      held.clear();
    }
  }));
  // The window is 98,404 bytes. Three packets take 98,304, and the spare 100 bytes cannot hold a
  // fourth, so the limit is 3.
  auto client = SftpClient::start(transport.transport(), {.timeout = 10s, .maxWriteBytesInFlight = 3 * 32768 + 100});
  ASSERT_TRUE(client);
  auto file = (*client)->open("/f", kOpenWriteCreateTruncate);
  ASSERT_TRUE(file);
  auto w = file->write(0, std::string(std::size_t{10} * 32768, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "disk full");
  EXPECT_EQ(w.error().code, static_cast<int>(StatusCode::failure));
  EXPECT_EQ(maxOutstanding, 3u);
  // Nothing more is sent after the failure was seen.
  EXPECT_EQ(seen, 6u);
}

// Each reply carries the length of the path asked about as its size, so a reply given to the wrong
// caller shows up as a wrong number.
TEST(SftpClientMux, RepliesOutOfOrderReachTheirOwnCallers) {
  std::vector<std::pair<std::uint32_t, std::string>> held;
  ScriptedServer transport(server([&](ScriptedTransport& t, const ClientPacket& p) {
    ByteReader r(p.body.substr(5));
    std::string_view path;
    ASSERT_TRUE(r.string(path));
    held.emplace_back(p.id, std::string(path));
    if (held.size() < 8) return;
    // Turned round so that the last request is answered first; matching replies by order of
    // arrival instead of by id would fail here.
    std::reverse(held.begin(), held.end());
    for (const auto& [id, name] : held) {
      Attributes a;
      a.size = name.size();
      t.reply(testing::attrsPacket(id, a));
    }
    held.clear();
  }));
  auto client = SftpClient::start(transport.transport(), fast());
  ASSERT_TRUE(client);
  std::vector<std::future<platform::Result<Attributes>>> calls;
  calls.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // Needs real threads: stat() blocks until its reply, and the server answers nothing before the
    // eighth request. Deferred calls would run one after another and time out. The loop variable
    // is copied because it changes while the threads start.
    calls.push_back(std::async(std::launch::async, [&, i] { return (*client)->stat(std::string(i + 1, 'p')); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto attrs = calls[i].get();
    ASSERT_TRUE(attrs) << attrs.error().message;
    EXPECT_EQ(attrs->size, static_cast<std::uint64_t>(i + 1));
  }
}

TEST(SftpClientMux, HostileRepliesGiveErrors) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&, std::uint32_t id)> answer;
    bool clientSurvives;
  };
  // The survivors are the replies that can be tied to one request: 11 bytes for a read of 10, or a
  // handle where data is due, fail that read alone. An unknown id, or a DATA packet that claims
  // 100 bytes and carries none, ends the whole session.
  const Case cases[] = {
      {"unknown request id",
       [](ScriptedTransport& t, std::uint32_t id) { t.reply(testing::statusPacket(id + 1000, 0)); }, false},
      {"truncated body",
       [](ScriptedTransport& t, std::uint32_t id) { t.reply(PacketWriter(PacketType::data, id).u32(100).finish()); },
       false},
      {"more data than asked for",
       [](ScriptedTransport& t, std::uint32_t id) { t.reply(testing::dataPacket(id, std::string(11, 'd'))); }, true},
      {"wrong reply type", [](ScriptedTransport& t, std::uint32_t id) { t.reply(testing::handlePacket(id, "X")); },
       true},
  };
  for (const auto& c : cases) {
    ScriptedServer transport(server([&](ScriptedTransport& t, const ClientPacket& p) {
      // Any other request that gets here receives empty attributes, which is what the stat() at
      // the end of the loop relies on.
      if (p.type == PacketType::read) return c.answer(t, p.id);
      t.reply(testing::attrsPacket(p.id, {}));
    }));
    auto client = SftpClient::start(transport.transport(), fast());
    ASSERT_TRUE(client) << c.name;
    auto file = (*client)->open("/f", kOpenRead);
    ASSERT_TRUE(file) << c.name;
    auto r = file->read(0, 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, static_cast<int>(StatusCode::badMessage)) << c.name << ": " << r.error().message;
    EXPECT_EQ((*client)->isActive(), c.clientSurvives) << c.name;
    // A second request proves that isActive() tells the truth: the session either still works or
    // refuses new calls.
    EXPECT_EQ((*client)->stat("/f").ok(), c.clientSurvives) << c.name;
  }
}

TEST(SftpClientMux, HandleArrivingAfterTimeOutIsClosed) {
  std::promise<std::uint32_t> openId;
  // The handler is written out because server() would answer the OPEN at once.
  ScriptedServer transport([&](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
    // A promise can be set just once, so a second OPEN would throw.
    if (p.type == PacketType::open) return openId.set_value(p.id);  // answered late, below
    if (p.type == PacketType::close) return t.reply(testing::statusPacket(p.id, 0));
  });
  // Short, because the test has to sit through this time-out.
  auto client = SftpClient::start(transport.transport(), {.timeout = 500ms});
  ASSERT_TRUE(client);
  auto file = (*client)->open("/f", kOpenRead);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, kErrorTimedOut);
  std::uint32_t id = openId.get_future().get();
  // Posted to the transport instead of replied from the test's own thread. By now nobody waits for
  // this id, yet the server has opened a handle.
  transport->post([&, id] { transport->reply(testing::handlePacket(id, "LATE")); });
  EXPECT_TRUE(eventually([&] { return transport->received().back()[0] == static_cast<char>(PacketType::close); }));
  auto last = transport->received().back();
  ASSERT_EQ(last[0], static_cast<char>(PacketType::close));
  // The CLOSE must name the late handle; otherwise the server would keep it open for the rest of
  // the session.
  EXPECT_NE(last.find("LATE"), std::string::npos);
  EXPECT_TRUE((*client)->isActive());
}

// Both requests must fail before anything is sent, with a code that differs from a server's
// refusal.
TEST(SftpClientMux, RequestsTheServerCannotTakeAreRefusedLocally) {
  ScriptedServer transport(
      server([](ScriptedTransport& t, const ClientPacket& p) { t.reply(testing::statusPacket(p.id, 0)); }));
  auto client = SftpClient::start(transport.transport(), fast());
  ASSERT_TRUE(client);
  auto tooLong = (*client)->mkdir(std::string(40'000, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().code, kErrorTooLarge);
  // The length is given because a string_view made from the literal alone would end at the NUL and
  // hold just "b".
  auto nul = (*client)->rename("a", std::string_view("b\0c", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, kErrorInvalidArgument);
  // Only INIT went out.
  EXPECT_EQ(transport->received().size(), 1u);
  // Comes after the count, since it sends a packet of its own. It shows that the refusals did not
  // harm the session.
  EXPECT_TRUE((*client)->mkdir("ok"));
}

// The count comes first, then for each entry the name, an empty long name and attributes without
// any field. With no names this is a batch of count zero.
std::string namePacket(std::uint32_t id, const std::vector<std::string>& names) {
  PacketWriter w(PacketType::name, id);
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) w.string(n).string("").attributes({});
  return w.finish();
}

TEST(SftpClientList, CollectsBatchesUntilTheEndAndClosesTheHandle) {
  struct Case {
    const char* name;
    std::string end;  // what the third READDIR gets; id 0 is replaced
    bool ok;
  };
  // An empty batch has to end the listing like end of file does; a client that went on asking
  // would send a fourth READDIR. In the error case the two batches already received are dropped
  // and the error is returned.
  const Case cases[] = {
      {"end of file", "eof", true},
      {"empty batch", "empty", true},
      {"server error", "error", false},
  };
  for (const auto& c : cases) {
    // Atomic because the handler sets them while the test may be reading them from its own thread.
    std::atomic<int> readdirs = 0;
    std::atomic<bool> closed = false;
    ScriptedServer transport([&](ScriptedTransport& t, const ClientPacket& p) {
      if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
      if (p.type == PacketType::opendir) return t.reply(testing::handlePacket(p.id, "D"));
      if (p.type == PacketType::close) {
        closed = true;
        return t.reply(testing::statusPacket(p.id, 0));
      }
      ASSERT_EQ(p.type, PacketType::readdir);
      ++readdirs;
      if (readdirs == 1) return t.reply(namePacket(p.id, {".", "a"}));
      if (readdirs == 2) return t.reply(namePacket(p.id, {"b"}));
      if (c.end == "eof") return t.reply(testing::statusPacket(p.id, 1));
      if (c.end == "empty") return t.reply(namePacket(p.id, {}));
      t.reply(testing::statusPacket(p.id, 4, "broken"));
    });
    auto client = SftpClient::start(transport.transport(), fast());
    ASSERT_TRUE(client) << c.name;
    auto entries = (*client)->list("/d");
    ASSERT_EQ(entries.ok(), c.ok) << c.name;
    if (c.ok) {
      // The three entries are ".", "a" and "b": the list keeps "." and the order of the batches.
      ASSERT_EQ(entries->size(), 3u) << c.name;
      EXPECT_EQ((*entries)[2].name, "b") << c.name;
    } else {
      EXPECT_EQ(entries.error().message, "broken");
    }
    EXPECT_EQ(readdirs, 3) << c.name;
    // The handle is closed on every road out; wait for the unawaited close of the error road.
    EXPECT_TRUE(eventually([&] { return closed.load(); })) << c.name;
  }
}

TEST(SftpReadChain, ReassemblesShortAndReorderedRepliesInAWindow) {
  std::string content(300'000, '\0');
  // A fixed seed gives the same content on every run. The same generator later picks reply lengths
  // and order, which also depend on how the requests arrive.
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  std::vector<std::pair<std::uint32_t, std::string>> held;
  std::size_t maxRequested = 0;
  ScriptedServer transport(server([&](ScriptedTransport& t, const ClientPacket& p) {
    ASSERT_EQ(p.type, PacketType::read);
    auto [offset, length] = parseRead(p);
    maxRequested = std::max<std::size_t>(maxRequested, length);
    // Reads started ahead of the data may lie wholly past the end; they get the end-of-file
    // status, not an error. The short replies below hold at least one byte, so an empty chunk from
    // the reader can stand for the end.
    if (offset >= content.size()) {
      held.emplace_back(p.id, testing::statusPacket(p.id, 1));
    } else {
      // Short reads of any size, up to what was asked.
      std::size_t n = std::min<std::size_t>({length, content.size() - offset, 1 + rng() % length});
      held.emplace_back(p.id, testing::dataPacket(p.id, std::string_view(content).substr(offset, n)));
    }
    // May run when an earlier flush has already emptied the list; it then sends nothing.
    auto flush = [&held, &rng, &t] {
      std::shuffle(held.begin(), held.end(), rng);
      for (const auto& [id, packet] : held) t.reply(packet);
      held.clear();
    };
    if (held.size() >= 4 || rng() % 3 == 0) {
      flush();
    } else {
      // Queued behind the requests already sent, so a waiting reader is always answered, in
      // some order, however the threads are scheduled.
      t.post(flush);
    }
  }));
  auto client = SftpClient::start(transport.transport(), fast());
  ASSERT_TRUE(client);
  auto file = (*client)->open("/f", kOpenRead);
  ASSERT_TRUE(file);
  ReadChain reader(*file, 0, 65536, 8);
  std::string all;
  // The bound turns a reader that never reports the end into a failed size check instead of a
  // hang.
  for (int turns = 0; turns < 10'000; ++turns) {
    auto chunk = reader.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (chunk->empty()) break;
    all += *chunk;
  }
  EXPECT_EQ(all.size(), content.size());
  // Compared outside EXPECT_EQ, which would print both strings of 300,000 bytes on a mismatch.
  EXPECT_TRUE(all == content);
  // Without limits the client stays at 32 KiB per request, whatever the reader asked for.
  EXPECT_EQ(maxRequested, 32768u);
}

TEST(SftpClientClose, EndsEveryWaiterAndIsIdempotent) {
  // OPEN is still answered by server(), so a file can be opened; READ and OPENDIR get no reply.
  ScriptedServer transport(server([](ScriptedTransport&, const ClientPacket&) {}));
  auto client = SftpClient::start(transport.transport(), {.timeout = 10s});
  ASSERT_TRUE(client);
  auto file = (*client)->open("/f", kOpenRead);
  ASSERT_TRUE(file);
  std::vector<std::future<platform::Result<std::string>>> reads;
  reads.reserve(4);
  for (int i = 0; i < 4; ++i) reads.push_back(std::async(std::launch::async, [&] { return file->read(0, 10); }));
  auto list = std::async(std::launch::async, [&] { return (*client)->list("/"); });
  // Every call has sent its request: each now waits for a reply that never comes.
  EXPECT_TRUE(eventually(
      [&] { return receivedOf(transport, PacketType::read) == 4 && receivedOf(transport, PacketType::opendir) == 1; }));
  (*client)->close();
  (*client)->close();
  // The client's own time-out is 10 s too, so the message is what proves that close() ended the
  // call and not the clock.
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto result = r.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "SFTP session closed");
  }
  ASSERT_EQ(list.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(list.get());
  EXPECT_TRUE(eventually([&] { return transport->closed(); }));
  // Even a write of no bytes, which has nothing to send, must fail once the session is closed,
  // through a file opened before.
  EXPECT_FALSE(file->write(0, ""));
}

}  // namespace
}  // namespace velnor::ssh::sftp
