#include <quillvane/async/wait.hpp>

#include <iterator>
#include <random>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillvane::async::detail {

struct WakeAccess {
  static void cancel(Wake& wake) {
    std::move_only_function<void(bool)> resume;
    {
      std::lock_guard lock(wake.mutex_);
      if (!wake.resume_) return;
      wake.cancelled_ = true;
      resume = std::exchange(wake.resume_, nullptr);
    }
    resume(false);
  }
};

void Wake::fire() {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mutex_);
    if (fired_ || cancelled_) return;
    fired_ = true;
    resume = std::exchange(resume_, nullptr);
  }
  if (resume) resume(true);
}

void Wake::call_on_fire(std::move_only_function<void()> on_fire) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      resume_ = [f = std::move(on_fire)](bool) mutable { f(); };
      return;
    }
  }
  on_fire();
}

asio::awaitable<bool> wait(WakePtr wake) {
  // A named initiation holding a raw pointer: g++ 12 destroys aggregate and
  // closure temporaries of a co_await expression twice, and `wake` (in this
  // frame) outlives the initiation anyway.
  auto initiation = [raw = wake.get()](auto handler) {
    // Once the handler may run, the coroutine can resume on another thread
    // and free this frame: from then on touch only locals; `keep` holds the
    // wake alive until this function returns.
    WakePtr keep = raw->shared_from_this();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // Resumption always goes through the coroutine's executor, never inline
    // on the thread that fired (which may hold another object's lock); an
    // executor that is shutting down destroys the coroutine inline instead,
    // which is why no primitive fires under its own mutex. It is
    // deferred rather than posted: fired from a runtime thread, the woken
    // coroutine runs on that thread once the firing one yields, instead of
    // waking another thread for it (a channel hand-over per chunk would
    // otherwise move both sides from thread to thread).
    auto resume = [h = std::move(handler), executor](bool ok) mutable {
      asio::defer(executor, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
    };
    std::unique_lock lock(keep->mutex_);
    if (keep->fired_) {
      lock.unlock();
      resume(true);
      return;
    }
    // Assigned under the lock, so a concurrent fire() cannot resume the
    // coroutine (which may then install its next slot handler) meanwhile.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Wake>(keep)](asio::cancellation_type) {
        if (auto w = weak.lock()) WakeAccess::cancel(*w);
      });
    }
    keep->resume_ = std::move(resume);
  };
  const bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiation,
                                                                                              asio::use_awaitable);
  co_return woken;
}

void WaitList::remove(const Wake* wake) {
  std::erase_if(wakes_, [wake](const WakePtr& w) { return w.get() == wake; });
}

void Wakeups::take(WaitList& list) {
  if (wakes_.empty()) {
    wakes_.swap(list.wakes_);
  } else {
    wakes_.insert(wakes_.end(), std::make_move_iterator(list.wakes_.begin()),
                  std::make_move_iterator(list.wakes_.end()));
    list.wakes_.clear();
  }
}

void Wakeups::fire() {
  // Held here until fired: a wake can destroy its waiter's coroutine, and
  // with it the coroutine's own reference to the wake, inside fire().
  auto wakes = std::move(wakes_);
  wakes_.clear();
  for (auto& w : wakes) w->fire();
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

std::size_t random_index(std::size_t n) {
  if (n <= 1) return 0;
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace quillvane::async::detail
