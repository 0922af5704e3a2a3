// ReadChain against scripted servers: one READ in flight by default, the next asked for by the
// reply itself, a bounded backlog when the reader falls behind, a wider window, and its ends.

#include "platform/ssh/sftp/read_chain.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "tests/unit/platform/ssh/sftp/opened_file.h"
#include "tests/unit/platform/ssh/sftp/scripted_transport.h"

namespace velnor::ssh::sftp {
namespace {

using namespace std::chrono_literals;
using testing::ClientPacket, testing::OpenedFile, testing::openFile, testing::randomContent, testing::ScriptedServer,
    testing::ScriptedTransport;

// Whether all work posted to `server` before this call has run, within five seconds.
bool settled(const ScriptedServer& server) {
  auto barrier = std::make_shared<std::promise<void>>();
  server->post([barrier] { barrier->set_value(); });
  return barrier->get_future().wait_for(5s) == std::future_status::ready;
}

std::uint64_t readOffset(const ClientPacket& p) {
  ByteReader r(p.body.substr(5));
  std::string_view handle;
  std::uint64_t offset = 0;
  EXPECT_TRUE(r.string(handle) && r.u64(offset));
  return offset;
}

// What the scripted server saw of the READs. Thread safety: any thread.
struct ReadLog {
  std::mutex m;
  std::condition_variable changed;
  int reads = 0;               // guarded by m
  int overlapping = 0;         // guarded by m: READs that came while one was unanswered
  bool outOfOrder = false;     // guarded by m: an offset other than where the last reply ended
  bool answering = false;      // guarded by m
  std::uint64_t expected = 0;  // guarded by m

