// WriteChain against scripted servers: whole chunks in order with one chunk in flight, the next
// chunk kept until the last reply of the one before, the bound by bytes, and its ends.

#include "platform/ssh/sftp/write_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/ssh/sftp/packet_reader.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "tests/unit/platform/ssh/sftp/opened_file.h"
#include "tests/unit/platform/ssh/sftp/scripted_transport.h"

namespace velnor::ssh::sftp {
namespace {

using namespace std::chrono_literals;
using testing::ClientPacket, testing::openFile, testing::randomContent, testing::ScriptedServer,
    testing::ScriptedTransport;

constexpr std::size_t kChunk = 100'000;  // four WRITEs of at most 32 KiB

// What the scripted server saw of the WRITEs, and the replies it holds back. Thread safety: any
// thread.
struct WriteLog {
  std::mutex m;
  std::condition_variable changed;
  std::string file;                              // guarded by m: the bytes written
  int writes = 0;                                // guarded by m
  bool outOfOrder = false;                       // guarded by m: a WRITE not where the one before ended
  bool overlapping = false;                      // guarded by m: a WRITE of a later chunk with one unanswered
  std::vector<std::uint32_t> held;               // guarded by m: unanswered WRITEs
  std::uint64_t heldChunk = 0;                   // guarded by m: the chunk they belong to
  std::map<std::uint32_t, std::size_t> lengths;  // guarded by m: data bytes of each unanswered WRITE
  std::size_t unanswered = 0;                    // guarded by m: their sum
  std::size_t maxUnanswered = 0;                 // guarded by m

  void seen(const ClientPacket& p) {
    ByteReader r(p.body.substr(5));
    std::string_view handle, data;
    std::uint64_t offset = 0;
    EXPECT_TRUE(r.string(handle) && r.u64(offset) && r.string(data));
    std::lock_guard lock(m);
    ++writes;
    if (offset != file.size()) outOfOrder = true;
    if (!held.empty() && offset / kChunk != heldChunk) overlapping = true;
    heldChunk = offset / kChunk;
    file.append(data);
    held.push_back(p.id);
    lengths[p.id] = data.size();
    unanswered += data.size();
    maxUnanswered = std::max(maxUnanswered, unanswered);
    changed.notify_all();
  }
  // Owner thread: answers `ids` with success.
  void answer(ScriptedTransport& t, const std::vector<std::uint32_t>& ids) {
    for (auto id : ids) {
      {
        std::lock_guard lock(m);
        unanswered -= lengths[id];
        lengths.erase(id);
      }
      t.reply(testing::statusPacket(id, 0));
    }
  }
  std::vector<std::uint32_t> take() {
    std::lock_guard lock(m);
    return std::exchange(held, {});
  }
  bool waitWrites(int n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, 5s, [&] { return writes >= n; });
  }
};

// Answers OPEN and CLOSE; WRITEs go to `onWrite`.
ScriptedTransport::Handler fileServer(WriteLog& log, std::function<void(ScriptedTransport&, WriteLog&)> onWrite) {
  return [&log, onWrite = std::move(onWrite)](ScriptedTransport& t, const ClientPacket& p) {
    if (p.type == PacketType::init) return t.reply(testing::versionPacket(3));
    if (p.type == PacketType::open) return t.reply(testing::handlePacket(p.id, "H"));
    if (p.type == PacketType::close) return t.reply(testing::statusPacket(p.id, 0));
    ASSERT_EQ(p.type, PacketType::write);
    log.seen(p);
    onWrite(t, log);
  };
}

// Answers every held WRITE once a whole chunk (or the short last one) is in, each reply posted
// as work of its own so that a WRITE sent without waiting would arrive in between.
void answerWholeChunks(ScriptedTransport& t, WriteLog& log, std::size_t total) {
  {
    std::lock_guard lock(log.m);
    if (log.file.size() % kChunk != 0 && log.file.size() != total) return;
  }
  for (auto id : log.take()) t.post([&t, id] { t.reply(testing::statusPacket(id, 0)); });
}

void barrier(ScriptedServer& server) {
  std::promise<void> passed;
  server->post([&] { passed.set_value(); });
  ASSERT_EQ(passed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SftpWriteChain, WritesEveryChunkInOrderWithOneChunkInFlight) {
  const std::string content = randomContent(1'050'000, 13);
  WriteLog log;
  ScriptedServer server(
      fileServer(log, [&](ScriptedTransport& t, WriteLog& l) { answerWholeChunks(t, l, content.size()); }));
  auto opened = openFile(server, kOpenWriteCreateTruncate);
  ASSERT_TRUE(opened.file);
  WriteChain writer(*opened.file);
  for (std::size_t pos = 0; pos < content.size(); pos += kChunk) {
    auto w = writer.write(pos, std::string_view(content).substr(pos, kChunk));
    ASSERT_TRUE(w) << w.error().message;
  }
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.confirmed(), content.size());
  EXPECT_TRUE(writer.write(content.size(), ""));
  std::lock_guard lock(log.m);
  EXPECT_TRUE(log.file == content);
  EXPECT_FALSE(log.outOfOrder);
  EXPECT_FALSE(log.overlapping);
}

TEST(SftpWriteChain, NextChunkWaitsInTheChainUntilTheLastReplyBeforeIt) {
  const std::string content = randomContent(3 * kChunk, 13);
  WriteLog log;
  ScriptedServer server(fileServer(log, [](ScriptedTransport&, WriteLog&) {}));  // replies by hand
  auto opened = openFile(server, kOpenWriteCreateTruncate);
  ASSERT_TRUE(opened.file);
  WriteChain writer(*opened.file);
  const auto chunk = [&](int i) { return std::string_view(content).substr(i * kChunk, kChunk); };
  ASSERT_TRUE(writer.write(0, chunk(0)));
  ASSERT_TRUE(writer.write(kChunk, chunk(1))) << "the second chunk does not wait for the first";
  ASSERT_TRUE(log.waitWrites(4));
  barrier(server);
  {
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.writes, 4) << "only the first chunk is in flight";
  }
  auto third = std::async(std::launch::async, [&] { return writer.write(2 * kChunk, chunk(2)); });
  EXPECT_NE(third.wait_for(50ms), std::future_status::ready) << "a third chunk waits for room";

