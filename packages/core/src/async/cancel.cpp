/*
 * Spreads a one-way cancellation from a token to its waiters and to the tokens derived from it.
 * The flag, the waiter list and the child list share one mutex, and the flag never goes back to
 * false. Coroutines wait either directly or through the select hooks, which poll the flag and
 * watch for its change.
 */
#include <quillvane/async/cancel.hpp>

#include <mutex>
#include <vector>

namespace quillvane::async {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  WaitList waiters;
  // Weak, so a parent does not keep dropped children alive.
  std::vector<std::weak_ptr<CancelState>> children;
};
}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}
CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

void CancelToken::cancel() const {
  // A woken waiter may be destroyed on the spot, and with it this token.
  const auto state = state_;
  std::vector<std::weak_ptr<detail::CancelState>> children;
  {
    detail::Wakeups woken;  // fired once the lock is released
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    woken.take(state->waiters);
    children.swap(state->children);
  }
  // Runs unlocked: each child takes its own mutex and passes the cancellation on to its own
  // children.
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelToken(std::move(child)).cancel();
  }
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> CancelToken::cancelled() const {
  auto state = state_;
  for (;;) {
    auto wake = std::make_shared<detail::Wake>();
    {
      // Check and registration share one lock, so a cancellation cannot slip in between and leave
      // the waiter asleep.
      std::lock_guard lock(state->mutex);
      if (state->cancelled) co_return;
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

CancelToken CancelToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    // Prunes on each call, so dropped children do not pile up: of three with two expired, one
    // stays and the new child makes two.
    std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
    state_->children.push_back(child);
  }
  return CancelToken(std::move(child));
}

std::optional<SelectSource<CancelToken>::result> SelectSource<CancelToken>::poll(CancelToken& token) {
  if (token.is_cancelled()) return Cancelled{};
  return std::nullopt;
}

detail::WatchHandle SelectSource<CancelToken>::watch(CancelToken& token, detail::WakePtr wake,
                                                     const asio::any_io_executor&) {
  auto state = token.state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->cancelled) {
      state->waiters.add(wake);
      // The handle shares ownership of the state, so removal works even after the token is gone.
      return detail::WatchHandle([state, raw = wake.get()] {
        std::lock_guard lock(state->mutex);
        state->waiters.remove(raw);
      });
    }
  }
  wake->fire();  // already cancelled; never under the lock
  return {};
}

}  // namespace quillvane::async
