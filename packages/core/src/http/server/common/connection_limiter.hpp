#pragma once
// Admission of connections: at most `max_total` at once and at most
// `max_per_address` from one non-loopback address. Loopback clients count
// against the total only.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using util::IpAddress;
using util::IpAddressLess;

class ConnectionLimiter;

// One admitted connection; gives its slot back when destroyed.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

 private:
  friend class ConnectionLimiter;
  ConnectionGuard(std::shared_ptr<ConnectionLimiter> limiter, std::optional<IpAddress> key);
  void release();
  std::shared_ptr<ConnectionLimiter> limiter_;
  std::optional<IpAddress> key_;  // none for a loopback client
};

enum class LimitRefusal { Total, PerAddress };

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  static constexpr std::size_t kMaxTotal = 64;
  static constexpr std::size_t kMaxPerAddress = 8;

  static std::shared_ptr<ConnectionLimiter> create(std::size_t max_total = kMaxTotal,
                                                   std::size_t max_per_address = kMaxPerAddress);

  // Admits one connection from `ip`, or says which limit was reached (the
  // total is tested first).
  [[nodiscard]] std::expected<ConnectionGuard, LimitRefusal> try_acquire(const IpAddress& ip);

  std::size_t max_total() const { return max_total_; }
  std::size_t max_per_address() const { return max_per_address_; }
  std::size_t total() const;
  // The open connections counted for `ip` (0 when it is not in the map).
  std::size_t count_of(const IpAddress& ip) const;
  std::size_t tracked_addresses() const;

 private:
  friend class ConnectionGuard;
  ConnectionLimiter(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}
  void release_connection_slot(const std::optional<IpAddress>& key);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;
  std::map<IpAddress, std::size_t, IpAddressLess> per_address_;
  std::size_t total_ = 0;
};

}  // namespace quillvane::http::server