  // All but the last reply of the first chunk: the second still waits.
  auto held = log.take();
  ASSERT_EQ(held.size(), 4u);
  server->post([&] {
    for (std::size_t i = 0; i + 1 < held.size(); ++i) server->reply(testing::statusPacket(held[i], 0));
  });
  barrier(server);
  barrier(server);
  {
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.writes, 4);
  }
  EXPECT_EQ(writer.confirmed(), 3u * 32768u);
  server->post([&] { server->reply(testing::statusPacket(held.back(), 0)); });
  ASSERT_TRUE(log.waitWrites(8)) << "the last reply sends the second chunk";
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());

  // From here on the server answers whole chunks itself.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(log.waitWrites(8 + 4 * round));
    barrier(server);
    server->post([&] {
      for (auto id : log.take()) server->reply(testing::statusPacket(id, 0));
    });
  }
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.confirmed(), content.size());
  std::lock_guard lock(log.m);
  EXPECT_TRUE(log.file == content);
  EXPECT_FALSE(log.overlapping);
}

TEST(SftpWriteChain, BoundByBytesSendsAcrossChunksAndNeverHoldsMore) {
  constexpr std::size_t kHeld = 250'000;  // two chunks and a half
  const std::string content = randomContent(30 * kChunk + 1234, 17);
  WriteLog log;
  std::atomic<bool> byHand{true};
  unsigned batch = 0;
  ScriptedServer server(fileServer(log, [&](ScriptedTransport& t, WriteLog& l) {
    if (byHand) return;
    // Answers in batches of 1 to 7 WRITEs, whatever the chunks they belong to.
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(l.m);
      if (l.held.size() < 1 + batch % 7) return;
      ids = std::exchange(l.held, {});
    }
    ++batch;
    t.post([&t, &l, ids] { l.answer(t, ids); });
  }));
  auto opened = openFile(server, kOpenWriteCreateTruncate);
  ASSERT_TRUE(opened.file);
  WriteChain writer(*opened.file, kHeld);
  const auto chunk = [&](std::size_t i) { return std::string_view(content).substr(i * kChunk, kChunk); };
  ASSERT_TRUE(writer.write(0, chunk(0)));
  ASSERT_TRUE(writer.write(kChunk, chunk(1)));
  ASSERT_TRUE(log.waitWrites(8)) << "the second chunk goes out without waiting for the first's replies";
  auto third = std::async(std::launch::async, [&] { return writer.write(2 * kChunk, chunk(2)); });
  EXPECT_NE(third.wait_for(50ms), std::future_status::ready) << "a third chunk would hold more than the bound";
  // Two replies make room for it (200,000 - 65,536 + 100,000 <= 250,000).
  const auto first = log.take();
  ASSERT_EQ(first.size(), 8u);
  server->post([&] { log.answer(*server.transport(), {first[0], first[1]}); });
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(third.get());
  ASSERT_TRUE(log.waitWrites(12)) << "its packets go out at once";
  server->post([&] { log.answer(*server.transport(), std::vector<std::uint32_t>(first.begin() + 2, first.end())); });
  barrier(server);
  // From here on the server answers by itself.
  byHand = false;
  server->post([&] { log.answer(*server.transport(), log.take()); });
  for (std::size_t i = 3; i * kChunk < content.size(); ++i) {
    auto w = writer.write(i * kChunk, chunk(i));
    ASSERT_TRUE(w) << w.error().message;
  }
  // The last few WRITEs may be fewer than a batch: answered until the flush is through.
  auto flushed = std::async(std::launch::async, [&] { return writer.flush(); });
  while (flushed.wait_for(10ms) != std::future_status::ready) {
    server->post([&] { log.answer(*server.transport(), log.take()); });
  }
  ASSERT_TRUE(flushed.get());
  EXPECT_EQ(writer.confirmed(), content.size());
  std::lock_guard lock(log.m);
  EXPECT_TRUE(log.file == content);
  EXPECT_FALSE(log.outOfOrder);
  EXPECT_TRUE(log.overlapping) << "packets of one chunk were in flight beside those of the next";
  EXPECT_LE(log.maxUnanswered, kHeld);
  EXPECT_GT(log.maxUnanswered, 2 * kChunk);
}

