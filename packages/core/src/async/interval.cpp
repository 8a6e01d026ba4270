/*
 * Produces periodic ticks on demand: nothing is queued, and a tick exists only once take() finds
 * its time reached. The select adapter polls with take() and otherwise registers a wake, arming
 * one timer shared by the interval's watchers. A wake carries no tick, so woken waiters compete in
 * poll() and one of them gets it. One mutex guards the schedule, the armed flag and the waiters.
 */
#include <quillvane/async/interval.hpp>

#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace quillvane::async {

namespace detail {

struct IntervalState {
  explicit IntervalState(Interval::Clock::duration period)
      : period(period), next(Interval::Clock::now()) {}

  std::mutex mutex;
  const Interval::Clock::duration period;
  // Starts at construction time, so the first tick is due at once.
  Interval::Clock::time_point next;
  bool armed = false;  // a wait of the timer is pending
  std::unique_ptr<asio::steady_timer> timer;
  WaitList waiters;
};

}  // namespace detail

Interval::Interval(Clock::duration period) : state_(std::make_shared<detail::IntervalState>(period)) {}

Interval::Clock::time_point Interval::next() const {
  std::lock_guard lock(state_->mutex);
  return state_->next;
}

bool Interval::take(Clock::time_point now) {
  std::lock_guard lock(state_->mutex);
  detail::IntervalState& s = *state_;
  if (now < s.next) return false;
  // Skips missed ticks but keeps the phase: with next at 100 ms, a period of 10 ms and now at 125
  // ms, missed is 2 and next becomes 130 ms.
  const auto missed = (now - s.next) / s.period;
  s.next += (missed + 1) * s.period;
  return true;
}

std::optional<SelectSource<Interval>::result> SelectSource<Interval>::poll(Interval& interval) {
  if (!interval.take(Interval::Clock::now())) return std::nullopt;
  return Tick{};
}

detail::WatchHandle SelectSource<Interval>::watch(Interval& interval, detail::WakePtr wake,
                                                   const asio::any_io_executor& executor) {
  const std::shared_ptr<detail::IntervalState> state = interval.state_;
  // Taken before the move below empties wake; later it only identifies the entry to remove.
  const detail::Wake* raw = wake.get();
  {
    std::lock_guard lock(state->mutex);
    state->waiters.add(std::move(wake));
    // A pending wait set for an earlier tick ends soon and wakes the owner,
    // whose next wait then arms the timer for this one.
    if (!state->armed) {
      if (!state->timer) state->timer = std::make_unique<asio::steady_timer>(executor);
      state->armed = true;
      state->timer->expires_at(state->next);
      // The state owns the timer, so a strong capture here would keep both alive while the wait is
      // pending.
      state->timer->async_wait([weak = std::weak_ptr<detail::IntervalState>(state)](const boost::system::error_code&) {
        const std::shared_ptr<detail::IntervalState> s = weak.lock();
        if (!s) return;
        detail::Wakeups woken;
        std::lock_guard lock(s->mutex);
        s->armed = false;
        woken.take(s->waiters);
      });
    }
  }
  return detail::WatchHandle([weak = std::weak_ptr<detail::IntervalState>(state), raw] {
    if (const std::shared_ptr<detail::IntervalState> s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->waiters.remove(raw);
    }
  });
}

}  // namespace quillvane::async
