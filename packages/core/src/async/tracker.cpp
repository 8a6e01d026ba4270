#include <quillvane/async/tracker.hpp>

#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <cstdint>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/continuation.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::async {

namespace detail {

// A spawned task's strand and the signal bound to its cancellation slot;
// emitting only on the strand keeps the signal and the task in step.
struct SpawnedTask {
  explicit SpawnedTask(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
};

struct TrackerState {
  std::mutex mutex;
  std::size_t count = 0;
  bool closed = false;
  WaitList waiters;  // woken when closed and empty
  std::uint64_t next_id = 0;
  // Owned by the task's completion handler, which goes with the task, also
  // when a torn-down runtime destroys it unfinished. Held here, the task's
  // strand would be released by a tracker that outlives the runtime, into
  // the runtime's freed memory.
  std::unordered_map<std::uint64_t, std::weak_ptr<SpawnedTask>> spawned;
};

}  // namespace detail

namespace {

constexpr const char* kTarget = "quillvane::async";

// Runs `task`, logging an exception that escapes it, except operation_aborted,
// which is how an aborted task ends.
asio::awaitable<void> run_logged(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) log::error(kTarget, "Task ended with an exception: {}", e.what());
  } catch (const std::exception& e) {
    log::error(kTarget, "Task ended with an exception: {}", e.what());
  } catch (...) {
    log::error(kTarget, "Task ended with an exception");
  }
}

// The token lives in the frame, so the count drops whenever the frame goes,
// even if the task never ran because its executor was shut down.
asio::awaitable<void> run_tracked(asio::awaitable<void> task, TaskTracker::Token token) {
  (void)token;
  co_await run_logged(std::move(task));
}

// Under the state's mutex; `woken` fires after it is released.
void take_if_done(detail::TrackerState& state, detail::Wakeups& woken) {
  if (state.closed && state.count == 0) woken.take(state.waiters);
}

}  // namespace

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TrackerState>()) {}

TaskTracker::Token::Token(std::shared_ptr<detail::TrackerState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskTracker::Token::~Token() { release(); }

void TaskTracker::Token::release() {
  if (!state_) return;
  auto state = std::move(state_);
  detail::Wakeups woken;
  std::lock_guard lock(state->mutex);
  --state->count;
  take_if_done(*state, woken);
}

TaskTracker::Token TaskTracker::track() { return Token(state_); }

void TaskTracker::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto spawned = std::make_shared<detail::SpawnedTask>(continuation_strand(executor));
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->spawned.emplace(id, spawned);
  }
  std::weak_ptr<detail::TrackerState> weak = state_;
  asio::co_spawn(spawned->strand, run_tracked(std::move(task), track()),
                 asio::bind_cancellation_slot(spawned->signal.slot(), [weak, id, spawned](const std::exception_ptr&) {
                   if (auto state = weak.lock()) {
                     std::lock_guard lock(state->mutex);
                     state->spawned.erase(id);
                   }
                 }));
}

void TaskTracker::abort() {
  std::vector<std::shared_ptr<detail::SpawnedTask>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, weak] : state_->spawned) {
      if (auto task = weak.lock()) running.push_back(std::move(task));
    }
  }
  for (auto& task : running) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
}

void TaskTracker::close() {
  // A woken waiter may be destroyed on the spot, and with it this tracker.
  const auto state = state_;
  detail::Wakeups woken;
  std::lock_guard lock(state->mutex);
  state->closed = true;
  take_if_done(*state, woken);
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

asio::awaitable<void> TaskTracker::wait() const {
  auto state = state_;
  for (;;) {
    auto wake = std::make_shared<detail::Wake>();
    {
      std::lock_guard lock(state->mutex);
      if (state->closed && state->count == 0) co_return;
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

std::optional<SelectSource<TaskTracker>::result> SelectSource<TaskTracker>::poll(TaskTracker& tracker) {
  std::lock_guard lock(tracker.state_->mutex);
  if (tracker.state_->closed && tracker.state_->count == 0) return Finished{};
  return std::nullopt;
}

detail::WatchHandle SelectSource<TaskTracker>::watch(TaskTracker& tracker, detail::WakePtr wake,
                                                     const asio::any_io_executor&) {
  auto state = tracker.state_;
  {
    std::lock_guard lock(state->mutex);
    state->waiters.add(wake);
  }
  return detail::WatchHandle([state, raw = wake.get()] {
    std::lock_guard lock(state->mutex);
    state->waiters.remove(raw);
  });
}

}  // namespace quillvane::async
