#pragma once
// Cancellation token: a shared flag that many tasks can await.
//
//   async::CancelToken stop;                 // copies share the same flag
//   tracker.spawn(ex, worker(stop.child()));
//   co_await stop.cancelled();              // or select(rx, stop)
//   stop.cancel();                          // wakes every waiter, cancels children
//
// A child is cancelled with its parent (or on its own, without touching the
// parent). Thread-safe.
#include <memory>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

namespace detail {
struct CancelState;
}

class CancelToken {
 public:
  CancelToken();  // a fresh, uncancelled token

  // Sets the flag (idempotent), wakes every waiter and cancels every child.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is).
  asio::awaitable<void> cancelled() const;

  // A new token cancelled when this one is; cancelling it leaves this one alone.
  CancelToken child() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> state);
  friend struct SelectSource<CancelToken>;
  std::shared_ptr<detail::CancelState> state_;
};

// In `select`: ready once cancelled (stays ready).
template <>
struct SelectSource<CancelToken> {
  struct Cancelled {};
  using result = Cancelled;
  static std::optional<result> poll(CancelToken& token);
  static detail::WatchHandle watch(CancelToken& token, detail::WakePtr wake, const asio::any_io_executor&);
};

}  // namespace quillvane::async
