/*
 * Checks the query's PIN against the configured one, holding the mutex from reading an address's
 * failure count to writing it, so parallel guesses are each counted.
 */
#include "http/server/common/pin.hpp"

namespace quillvane::http::server {

std::expected<void, ServerError> check_pin(const std::optional<std::string>& pin, std::mutex& attempts_mutex,
                                           PinAttemptStore& attempts, const std::map<std::string, std::string>& query,
                                           const IpAddress& peer_ip) {
  if (!pin) return {};
  std::lock_guard lock(attempts_mutex);
  const std::uint32_t* counted = attempts.get(peer_ip);
  const std::uint32_t failures = counted != nullptr ? *counted : 0;
  if (failures >= kPinFailureLimit) return std::unexpected(ServerError::message(429, "Too many requests"));
  const auto given = query.find("pin");
  if (given == query.end()) return std::unexpected(ServerError::message(401, "PIN required"));
  if (given->second == *pin) {
    attempts.remove(peer_ip);
    return {};
  }
  // Counts 0, 1 and 2 get this far and become 1, 2 and 3; the next try is then refused.
  attempts.put(peer_ip, failures + 1);
  return std::unexpected(ServerError::message(401, "Invalid PIN"));
}

}  // namespace quillvane::http::server
