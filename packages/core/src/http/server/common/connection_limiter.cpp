#include "http/server/common/connection_limiter.hpp"

namespace quillvane::http::server {

ConnectionGuard::ConnectionGuard(std::shared_ptr<ConnectionLimiter> limiter, std::optional<IpAddress> key)
    : limiter_(std::move(limiter)), key_(std::move(key)) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : limiter_(std::move(other.limiter_)), key_(std::move(other.key_)) {}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::move(other.limiter_);
    key_ = std::move(other.key_);
  }
  return *this;
}

ConnectionGuard::~ConnectionGuard() { release(); }

void ConnectionGuard::release() {
  if (auto limiter = std::move(limiter_)) limiter->release_connection_slot(key_);
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::create(std::size_t max_total, std::size_t max_per_address) {
  return std::shared_ptr<ConnectionLimiter>(new ConnectionLimiter(max_total, max_per_address));
}

std::expected<ConnectionGuard, LimitRefusal> ConnectionLimiter::try_acquire(const IpAddress& ip) {
  std::optional<IpAddress> key;
  if (!is_loopback(ip)) key = ip;
  std::lock_guard lock(mutex_);
  if (total_ >= max_total_) return std::unexpected(LimitRefusal::Total);
  if (key) {
    auto it = per_address_.find(*key);
    std::size_t count = it == per_address_.end() ? 0 : it->second;
    if (count >= max_per_address_) return std::unexpected(LimitRefusal::PerAddress);
    ++per_address_[*key];
  }
  ++total_;
  return ConnectionGuard(shared_from_this(), std::move(key));
}

void ConnectionLimiter::release_connection_slot(const std::optional<IpAddress>& key) {
  std::lock_guard lock(mutex_);
  if (total_ > 0) --total_;
  if (key) {
    auto it = per_address_.find(*key);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

std::size_t ConnectionLimiter::total() const {
  std::lock_guard lock(mutex_);
  return total_;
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

}  // namespace quillvane::http::server
