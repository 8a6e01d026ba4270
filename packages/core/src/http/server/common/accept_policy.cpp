/*
 * Sorts accept errors into resource shortage, transient and the rest, and turns each into a
 * decision for the caller. The backoff and the failure count carry over from one error to the next
 * until an accept succeeds.
 */
#include "http/server/common/accept_policy.hpp"

#include <algorithm>
#include <cerrno>

namespace quillvane::http::server {

namespace {

// An errno value means something only in these categories; the same number from another category
// must not match.
bool is_system_error(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() ||
         error.category() == boost::system::generic_category();
}

}  // namespace

bool is_transient_accept_error(const boost::system::error_code& error) {
  if (!is_system_error(error)) return false;
  switch (error.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EINTR:
    // accept(2): already-pending network errors of the new socket, to be
    // treated like EAGAIN by retrying.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion_error(const boost::system::error_code& error) {
  if (!is_system_error(error)) return false;
  switch (error.value()) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

AcceptErrorPolicy::Decision AcceptErrorPolicy::on_error(const boost::system::error_code& error) {
  if (is_resource_exhaustion_error(error)) {
    auto sleep = backoff_;
    // Successive shortages sleep 50, 100, 200, 400, 800, then 1000 ms. They leave `failures_`
    // alone, so they never lead to Fail.
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return Decision{Action::SleepThenRetry, sleep, failures_};
  }
  ++failures_;
  // 99 transient errors in a row are retried and the 100th fails; a non-transient one fails at
  // once.
  if (!is_transient_accept_error(error) || failures_ >= kMaxConsecutiveFailures)
    return Decision{Action::Fail, std::chrono::milliseconds(0), failures_};
  return Decision{Action::Retry, std::chrono::milliseconds(0), failures_};
}

}  // namespace quillvane::http::server