TEST(SftpWriteChain, EndsWithTheFirstFailureAndSendsNothingMore) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&, WriteLog&)> answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"status of one packet",
       [](ScriptedTransport& t, WriteLog& l) {
         auto held = l.take();
         for (std::size_t i = 0; i < held.size(); ++i) {
           t.reply(i == 0 ? testing::statusPacket(held[i], 4, "disk full") : testing::statusPacket(held[i], 0));
         }
       },
       "disk full"},
      {"silence", [](ScriptedTransport&, WriteLog&) {}, "timed out"},
      {"hang-up", [](ScriptedTransport& t, WriteLog&) { t.hangUp("Socket error: disconnected"); }, "disconnected"},
  };
  for (const auto& c : cases) {
    WriteLog log;
    std::atomic<bool> answered{false};
    ScriptedServer server(fileServer(log, [&](ScriptedTransport& t, WriteLog& l) {
      int writes = 0;
      {
        std::lock_guard lock(l.m);
        writes = l.writes;
      }
      if (writes == 4 && !answered.exchange(true)) c.answer(t, l);
    }));
    // Only silence has to time out; a short limit elsewhere would only measure the machine's load.
    auto opened = openFile(server, kOpenWriteCreateTruncate, std::string_view(c.error) == "timed out" ? 1s : 10s);
    ASSERT_TRUE(opened.file) << c.name;
    WriteChain writer(*opened.file);
    const std::string chunk(kChunk, 'x');
    // The failure may be answered while either write still sends: what the chain guarantees is
    // that once a write has failed, every later call fails too, and flush names the first failure.
    const bool first = writer.write(0, chunk).ok();
    const bool second = writer.write(kChunk, chunk).ok();
    if (!first) {
      EXPECT_FALSE(second) << c.name;
    }
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed) << c.name;
    EXPECT_NE(flushed.error().message.find(c.error), std::string::npos) << c.name << ": " << flushed.error().message;
    auto again = writer.write(2 * kChunk, chunk);
    ASSERT_FALSE(again) << c.name;
    if (!server->closed()) barrier(server);
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.writes, 4) << c.name << ": the chunk waiting is never sent";
  }
}

TEST(SftpWriteChain, GoneWithAChunkWaitingNeverSendsIt) {
  WriteLog log;
  ScriptedServer server(fileServer(log, [](ScriptedTransport&, WriteLog&) {}));
  auto opened = openFile(server, kOpenWriteCreateTruncate);
  ASSERT_TRUE(opened.file);
  {
    WriteChain writer(*opened.file);
    const std::string chunk(kChunk, 'y');
    ASSERT_TRUE(writer.write(0, chunk));
    ASSERT_TRUE(writer.write(kChunk, chunk));
    ASSERT_TRUE(log.waitWrites(4));
  }
  server->post([&] {
    for (auto id : log.take()) server->reply(testing::statusPacket(id, 0));
  });
  barrier(server);
  barrier(server);
  EXPECT_TRUE(opened.file->close());
  std::lock_guard lock(log.m);
  EXPECT_EQ(log.writes, 4);
}

}  // namespace
}  // namespace velnor::ssh::sftp
