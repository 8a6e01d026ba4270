#pragma once
// What an accept loop does after a failed accept: sleep and retry when the
// system ran out of resources (the sleep doubling from 50 ms up to 1 s),
// retry at once after a transient error, and give up after a non-transient
// error or 100 transient ones in a row. An accepted connection resets it.
#include <chrono>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace quillvane::http::server {

// Connection reset, aborted, interrupted, and the network errors that Linux's
// accept(2) passes on from the new connection and asks callers to retry.
[[nodiscard]] bool is_transient_accept_error(const boost::system::error_code& error);
// Out of memory, too many open files (process or system), no buffer space.
[[nodiscard]] bool is_resource_exhaustion_error(const boost::system::error_code& error);

class AcceptErrorPolicy {
 public:
  static constexpr std::chrono::milliseconds kInitialBackoff{50};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};
  static constexpr std::uint32_t kMaxConsecutiveFailures = 100;

  enum class Action { SleepThenRetry, Retry, Fail };
  struct Decision {
    Action action;
    std::chrono::milliseconds sleep{0};  // for SleepThenRetry
    std::uint32_t failures = 0;          // the consecutive count, for the Fail text
  };

  void on_accepted() {
    backoff_ = kInitialBackoff;
    failures_ = 0;
  }
  Decision on_error(const boost::system::error_code& error);

  std::chrono::milliseconds backoff() const { return backoff_; }
  std::uint32_t failures() const { return failures_; }

 private:
  std::chrono::milliseconds backoff_ = kInitialBackoff;
  std::uint32_t failures_ = 0;
};

}  // namespace quillvane::http::server
