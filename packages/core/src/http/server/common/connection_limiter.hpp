#pragma once
// Admission of connections: at most `max_total` at once and at most
// `max_per_address` from one non-loopback address. Loopback clients count
// against the total only.
//
// A connection that has not yet sent a whole request (in its TLS handshake,
// before its first request, idle between two requests, or while the body of
// a request that is read whole, a JSON record, is still to come) is
// waiting. When the total is reached, a newcomer takes the slot of the
// connection that has waited longest: that one is told through its
// `evicted()` token and ends. Connections being served (a request handled
// or answered, a streamed body such as an upload) are never displaced, so
// neither silent connections nor heads whose bodies never come can lock
// everyone out, while a slow but live upload keeps its slot.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <quillvane/async/cancel.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using util::IpAddress;
using util::IpAddressLess;

class ConnectionLimiter;

// How long a connection may take for each step before it is closed.
struct ConnectionTimeouts {
  std::chrono::milliseconds handshake{10'000};  // the TLS handshake
  std::chrono::milliseconds header{10'000};     // a request header, from its first byte (the first: from the handshake)
  std::chrono::milliseconds idle{60'000};       // a kept-alive connection between two requests
  // A body read whole (a JSON record) may take `body_grace` from the start
  // of its reading, and then must have come at `body_rate` bytes a second
  // on average. A 10,000-file offer (3.4 MB) takes about 0.1 s on loopback
  // and is allowed a minute. Streamed bodies (uploads) have their own stall
  // limit instead.
  std::chrono::milliseconds body_grace{10'000};
  std::uint64_t body_rate{64 * 1024};
};

// One admitted connection; gives its slot back when destroyed.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  // The connection waits for a (next) request header, or for the body of a
  // request read whole: a newcomer may take its slot.
  void mark_waiting();
  // A complete request header (or body read whole) arrived: the slot is the
  // connection's until it waits again.
  void mark_serving();
  // Cancelled when a newcomer has taken this connection's slot.
  const async::CancelToken& evicted() const { return evicted_; }
  // Cancelled when the client closed or reset the connection while a
  // request was being handled: the connection ends, the handler with it.
  const async::CancelToken& client_gone() const { return client_gone_; }

  // A request is being handled and answered / its answer has gone out.
  // Called on the connection's strand, as is `answer_in_progress`.
  void mark_answering() { answered_.emplace(); }
  void mark_answered() {
    if (answered_) answered_->cancel();
    answered_.reset();
  }
  // Cancelled once the answer to the request being handled now has gone
  // out; none between requests.
  const std::optional<async::CancelToken>& answer_in_progress() const { return answered_; }

 private:
  friend class ConnectionLimiter;
  ConnectionGuard(std::shared_ptr<ConnectionLimiter> limiter, std::uint64_t id, async::CancelToken evicted);
  void release();
  std::shared_ptr<ConnectionLimiter> limiter_;
  std::uint64_t id_ = 0;
  async::CancelToken evicted_;
  async::CancelToken client_gone_;
  std::optional<async::CancelToken> answered_;
};

enum class LimitRefusal { Total, PerAddress };

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  static constexpr std::size_t kMaxTotal = 64;
  static constexpr std::size_t kMaxPerAddress = 8;

  static std::shared_ptr<ConnectionLimiter> create(std::size_t max_total = kMaxTotal,
                                                   std::size_t max_per_address = kMaxPerAddress,
                                                   ConnectionTimeouts timeouts = {});

  // Admits one connection from `ip` (waiting from now on), or says which
  // limit was reached (the total is tested first). At the total, the
  // longest-waiting connection gives its slot up when there is one and
  // `ip` is below its own limit.
  [[nodiscard]] std::expected<ConnectionGuard, LimitRefusal> try_acquire(const IpAddress& ip);

  std::size_t max_total() const { return max_total_; }
  std::size_t max_per_address() const { return max_per_address_; }
  const ConnectionTimeouts& timeouts() const { return timeouts_; }
  std::size_t total() const;
  // The open connections counted for `ip` (0 when it is not in the map).
  std::size_t count_of(const IpAddress& ip) const;
  std::size_t tracked_addresses() const;
  // Connections that gave their slot to a newcomer, since the start.
  std::size_t evictions() const;
  // Connections waiting for a request header now.
  std::size_t waiting() const;

 private:
  friend class ConnectionGuard;
  ConnectionLimiter(std::size_t max_total, std::size_t max_per_address, ConnectionTimeouts timeouts)
      : max_total_(max_total), max_per_address_(max_per_address), timeouts_(timeouts) {}

  struct Slot {
    std::optional<IpAddress> key;          // none for a loopback client
    std::optional<std::uint64_t> waiting;  // the order in which it began to wait; none while serving
    async::CancelToken evicted;
  };

  void release_connection_slot(std::uint64_t id);
  void set_waiting(std::uint64_t id, bool waiting);
  // Takes the slot out of the counts; the lock is held.
  void forget(std::unordered_map<std::uint64_t, Slot>::iterator slot);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const ConnectionTimeouts timeouts_;
  mutable std::mutex mutex_;
  std::map<IpAddress, std::size_t, IpAddressLess> per_address_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_wait_ = 1;
  std::size_t evictions_ = 0;
};

}  // namespace quillvane::http::server
