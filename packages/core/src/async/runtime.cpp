#include <quillvane/async/runtime.hpp>

#include <algorithm>
#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/log/log.hpp>

namespace quillvane::async {

namespace {
constexpr const char* kTarget = "quillvane::async";

std::size_t runtime_threads(std::size_t wanted) {
  if (wanted > 0) return wanted;
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 2, 4);
}
}  // namespace

BlockingPool& BlockingPool::shared() {
  // Never destroyed: jobs may still finish while the program exits.
  static auto* pool = new BlockingPool(4);
  return *pool;
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::spawn(asio::awaitable<void> task) { tasks_.spawn(pool_.get_executor(), std::move(task)); }

void BlockingPool::join() {
  // A task waiting for a consumer that no longer reads would keep the
  // threads' work from ever running out.
  tasks_.abort();
  tasks_.close();
  pool_.join();
}

asio::awaitable<void> BlockingPool::run_job(std::move_only_function<void()> job) {
  // Named, not a temporary of the co_await expression (g++ 12 trap, see wait.cpp).
  auto initiation = [this, &job](auto handler) {
    // Counts as outstanding work of the caller's context until it resumes.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool_, [job = std::move(job), h = std::move(handler), work = std::move(work)]() mutable {
      job();
      // The guard travels with the resumption and ends on the caller's
      // context: the caller may destroy that context as soon as it has
      // resumed, and nothing on this thread may touch it afterwards.
      auto executor = asio::get_associated_executor(h);  // untracked: its copies never touch the context
      asio::post(executor, [h = std::move(h), work = std::move(work)]() mutable {
        auto done = std::move(work);
        std::move(h)();
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(runtime_threads(threads))), work_(asio::make_work_guard(context_)) {
  const std::size_t n = runtime_threads(threads);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          log::error(kTarget, "Runtime handler failed: {}", e.what());
        } catch (...) {
          log::error(kTarget, "Runtime handler failed");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
}

void Runtime::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::block_on_void(asio::awaitable<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(context_, std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(std::move(error));
    } else {
      done.set_value();
    }
  });
  finished.get();
}

}  // namespace quillvane::async
