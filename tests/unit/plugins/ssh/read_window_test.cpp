#include "plugins/ssh/read_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velnor::plugins {
namespace {

constexpr std::uint32_t kChunk = 32 * 1024;

// Feeds `chunks` chunks, each found waiting or not; the window afterwards.
unsigned feed(ReadWindow& window, int chunks, bool waited) {
  for (int i = 0; i < chunks; ++i) (void)window.onChunk(waited);
  return window.reads();
}

// `n` windows with chunks of `chunk` bytes on `budget`, taken in order.
template <class Window>
std::vector<std::unique_ptr<Window>> windows(std::size_t n, ReadBudget& budget, auto chunk) {
  std::vector<std::unique_ptr<Window>> list;
  list.reserve(n);
  while (list.size() < n) list.push_back(std::make_unique<Window>(budget, chunk));
  return list;
}

TEST(ReadWindow, GrowsOnlyWhileTheDownloadWaitsAndAtMostOnceAWindow) {
  ReadBudget budget(kHostReadBudgetBytes);
  {
    ReadWindow window(budget, kChunk);
    EXPECT_EQ(window.reads(), ReadWindow::kInitialReads);
    // Replies already in: the link keeps up, the window stays.
    EXPECT_EQ(feed(window, 100, false), ReadWindow::kInitialReads);
  }
  ReadWindow window(budget, kChunk);
  // A window's worth of chunks, the last one waited for, doubles it, once.
  const unsigned before = window.reads();
  EXPECT_EQ(feed(window, static_cast<int>(before) - 1, true), before);
  EXPECT_TRUE(window.onChunk(true));
  EXPECT_EQ(window.reads(), 2 * before);
}

TEST(ReadWindow, NeverHoldsMoreThanTheTransferBoundWhateverTheChunk) {
  for (const std::uint32_t chunk : {1u, 4096u, kChunk, 255u * 1024u, 4u * 1024u * 1024u}) {
    SCOPED_TRACE(chunk);
    ReadBudget budget(64 * kMaxReadWindowBytes);
    ReadWindow window(budget, chunk);
    (void)feed(window, 100'000, true);
    EXPECT_GE(window.reads(), 1u);
    // In flight and the one reply waiting for the writer.
    EXPECT_LE(std::size_t{window.reads() + 1} * chunk, std::max(kMaxReadWindowBytes, std::size_t{2} * chunk));
    if (chunk >= 4096 && chunk <= kMaxReadWindowBytes / 2) {
      EXPECT_LE(std::size_t{window.reads() + 1} * chunk, kMaxReadWindowBytes);
      EXPECT_EQ(window.reads(), ReadWindow::maxReads(chunk));
    }
  }
}

TEST(ReadWindow, TransfersShareTheHostBudgetAndGiveItBack) {
  constexpr std::size_t kBudget = 3 * kMaxReadWindowBytes;
  ReadBudget budget(kBudget);
  {
    auto downloads = windows<ReadWindow>(10, budget, kChunk);
    std::size_t beyondFirst = 0;
    for (auto& w : downloads) {
      (void)feed(*w, 10'000, true);
      // Every transfer keeps its first READ, budget or not.
      EXPECT_GE(w->reads(), 1u);
      beyondFirst += std::size_t{w->reads() - 1} * kChunk;
    }
    EXPECT_LE(beyondFirst, kBudget);
    EXPECT_EQ(beyondFirst + budget.left(), kBudget);
    // A transfer that ends makes room for the others.
    downloads.front().reset();
    EXPECT_GT(budget.left(), 0u);
    const unsigned last = downloads.back()->reads();
    EXPECT_GT(feed(*downloads.back(), 10'000, true), last);
  }
  EXPECT_EQ(budget.left(), kBudget);
}

TEST(UploadWindow, TakesUpToTheTransferBoundWithinTheHostBudgetAndGivesItBack) {
  constexpr std::size_t kUpload = std::size_t{256} * 1024;
  constexpr std::size_t kBudget = 3 * kMaxReadWindowBytes;
  ReadBudget budget(kBudget);
  {
    auto uploads = windows<UploadWindow>(6, budget, kUpload);
    std::size_t beyondFirst = 0;
    for (auto& w : uploads) {
      // Every upload keeps its first chunk, budget or not, and none holds more than the bound.
      EXPECT_GE(w->bytes(), kUpload);
      EXPECT_LE(w->bytes(), kMaxReadWindowBytes);
      EXPECT_EQ(w->bytes() % kUpload, 0u);
      beyondFirst += w->bytes() - kUpload;
    }
    EXPECT_EQ(uploads.front()->bytes(), kMaxReadWindowBytes);
    EXPECT_EQ(uploads.back()->bytes(), kUpload) << "the budget is spent";
    EXPECT_EQ(beyondFirst + budget.left(), kBudget);
    // Downloads draw on the same budget: one started now keeps only its first READ.
    ReadWindow download(budget, kChunk);
    EXPECT_EQ(download.reads(), 1u);
    uploads.front().reset();
    EXPECT_EQ(UploadWindow(budget, kUpload).bytes(), kMaxReadWindowBytes) << "an ended upload makes room";
  }
  EXPECT_EQ(budget.left(), kBudget);
  // A chunk larger than the bound is still one chunk, borrowing nothing.
  EXPECT_EQ(UploadWindow(budget, 2 * kMaxReadWindowBytes).bytes(), 2 * kMaxReadWindowBytes);
  EXPECT_EQ(budget.left(), kBudget);
}

}  // namespace
}  // namespace velnor::plugins
