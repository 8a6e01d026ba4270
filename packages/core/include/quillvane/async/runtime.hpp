#pragma once
// The multi-threaded runtime (one io_context run by a small thread pool) and
// the blocking-work pool for file I/O and other calls that block.
//
//   async::Runtime rt;                       // threads start at once
//   int code = rt.block_on(app_main(rt));   // from main(): run a task, wait for it
//
//   // in a coroutine: run blocking work elsewhere, resume here with its result
//   auto read = [path] { return read_file(path); };   // named: see below
//   Result<Bytes> data = co_await rt.blocking().run(std::move(read));
//
// g++ 12 destroys a capturing lambda temporary written inside the co_await
// expression twice (`co_await pool.run([path] {...})`); always name it first.
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <quillvane/async/tracker.hpp>
#include <quillvane/async/wait.hpp>

namespace quillvane::async {

// Runs blocking functions on its own threads. Thread-safe.
class BlockingPool {
 public:
  // The process-wide pool (4 threads, started on first use, never stopped) on
  // which the core runs its blocking file I/O.
  static BlockingPool& shared();

  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn()` on a pool thread; the awaiting coroutine resumes on its own
  // executor with the result (an exception thrown by fn is rethrown there).
  // Not cancellable: once started, fn runs to its end.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::move_only_function<void()> job = [&] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await run_job(std::move(job));
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> out;
      std::move_only_function<void()> job = [&] {
        try {
          out.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await run_job(std::move(job));
      if (error) std::rethrow_exception(error);
      co_return std::move(*out);
    }
  }

  // Starts `task` on a strand of the pool, owned by the pool's tracker: a
  // long-running producer that makes blocking calls where it runs (reading
  // a file, say) instead of hopping here for each call. It may block its
  // thread; `join` aborts it at its next wait.
  void spawn(asio::awaitable<void> task);
  // The tasks `spawn` started; the pool's own, not to be closed by others.
  const TaskTracker& tasks() const { return tasks_; }

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Aborts the spawned tasks still running, then waits for them and for the
  // queued jobs, and stops the threads.
  void join();

 private:
  // Runs `job` on the pool and resumes the caller on its executor afterwards.
  asio::awaitable<void> run_job(std::move_only_function<void()> job);
  asio::thread_pool pool_;
  TaskTracker tasks_;
};

// One io_context on `threads` threads; blocking work goes to the shared pool.
class Runtime {
 public:
  // 0 threads = the number of hardware threads, at most 4 and at least 2.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stop(), then join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking() { return BlockingPool::shared(); }

  // Runs `task` on the runtime and blocks the calling thread (which must not
  // be a runtime thread) until it ends; returns its result or rethrows.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store_into(std::move(task), &out));
      return std::move(*out);
    }
  }

  // Stops the threads (pending work is abandoned); join() waits for them.
  void stop();
  void join();

 private:
  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
  void block_on_void(asio::awaitable<void> task);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quillvane::async
