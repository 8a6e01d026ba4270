/*
 * Admits connections under a total limit and a per-address limit. `try_acquire` books a slot and
 * returns a guard that knows it by id; the guard's marks and its release come back through that
 * id. Ids are handed out in rising order, so a guard whose slot was displaced finds nothing under
 * its id and changes nothing. Slots and address counts change together under the one mutex.
 */
#include "http/server/common/connection_limiter.hpp"

#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

ConnectionGuard::ConnectionGuard(std::shared_ptr<ConnectionLimiter> limiter, std::uint64_t id,
                                 async::CancelToken evicted)
    : limiter_(std::move(limiter)), id_(id), evicted_(std::move(evicted)) {}

// Moving `limiter_` out leaves the source without one, so its destructor gives no slot back.
ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : limiter_(std::move(other.limiter_)), id_(other.id_), evicted_(other.evicted_),
      client_gone_(other.client_gone_),
      answered_(std::move(other.answered_)) {}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back before `limiter_` and `id_` are overwritten; otherwise it
    // would stay counted with no guard left to free it.
    release();
    limiter_ = std::move(other.limiter_);
    id_ = other.id_;
    evicted_ = other.evicted_;
    client_gone_ = other.client_gone_;
    answered_ = std::move(other.answered_);
  }
  return *this;
}

ConnectionGuard::~ConnectionGuard() { release(); }

void ConnectionGuard::release() {
  // Emptying `limiter_` first makes a second call do nothing, and the local pointer keeps the
  // limiter alive during the call.
  if (auto limiter = std::move(limiter_)) limiter->release_connection_slot(id_);
}

void ConnectionGuard::mark_waiting() {
  if (limiter_) limiter_->set_waiting(id_, true);
}

void ConnectionGuard::mark_serving() {
  if (limiter_) limiter_->set_waiting(id_, false);
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::create(std::size_t max_total, std::size_t max_per_address,
                                                             ConnectionTimeouts timeouts) {
  // The guard is built from `shared_from_this`, which needs an owning shared_ptr; the private
  // constructor leaves this as the way to get one.
  return std::shared_ptr<ConnectionLimiter>(new ConnectionLimiter(max_total, max_per_address, timeouts));
}

void ConnectionLimiter::forget(std::unordered_map<std::uint64_t, Slot>::iterator slot) {
  if (slot->second.key) {
    auto it = per_address_.find(*slot->second.key);
    // A count that reaches zero is erased, so the map holds just the addresses with open
    // connections.
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  slots_.erase(slot);
}

std::expected<ConnectionGuard, LimitRefusal> ConnectionLimiter::try_acquire(const IpAddress& ip) {
  std::optional<IpAddress> key;
  if (!is_loopback(ip)) key = ip;
  std::optional<async::CancelToken> displaced;
  std::optional<IpAddress> displaced_key;
  std::uint64_t id = 0;
  async::CancelToken evicted;
  {
    std::lock_guard lock(mutex_);
    auto longest_waiting = slots_.end();
    if (slots_.size() >= max_total_) {
      // The smallest wait number has waited longest: of 5, 3 and 9, the slot with 3 is picked.
      // Serving slots have no number and are passed over.
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.waiting && (longest_waiting == slots_.end() || *it->second.waiting < *longest_waiting->second.waiting))
          longest_waiting = it;
      }
      if (longest_waiting == slots_.end()) return std::unexpected(LimitRefusal::Total);
    }
    // Tested before anything is displaced, so a refused newcomer costs nobody a slot.
    if (key) {
      auto it = per_address_.find(*key);
      std::size_t count = it == per_address_.end() ? 0 : it->second;
      if (count >= max_per_address_) return std::unexpected(LimitRefusal::PerAddress);
    }
    if (longest_waiting != slots_.end()) {
      // Token and key are copied out because `forget` destroys the slot.
      displaced = longest_waiting->second.evicted;
      displaced_key = longest_waiting->second.key;
      forget(longest_waiting);
      ++evictions_;
    }
    if (key) ++per_address_[*key];
    id = next_id_++;
    slots_.emplace(id, Slot{key, next_wait_++, evicted});
  }
  if (displaced) {
    log::debug("quillvane::http::server", "Closing a connection from {} that has sent no whole request yet: its slot goes to {}",
               displaced_key ? util::address_text(*displaced_key) : std::string("loopback"), util::address_text(ip));
    // Cancelled with the lock released: a guard released in response locks `mutex_` again, which a
    // std::mutex does not allow on the same thread.
    displaced->cancel();
  }
  return ConnectionGuard(shared_from_this(), id, std::move(evicted));
}

void ConnectionLimiter::release_connection_slot(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) forget(it);  // gone already when displaced
}

void ConnectionLimiter::set_waiting(std::uint64_t id, bool waiting) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) {
    if (waiting)
      it->second.waiting = next_wait_++;
    else
      it->second.waiting.reset();
  }
}

std::size_t ConnectionLimiter::total() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t ConnectionLimiter::count_of(const IpAddress& ip) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(ip);
  return it == per_address_.end() ? 0 : it->second;
}

std::size_t ConnectionLimiter::tracked_addresses() const {
  std::lock_guard lock(mutex_);
  return per_address_.size();
}

std::size_t ConnectionLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, slot] : slots_) n += slot.waiting ? 1 : 0;
  return n;
}

std::size_t ConnectionLimiter::evictions() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}

}  // namespace quillvane::http::server
