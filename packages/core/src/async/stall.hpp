#pragma once
// Giving up a transfer whose peer has gone silent: an operation that moves
// bytes to or from a peer (reading an upload's body, writing a request's)
// ends once it has waited on that peer for a whole limit without a byte
// moving.
//
//   async::TransferProgress progress;       // the operation reports into it
//   if (!co_await async::unless_stalled(read_body(progress), progress, 60s)) {
//     // stalled: read_body was cancelled and has ended
//   }
//
// The operation only adds what it moved and marks the waits in which it
// depends on its peer (not those on its own disk or source), two relaxed
// stores a step; a coarse timer (a tenth of the limit, at most a second)
// samples them. Nothing is armed per step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace quillvane::async {

// What a watched operation reports: written by the operation alone, read
// by its watcher (on any thread).
class TransferProgress {
 public:
  void add(std::uint64_t bytes) {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // Whether the operation is waiting on its peer right now.
  void set_waiting(bool waiting) { waiting_.store(waiting, std::memory_order_relaxed); }
  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> waiting_{false};
};

// How often the watcher looks for a given limit.
[[nodiscard]] std::chrono::steady_clock::duration stall_check_period(std::chrono::steady_clock::duration limit);

// Runs `op` to its end (true), unless it waits on its peer for `limit`
// without a byte moving (false): `on_stall` then runs (for an operation that
// ends sooner when what it waits on is closed) and `op` is cancelled and
// awaited. `progress` must outlive the call.
[[nodiscard]] boost::asio::awaitable<bool> unless_stalled(boost::asio::awaitable<void> op,
                                                          const TransferProgress& progress,
                                                          std::chrono::steady_clock::duration limit,
                                                          std::move_only_function<void()> on_stall = {});

}  // namespace quillvane::async
