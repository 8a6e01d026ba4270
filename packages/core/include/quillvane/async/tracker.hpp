#pragma once
// Task tracker / task set: spawns tasks, counts them until they end, and lets
// shutdown close it and wait until every task has ended, optionally aborting
// the ones still running first.
//
//   async::TaskTracker tasks;                 // copies share the same set
//   tasks.spawn(ex, serve_connection(std::move(socket)));
//   ...
//   stop.cancel();  tasks.close();  co_await tasks.wait();     // graceful
//   tasks.abort();  tasks.close();  co_await tasks.wait();     // abort-and-wait
//
// `abort()` delivers Asio terminal cancellation to every spawned task: the
// operation it is waiting on (a channel send, a socket read, a timer, ...)
// ends with operation_aborted, which unwinds the task. Each spawned task runs
// on its own strand of `executor`, so cancellation is delivered safely from
// any thread. An exception escaping a task is logged (target
// "quillvane::async") and swallowed, except operation_aborted, which is how
// aborted tasks end: a task whose end its owner waits for (a one-shot, an
// event it posts last) catches its own failures and reports them there.
// Spawning after `close()` is still allowed (the task is still waited for);
// closing only lets `wait()` finish once none is left.
// The tracker is also a `select` source: ready once closed and empty.
// Thread-safe.
//
// Pass a coroutine *function* call (its arguments are copied into the frame),
// not a capturing coroutine lambda temporary, whose captures die first.
#include <cstddef>
#include <memory>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

namespace detail {
struct TrackerState;
}

class TaskTracker {
 public:
  TaskTracker();

  // Counts one task while alive; `spawn` uses it, other task kinds may too
  // (such tasks are waited for but cannot be aborted).
  class Token {
   public:
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<detail::TrackerState> state);
    void release();
    std::shared_ptr<detail::TrackerState> state_;
  };

  // Starts `task` on a new strand of `executor`, counted until it ends.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
  [[nodiscard]] Token track();

  // Cancels every task spawned and still running (see above). Tasks spawned
  // later are not affected.
  void abort();

  // After close, `wait()` completes as soon as no task is left.
  void close();
  bool is_closed() const;
  std::size_t size() const;  // tasks running now

  // Completes when the tracker is closed and no tracked task is left.
  asio::awaitable<void> wait() const;

 private:
  friend struct SelectSource<TaskTracker>;
  std::shared_ptr<detail::TrackerState> state_;
};

// In `select`: ready once the tracker is closed and empty (stays ready).
template <>
struct SelectSource<TaskTracker> {
  struct Finished {};
  using result = Finished;
  static std::optional<result> poll(TaskTracker& tracker);
  static detail::WatchHandle watch(TaskTracker& tracker, detail::WakePtr wake, const asio::any_io_executor&);
};

}  // namespace quillvane::async
