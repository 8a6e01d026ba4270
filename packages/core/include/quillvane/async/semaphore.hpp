#pragma once
// At most N operations at once.
//
//   async::Semaphore limit(4);                 // copies share the permits
//   auto permit = co_await limit.acquire();    // waits while 4 are held
//   ...                                        // permit released on destruction
//
// Semaphore(1) is the asynchronous lock: a permit may be held across
// co_await, unlike a std::mutex. Waiters are woken together and race for the
// permit (no FIFO order). Thread-safe; `acquire` honours Asio cancellation
// (throws operation_aborted without taking a permit).
#include <cstddef>
#include <memory>
#include <optional>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // One held permit; returned to the semaphore when destroyed.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state);
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  asio::awaitable<Permit> acquire() const;
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quillvane::async