  void seen(std::uint64_t offset) {
    std::lock_guard lock(m);
    ++reads;
    if (answering) ++overlapping;
    if (offset != expected) outOfOrder = true;
    answering = true;
    changed.notify_all();
  }
  void answered(std::uint64_t next) {
    std::lock_guard lock(m);
    answering = false;
    expected = next;
    changed.notify_all();
  }
  bool waitReads(int n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, 5s, [&] { return reads >= n && !answering; });
  }
};

// Opens "/f" and answers READs from `content` with short replies of varying size; with
// `late`, each reply is posted as work of its own, so that a second READ sent without waiting
// would reach the server before the first is answered.
ScriptedTransport::Handler fileServer(const std::string& content, ReadLog& log, bool late) {
  auto rng = std::make_shared<std::mt19937>(5);
  return [&content, &log, late, rng](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
    if (p.type == PacketType::open) return t.reply(testing::handlePacket(p.id, "H"));
    if (p.type == PacketType::close) return t.reply(testing::statusPacket(p.id, 0));
    ASSERT_EQ(p.type, PacketType::read);
    const std::uint64_t offset = readOffset(p);
    log.seen(offset);
    std::string packet;
    std::uint64_t next = offset;
    if (offset >= content.size()) {
      packet = testing::statusPacket(p.id, 1);
    } else {
      const std::size_t n = std::min<std::size_t>(content.size() - offset, 1 + (*rng)() % 32768);
      packet = testing::dataPacket(p.id, std::string_view(content).substr(offset, n));
      next = offset + n;
    }
    auto answer = [&t, &log, packet = std::move(packet), next] {
      log.answered(next);
      t.reply(packet);
    };
    if (late) {
      t.post(std::move(answer));
    } else {
      answer();
    }
  };
}

// "/f" of `size` bytes on a fileServer, opened.
struct ServedFile {
  ServedFile(std::size_t size, bool late)
      : content(randomContent(size, 11)), server(fileServer(content, log, late)), opened(openFile(server, kOpenRead)) {}
  std::string content;
  ReadLog log;
  ScriptedServer server;  // after what its handler uses
  OpenedFile opened;
};

// Everything up to the end of the file; a failure ends the test.
std::string readRest(ReadChain& reader) {
  std::string all;
  for (;;) {
    auto chunk = reader.next();
    EXPECT_TRUE(chunk) << chunk.error().message;
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
    EXPECT_EQ(reader.offset(), all.size());
  }
}

TEST(SftpReadChain, ReadsTheWholeFileInOrderWithOneReadInFlight) {
  ServedFile f(400'000, true);
  ASSERT_TRUE(f.opened.file);
  {
    ReadChain reader(*f.opened.file, 0, 32768);
    EXPECT_TRUE(readRest(reader) == f.content);
    EXPECT_TRUE(reader.next());  // end of file stays the end
  }
  std::lock_guard lock(f.log.m);
  EXPECT_EQ(f.log.overlapping, 0);
  EXPECT_FALSE(f.log.outOfOrder);
}

TEST(SftpReadChain, AsksForTheNextBytesBeforeTheReaderTakesAndStopsTwoRepliesAhead) {
  ServedFile f(200'000, false);
  ASSERT_TRUE(f.opened.file);
  ReadChain reader(*f.opened.file, 0, 32768);
  // Nobody takes anything: the first reply asks for the second, the second for nothing more.
  ASSERT_TRUE(f.log.waitReads(2));
  ASSERT_TRUE(settled(f.server));  // after any READ the second reply asked for
  {
    std::lock_guard lock(f.log.m);
    EXPECT_EQ(f.log.reads, 2);
  }
  EXPECT_TRUE(readRest(reader) == f.content);
  std::lock_guard lock(f.log.m);
  EXPECT_EQ(f.log.overlapping, 0);
  EXPECT_FALSE(f.log.outOfOrder);
}

TEST(SftpReadChain, KeepsItsWindowOfReadsInFlightAndWidensItOnRequest) {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::uint64_t> offsets;  // guarded by m; READs held unanswered
  ScriptedServer server([&](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
    if (p.type == PacketType::open) return t.reply(testing::handlePacket(p.id, "H"));
    if (p.type == PacketType::close) return t.reply(testing::statusPacket(p.id, 0));
    std::lock_guard lock(m);
    offsets.push_back(readOffset(p));
    changed.notify_all();
  });
  auto opened = openFile(server, kOpenRead);
  ASSERT_TRUE(opened.file);
  // Whether the server has seen exactly `n` READs, once all work before this call has run.
  auto seenExactly = [&](std::size_t n) {
    std::unique_lock lock(m);
    if (!changed.wait_for(lock, 5s, [&] { return offsets.size() >= n; })) return false;
    lock.unlock();
    if (!settled(server)) return false;
    lock.lock();
    return offsets.size() == n;
  };
  ReadChain reader(*opened.file, 0, 32768, 4);
  EXPECT_TRUE(seenExactly(4));
  reader.setWindow(6);
  EXPECT_TRUE(seenExactly(6));
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * 32768) << i;
}

TEST(SftpReadChain, EndsWithTheFailureAndAsksNothingMore) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&, const ClientPacket&)> answerRead;
    const char* error;  // nullptr: no reply at all, the client's time-out
  };
  const std::vector<Case> cases = {
      {"status", [](ScriptedTransport& t, const ClientPacket& p) { t.reply(testing::statusPacket(p.id, 3, "no")); },
       "no"},
      {"too much data",
       [](ScriptedTransport& t, const ClientPacket& p) { t.reply(testing::dataPacket(p.id, std::string(40000, 'x'))); },
       "READ answered with more data than asked for"},
      {"silence", [](ScriptedTransport&, const ClientPacket&) {}, nullptr},
  };
  for (const auto& c : cases) {
    std::atomic<int> reads{0};
    ScriptedServer server([&](ScriptedTransport& t, const ClientPacket& p) {
      if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
      if (p.type == PacketType::open) return t.reply(testing::handlePacket(p.id, "H"));
      if (p.type == PacketType::close) return t.reply(testing::statusPacket(p.id, 0));
      ++reads;
      c.answerRead(t, p);
    });
    // Only silence has to time out; a short limit elsewhere would only measure the machine's load.
    auto client = SftpClient::start(server.transport(), {.timeout = c.error ? 10s : 1s});
    ASSERT_TRUE(client) << c.name;
    auto file = (*client)->open("/f", kOpenRead);
    ASSERT_TRUE(file) << c.name;
    ReadChain reader(*file, 0, 32768);
    auto first = reader.next();
    ASSERT_FALSE(first) << c.name;
    if (c.error) {
      EXPECT_NE(first.error().message.find(c.error), std::string::npos) << c.name << ": " << first.error().message;
    }
    auto again = reader.next();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message, first.error().message) << c.name;
    ASSERT_TRUE(settled(server)) << c.name;
    EXPECT_EQ(reads.load(), 1) << c.name;
  }
}

TEST(SftpReadChain, GoneWithAReadInFlightDropsItsReply) {
  const std::string content = randomContent(100'000, 11);
  ReadLog log;
  std::mutex heldMutex;
  std::optional<std::function<void()>> held;  // guarded by heldMutex
  ScriptedServer server([&](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::read) {
      // Held until the chain is gone.
      log.seen(readOffset(p));
      std::lock_guard lock(heldMutex);
      held = [&t, id = p.id, &content] { t.reply(testing::dataPacket(id, std::string_view(content).substr(0, 10))); };
      return;
    }
    fileServer(content, log, false)(t, p);
  });
  auto opened = openFile(server, kOpenRead);
  ASSERT_TRUE(opened.file);
  { ReadChain reader(*opened.file, 0, 32768); }
  {
    std::unique_lock lock(log.m);
    ASSERT_TRUE(log.changed.wait_for(lock, 5s, [&] { return log.reads == 1; }));
  }
  std::promise<void> answered;
  server->post([&] {
    std::optional<std::function<void()>> reply;
    {
      std::lock_guard lock(heldMutex);
      reply.swap(held);
    }
    if (reply) (*reply)();
    answered.set_value();
  });
  ASSERT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
  // The late reply asked for nothing more, and the file still closes.
  EXPECT_TRUE(opened.file->close());
  std::lock_guard lock(log.m);
  EXPECT_EQ(log.reads, 1);
}

}  // namespace
}  // namespace velnor::ssh::sftp
