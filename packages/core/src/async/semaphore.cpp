/*
 * Counts permits in state shared by the semaphore and its permits, so a permit may outlive the
 * semaphore it came from. acquire() takes a free permit or queues a new wake and suspends;
 * release() returns one and wakes all the waiters, which then compete again under the lock, so
 * waiting longer gives no priority.
 */
#include <quillvane/async/semaphore.hpp>

#include <mutex>

namespace quillvane::async {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits;
  WaitList waiters;  // woken when a permit comes back
};
}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Semaphore::Permit::Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!state_) return;
  // Emptying state_ makes a second release a no-op, and the local keeps the mutex alive until the
  // lock is gone.
  auto state = std::move(state_);
  detail::Wakeups woken;  // fired once the lock is released
  std::lock_guard lock(state->mutex);
  ++state->permits;
  woken.take(state->waiters);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0) return std::nullopt;
    --state_->permits;
  }
  return Permit(state_);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() const {
  auto state = state_;
  for (;;) {
    auto wake = std::make_shared<detail::Wake>();
    {
      // Checking and queueing under one lock leaves no gap in which a returned permit could go
      // unnoticed.
      std::lock_guard lock(state->mutex);
      if (state->permits > 0) {
        --state->permits;
        co_return Permit(state);
      }
      state->waiters.add(wake);
    }
    const bool woken = co_await detail::wait(wake);
    if (!woken) {
      {
        std::lock_guard lock(state->mutex);
        state->waiters.remove(wake.get());
      }
      detail::throw_cancelled();
    }
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

}  // namespace quillvane::async
