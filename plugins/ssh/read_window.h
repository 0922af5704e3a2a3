#pragma once
// How many READs a download keeps in flight: a window that grows while the link, not the disk,
// is what the download waits for, bounded per transfer and across all transfers of the host.
//
// Downloads and uploads follow the same rule: several requests in flight, a fixed bound on the
// bytes each transfer holds (kMaxReadWindowBytes), and a host-wide budget across transfers.
// One request at a time costs a full round trip per chunk, which on a link with latency (a real
// network, a jump host) leaves the pipe idle most of the time. Downloads grow from a few READs
// to the bound, since how much a download needs in flight depends on the link's round trip,
// which is not known up front. Uploads take their share at once (UploadWindow): the local file
// is read faster than any link takes it, so an upload would always grow to it anyway.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velnor::plugins {

// Bytes one transfer holds at most: a download's READs in flight and the one reply waiting for
// the writer, an upload's WRITEs sent and unanswered or waiting.
inline constexpr std::size_t kMaxReadWindowBytes = std::size_t{2} * 1024 * 1024;
// Bytes all transfers of the host hold beyond each one's first READ or chunk of WRITEs.
inline constexpr std::size_t kHostReadBudgetBytes = std::size_t{8} * 1024 * 1024;

// The host-wide budget of read-ahead bytes. Thread safety: any thread. One process-wide
// instance (hostWide()); tests make their own.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t total) : left_(total) {}
  static ReadBudget& hostWide();
  // Takes up to `wanted` bytes, in whole multiples of `unit`; the bytes taken.
  std::size_t take(std::size_t wanted, std::size_t unit);
  void give(std::size_t bytes);
  std::size_t left() const;

 private:
  mutable std::mutex m_;
  std::size_t left_;  // guarded by m_
};

// One download's window, in READs of `chunk` bytes. Its first READ is its own and never waits
// for the budget, so that every download moves; the rest is borrowed from `budget` and given
// back at destruction. Thread safety: one thread (the download's).
class ReadWindow {
 public:
  ReadWindow(ReadBudget& budget, std::uint32_t chunk, unsigned initial = kInitialReads);
  ~ReadWindow();
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  static constexpr unsigned kInitialReads = 8;

  unsigned reads() const { return reads_; }
  // Called once per chunk the download took, `waited` when the chunk was not in yet. Doubles
  // the window when the download waited, at most once per window's worth of chunks (about once
  // a round trip). True when the window changed.
  bool onChunk(bool waited);
  // Largest window a transfer may reach with `chunk`: window + 1 chunks within kMaxReadWindowBytes.
  static unsigned maxReads(std::uint32_t chunk);

 private:
  void growTo(unsigned wanted);

  ReadBudget& budget_;
  const std::uint32_t chunk_;
  unsigned reads_ = 1;
  std::size_t borrowed_ = 0;
  unsigned sinceGrowth_ = 0;
};

// One upload's bound on the bytes its WRITEs hold (sent and unanswered, or waiting): its first
// chunk is its own and never waits for the budget, the rest up to kMaxReadWindowBytes is
// borrowed from `budget` and given back at destruction. Thread safety: one thread (the
// upload's).
class UploadWindow {
 public:
  UploadWindow(ReadBudget& budget, std::size_t chunk);
  ~UploadWindow();
  UploadWindow(const UploadWindow&) = delete;
  UploadWindow& operator=(const UploadWindow&) = delete;

  std::size_t bytes() const { return chunk_ + borrowed_; }

 private:
  ReadBudget& budget_;
  const std::size_t chunk_;
  std::size_t borrowed_ = 0;
};

}  // namespace velnor::plugins
