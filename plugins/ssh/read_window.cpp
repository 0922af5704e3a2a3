/*
 * Sizes transfer windows against a shared byte budget. Each window owns its first chunk, borrows
 * the rest with take() and returns exactly borrowed_ in its destructor, so the budget balances.
 * Downloads borrow step by step, uploads once.
 */
#include "plugins/ssh/read_window.h"

#include <algorithm>

namespace velnor::plugins {

ReadBudget& ReadBudget::hostWide() {
  static ReadBudget budget(kHostReadBudgetBytes);
  return budget;
}

std::size_t ReadBudget::take(std::size_t wanted, std::size_t unit) {
  std::lock_guard lock(m_);
  // Rounds down to whole units: 100,000 wanted, 70,000 left and a unit of 32,768 give 65,536. The
  // unit must not be 0; both windows clamp their chunk to at least 1.
  const std::size_t taken = std::min(wanted, left_) / unit * unit;
  left_ -= taken;
  return taken;
}

void ReadBudget::give(std::size_t bytes) {
  std::lock_guard lock(m_);
  left_ += bytes;
}

std::size_t ReadBudget::left() const {
  std::lock_guard lock(m_);
  return left_;
}

unsigned ReadWindow::maxReads(std::uint32_t chunk) {
  // The chain holds window + 1 replies at most (read_chain.h).
  const std::size_t chunks = kMaxReadWindowBytes / std::max<std::uint32_t>(chunk, 1);
  // Chunks of 32,768 bytes give 64 - 1 = 63 READs; a huge chunk still gives 1.
  return static_cast<unsigned>(std::max<std::size_t>(chunks, 2) - 1);
}

ReadWindow::ReadWindow(ReadBudget& budget, std::uint32_t chunk, unsigned initial)
    : budget_(budget), chunk_(std::max<std::uint32_t>(chunk, 1)) {
  growTo(initial);
}

ReadWindow::~ReadWindow() { budget_.give(borrowed_); }

// A short budget grants a smaller step or none, without blocking.
void ReadWindow::growTo(unsigned wanted) {
  wanted = std::min(wanted, maxReads(chunk_));
  if (wanted <= reads_) return;
  // Each READ beyond the first holds a chunk in flight; the first READ and the reply waiting
  // for the writer are the transfer's own.
  const std::size_t got = budget_.take(std::size_t{wanted - reads_} * chunk_, chunk_);
  borrowed_ += got;
  reads_ += static_cast<unsigned>(got / chunk_);
}

bool ReadWindow::onChunk(bool waited) {
  ++sinceGrowth_;
  if (!waited || sinceGrowth_ < reads_) return false;
  // Reset even if nothing is gained, so a failed attempt also waits a full window before the next.
  sinceGrowth_ = 0;
  const unsigned before = reads_;
  growTo(reads_ * 2);
  return reads_ != before;
}

UploadWindow::UploadWindow(ReadBudget& budget, std::size_t chunk)
    : budget_(budget), chunk_(std::max<std::size_t>(chunk, 1)) {
  // The check keeps the subtraction from wrapping; larger chunks borrow nothing.
  if (chunk_ < kMaxReadWindowBytes) borrowed_ = budget_.take(kMaxReadWindowBytes - chunk_, chunk_);
}

UploadWindow::~UploadWindow() { budget_.give(borrowed_); }

}  // namespace velnor::plugins
