#pragma once
// A periodic tick as a `select` source (select.hpp):
//
//   async::Interval tick(250ms);                 // the first tick is due at once
//   auto got = co_await async::select(events, tick);
//
// Ready once its next tick is due; taking the tick schedules the next one at
// the first period boundary after the moment it was taken, so ticks missed
// while the owner was busy are skipped rather than delivered in a burst.
// Unlike a Deadline, whose every wait starts a timer and cancels it again
// (a system call and a handler handed to another thread, each time a loop
// wakes for something else), an Interval keeps one timer armed across waits
// and re-arms it at most once per tick. Copies share the same tick. One
// owner selects on it at a time. The timer belongs to the executor of the
// first wait: the Interval must not outlive that executor's context.
#include <chrono>
#include <memory>
#include <optional>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

namespace detail {
struct IntervalState;
}

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Interval(Clock::duration period);

  // When the next tick is due.
  [[nodiscard]] Clock::time_point next() const;

  // Takes the tick when it is due at `now`; true when one was taken.
  bool take(Clock::time_point now);

 private:
  friend struct SelectSource<Interval>;
  std::shared_ptr<detail::IntervalState> state_;
};

template <>
struct SelectSource<Interval> {
  struct Tick {};
  using result = Tick;
  static std::optional<result> poll(Interval& interval);
  // Arms the tick's timer on `executor` when no wait of it is pending.
  static detail::WatchHandle watch(Interval& interval, detail::WakePtr wake, const asio::any_io_executor& executor);
};

}  // namespace quillvane::async
