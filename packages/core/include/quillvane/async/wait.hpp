#pragma once
// Building blocks shared by the async toolkit (channels, one-shot replies,
// cancellation tokens, task tracker, semaphore, select). Not for direct use
// outside packages/core/src/async/.
//
// Every waiting operation follows one pattern: under the owner's mutex, check
// the state; if it cannot complete, register a `Wake` in a `WaitList`, release
// the mutex and await the wake. A state change takes the waiting wakes out of
// the list under the same mutex, so no wake-up is lost between check and
// wait, and fires them once the mutex is released (`Wakeups`). A wake never
// takes anything; the woken side re-checks under the mutex, which is why a
// cancelled or losing waiter can never swallow a value.
//
// Never fire a wake under the owner's mutex: when the waiter's executor is
// shutting down (a runtime torn down while tasks still wait), Asio cannot
// queue the resumption and destroys the waiting coroutine inside fire(), and
// the destructors in that coroutine (its receiver, its sender, select's
// registrations) take the owner's mutex again.
//
// Compiler trap (g++ 12, measured): a temporary aggregate or lambda closure
// with a non-trivial destructor inside a co_await expression is destroyed
// twice, e.g. `co_await tx.send(Msg{name})`, `co_await pool.run([path] {...})`
// or `co_await f(std::optional<Box>(Box{p}))`. Name such values first
// (`Msg m{name}; co_await tx.send(std::move(m));`). Types with a constructor
// (std::string, std::pair, shared_ptr) are not affected.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillvane::async {

namespace asio = boost::asio;

namespace detail {

// One suspended coroutine waiting to be woken once. Thread-safe.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Wakes the waiter (now, or at once when it starts waiting). Idempotent.
  void fire();

  // Suspends until fired. Returns false when the awaiting operation was
  // cancelled through its cancellation slot (e.g. the coroutine was cancelled).
  // A Wake may be awaited only once.
  friend asio::awaitable<bool> wait(std::shared_ptr<Wake> wake);

  // Instead of a waiting coroutine: `on_fire` runs once the wake is fired
  // (at once when it already is), on the thread that fires it, without the
  // owner's mutex. For a watch that is a plain callback, not a coroutine of
  // its own. Call it once, and never together with `wait`.
  void call_on_fire(std::move_only_function<void()> on_fire);

 private:
  friend struct WakeAccess;
  std::mutex mutex_;
  bool fired_ = false;
  bool cancelled_ = false;
  std::move_only_function<void(bool)> resume_;  // set while suspended
};

using WakePtr = std::shared_ptr<Wake>;

// Waiters of one condition. Not locked itself: guarded by its owner's mutex.
class WaitList {
 public:
  void add(WakePtr wake) { wakes_.push_back(std::move(wake)); }
  void remove(const Wake* wake);
  bool empty() const { return wakes_.empty(); }

 private:
  friend class Wakeups;
  std::vector<WakePtr> wakes_;
};

// Wakes taken from wait lists under the owner's mutex and fired when this is
// destroyed: declare it before the lock, so that the lock is released first.
//
//   detail::Wakeups woken;
//   std::lock_guard lock(state->mutex);
//   ...
//   woken.take(state->waiters);
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (!wakes_.empty()) fire();
  }

  // Takes every wake registered in `list`, leaving it empty.
  void take(WaitList& list);
  // Fires the wakes taken so far. Call it without the owner's mutex.
  void fire();

 private:
  std::vector<WakePtr> wakes_;
};

asio::awaitable<bool> wait(WakePtr wake);

// Throws boost::system::system_error(operation_aborted), as a cancelled Asio
// operation does; a waiter calls it after unregistering its wake.
[[noreturn]] void throw_cancelled();

// Undoes a select registration when destroyed.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::move_only_function<void()> undo) : undo_(std::move(undo)) {}
  WatchHandle(WatchHandle&&) = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept {
    reset();
    undo_ = std::move(other.undo_);
    return *this;
  }
  ~WatchHandle() { reset(); }
  void reset() {
    if (undo_) std::exchange(undo_, nullptr)();
  }

 private:
  std::move_only_function<void()> undo_;
};

// A random index in [0, n), for select's polling start.
std::size_t random_index(std::size_t n);

}  // namespace detail

// How `select` (select.hpp) treats a source type S. Specialisations provide:
//   using result = ...;                                   // what S yields when ready
//   static std::optional<result> poll(S&);                // take the ready item, if any
//   static detail::WatchHandle watch(S&, detail::WakePtr, const asio::any_io_executor&);
// `poll` must not block; `watch` registers the wake so that any change that
// could make `poll` succeed fires it (never under the source's mutex).
template <class S>
struct SelectSource;

}  // namespace quillvane::async
