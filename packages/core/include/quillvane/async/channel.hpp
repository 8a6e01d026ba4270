#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = async::channel<Chunk>(4);
//   co_await tx.send(chunk);                 // waits while full; false = receiver gone
//   tx.try_send(std::move(chunk));           // SendStatus::{sent, full, closed}
//   while (auto item = co_await rx.receive()) { ... }   // nullopt = closed and drained
//
// Lifecycle: `Sender` is copyable; the channel closes when the last Sender is
// destroyed (or `close()`d), and the Receiver still gets every item queued
// before that, then nullopt. When the Receiver is destroyed, queued items are
// dropped and senders see the channel as closed (send returns false,
// try_send returns `closed`).
//
// Thread-safe: senders and the receiver may live on different threads and
// executors. Waiting operations honour Asio cancellation (they throw
// operation_aborted and take nothing). Do not race `receive()` against other
// operations with `||`: use `select` (select.hpp), which never drops an item.
//
// g++ 12: never pass an aggregate temporary with non-trivial members straight
// into a co_await expression (`co_await tx.send(Msg{...})` frees twice); name
// it first. See wait.hpp.
#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

enum class SendStatus { sent, full, closed };
enum class ReceiveStatus { empty, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Whether a receive would take something now (an item, or the end):
  // written under the mutex, read without it by a receive that finds
  // nothing, which then takes no lock. A change made before a waiter
  // registered (under the mutex) is seen by its next look; one made after
  // wakes it.
  std::atomic<bool> ready{false};
  WaitList receive_waiters;  // woken by a new item or by the last sender leaving
  WaitList send_waiters;     // woken by free room or by the receiver leaving
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;  // detached: every send reports closed
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`, waiting while the channel is full. Returns false (and
  // drops the value) when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    for (;;) {
      auto wake = std::make_shared<detail::Wake>();
      {
        detail::Wakeups woken;  // fired once the lock is released
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(value));
          state_->ready.store(true, std::memory_order_release);
          woken.take(state_->receive_waiters);
          co_return true;
        }
        state_->send_waiters.add(wake);
      }
      const bool woken = co_await detail::wait(wake);
      if (!woken) {
        {
          std::lock_guard lock(state_->mutex);
          state_->send_waiters.remove(wake.get());
        }
        detail::throw_cancelled();
      }
    }
  }

  // Queues `value` only if there is room now. `value` is moved from only when
  // the result is `sent`; on `full` or `closed` the caller still owns it.
  [[nodiscard]] SendStatus try_send(T&& value) { return offer(std::move(value)); }
  [[nodiscard]] SendStatus try_send(const T& value) { return offer(value); }

  // True when the receiver is gone (or this sender is detached/closed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Gives up this sender's share of the channel, as destroying it would.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakeups woken;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->ready.store(true, std::memory_order_release);
      woken.take(state->receive_waiters);
    }
  }

 private:
  template <class U>
  SendStatus offer(U&& value) {
    if (!state_) return SendStatus::closed;
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::full;
    state_->items.push_back(std::forward<U>(value));
    state_->ready.store(true, std::memory_order_release);
    woken.take(state_->receive_waiters);
    return SendStatus::sent;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // detached: always closed
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting while the channel is empty and open; nullopt once
  // the channel is closed and every queued item has been received.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto item = try_receive();
      if (item) co_return std::move(*item);
      if (item.error() == ReceiveStatus::closed) co_return std::nullopt;
      auto wake = std::make_shared<detail::Wake>();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->senders == 0) continue;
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

  // The next item if one is queued now; else `empty`, or `closed` when no
  // sender is left and nothing is queued.
  std::expected<T, ReceiveStatus> try_receive() {
    if (!state_) return std::unexpected(ReceiveStatus::closed);
    if (!state_->ready.load(std::memory_order_acquire)) return std::unexpected(ReceiveStatus::empty);
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::unexpected(state_->senders == 0 ? ReceiveStatus::closed : ReceiveStatus::empty);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    if (state_->items.empty() && state_->senders != 0) state_->ready.store(false, std::memory_order_relaxed);
    woken.take(state_->send_waiters);
    return item;
  }

  // Stops receiving: queued items are dropped, senders see the channel closed.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed outside the lock
    detail::Wakeups woken;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->items);
    woken.take(state->send_waiters);
    woken.take(state->receive_waiters);
  }

  bool is_attached() const { return state_ != nullptr; }

 private:
  friend struct SelectSource<Receiver<T>>;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel holding at most `capacity` (>= 1) queued items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity < 1 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// In `select`: yields the next item, or nullopt once closed and drained (a
// closed receiver stays ready, so stop selecting it after nullopt).
template <class T>
struct SelectSource<Receiver<T>> {
  using result = std::optional<T>;
  static std::optional<result> poll(Receiver<T>& rx) {
    auto item = rx.try_receive();
    std::optional<result> out;
    if (item) {
      out.emplace(std::in_place, std::move(*item));
    } else if (item.error() == ReceiveStatus::closed) {
      out.emplace();  // ready: closed
    }
    return out;
  }
  static detail::WatchHandle watch(Receiver<T>& rx, detail::WakePtr wake, const asio::any_io_executor&) {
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
