#pragma once
// One-shot reply: one value from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = async::oneshot<Answer>();
//   requests.try_send(Request{..., std::move(reply_tx)});
//   std::optional<Answer> answer = co_await reply_rx.receive();  // nullopt = sender dropped
//
// The receiver sees a sender destroyed without sending (nullopt). The sender
// can tell the receiver is gone (`is_closed()`, `co_await closed()`, or
// `send` returning false), e.g. to stop work nobody waits for.
// Thread-safe; waits honour Asio cancellation (throw operation_aborted,
// take nothing). Inside a loop over several sources use `select`.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <quillvane/async/channel.hpp>  // ReceiveStatus
#include <quillvane/async/wait.hpp>

namespace quillvane::async {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  // False once sent or dropped: written under the mutex, read without it by
  // a receive that finds nothing yet, which then takes no lock (see the
  // channel's `ready`).
  std::atomic<bool> sender_alive{true};
  bool receiver_alive = true;
  WaitList receive_waiters;  // woken by the value or by the sender leaving
  WaitList close_waiters;    // woken by the receiver leaving
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;  // detached: send returns false
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the reply; this sender is spent afterwards. Returns false (the
  // value is dropped) when the receiver is gone or the sender was spent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::Wakeups woken;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    woken.take(state->receive_waiters);
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    return true;
  }

  // True when the receiver is gone (or this sender is spent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Completes when the receiver is gone.
  asio::awaitable<void> closed() {
    auto state = state_;
    if (!state) co_return;
    for (;;) {
      auto wake = std::make_shared<detail::Wake>();
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return;
        state->close_waiters.add(wake);
      }
      const bool woken = co_await detail::wait(wake);
      if (!woken) {
        {
          std::lock_guard lock(state->mutex);
          state->close_waiters.remove(wake.get());
        }
        detail::throw_cancelled();
      }
    }
  }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups woken;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    woken.take(state->receive_waiters);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;  // detached: receives nullopt
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The reply, or nullopt when the sender was dropped without sending.
  // Receives once: a second call returns nullopt.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto got = try_receive();
      if (got) co_return std::move(*got);
      if (got.error() == ReceiveStatus::closed) co_return std::nullopt;
      auto wake = std::make_shared<detail::Wake>();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value || !state_->sender_alive) continue;
        state_->receive_waiters.add(wake);
      }
      const bool woken = co_await detail::wait(wake);
      if (!woken) {
        {
          std::lock_guard lock(state_->mutex);
          state_->receive_waiters.remove(wake.get());
        }
        detail::throw_cancelled();
      }
    }
  }

  // The reply if it has arrived; `empty` while the sender may still send;
  // `closed` when it was dropped without sending or the reply was taken.
  std::expected<T, ReceiveStatus> try_receive() {
    if (!state_) return std::unexpected(ReceiveStatus::closed);
    if (state_->sender_alive.load(std::memory_order_acquire)) return std::unexpected(ReceiveStatus::empty);
    std::unique_lock lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      lock.unlock();
      close();  // spent
      return value;
    }
    if (!state_->sender_alive) return std::unexpected(ReceiveStatus::closed);
    return std::unexpected(ReceiveStatus::empty);
  }

  // Gives up waiting: the sender sees the receiver gone.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;  // destroyed outside the lock
    detail::Wakeups woken;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->value);
    woken.take(state->close_waiters);
  }

 private:
  friend struct SelectSource<OneshotReceiver<T>>;
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// In `select`: yields the reply, or nullopt when the sender was dropped (stays
// ready afterwards).
template <class T>
struct SelectSource<OneshotReceiver<T>> {
  using result = std::optional<T>;
  static std::optional<result> poll(OneshotReceiver<T>& rx) {
    auto got = rx.try_receive();
    std::optional<result> out;
    if (got) {
      out.emplace(std::in_place, std::move(*got));
    } else if (got.error() == ReceiveStatus::closed) {
      out.emplace();  // ready: sender dropped
    }
    return out;
  }
  static detail::WatchHandle watch(OneshotReceiver<T>& rx, detail::WakePtr wake, const asio::any_io_executor&) {
    auto state = rx.state_;
    if (!state) {
      wake->fire();
      return {};
    }
    {
      std::lock_guard lock(state->mutex);
      state->receive_waiters.add(wake);
    }
    return detail::WatchHandle([state, raw = wake.get()] {
      std::lock_guard lock(state->mutex);
      state->receive_waiters.remove(raw);
    });
  }
};

}  // namespace quillvane::async
