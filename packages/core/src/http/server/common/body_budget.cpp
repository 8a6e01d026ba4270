#include "http/server/common/body_budget.hpp"

#include <malloc.h>

namespace quillvane::http::server {

namespace {
// Below this the freed blocks are few and reused soon; above it they would
// stay resident for good (freed blocks of every runtime thread's arena).
constexpr std::size_t kGiveBackAbove = 4u * 1024u * 1024u;
constexpr std::size_t kLargeBlock = 1024u * 1024u;
}  // namespace

BodyBudget& BodyBudget::process() {
  static BodyBudget budget = [] {
    // Blocks of a mebibyte and more (the text of a large body as it grows)
    // go back to the system as soon as they are freed. Left to itself the C
    // library raises this threshold after the first such block is freed,
    // and the next ones stay with the process for good.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
    // Fixing that threshold also fixes the one past which the free top of a
    // heap goes back to the system at 128 KiB: every request body chunk
    // (256 KiB) freed at the top of its thread's heap was given back, and
    // the next one faulted its pages in again.
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kGiveBackAbove));
    return BodyBudget();
  }();
  return budget;
}

bool BodyBudget::draw(std::size_t bytes) {
  std::size_t current = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ || current > capacity_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::repay(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BodyBudget::Lease::take(std::size_t bytes) {
  const std::size_t more = shared_part(used_ + bytes) - shared_part(used_);
  if (more > 0 && !budget_->draw(more)) {
    refused_ = true;
    return false;
  }
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return true;
}

void BodyBudget::Lease::give_back(std::size_t bytes) {
  if (bytes > used_) bytes = used_;
  const std::size_t less = shared_part(used_) - shared_part(used_ - bytes);
  used_ -= bytes;
  if (less > 0) budget_->repay(less);
}

void give_memory_back_after(std::size_t peak) {
  if (peak > kGiveBackAbove) ::malloc_trim(0);
}

}  // namespace quillvane::http::server
