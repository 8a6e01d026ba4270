#pragma once
// The PIN check of the receive side and of the browser download share: the
// "pin" of the query against the configured PIN, with wrong PINs counted per
// client IP address (whatever its scope id) and the address locked out after
// three. There is no time-based expiry: an entry leaves the store only when
// the right PIN is given below the limit or when the full store evicts it.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http/server/common/lru_cache.hpp"
#include <quillvane/util/peer_address.hpp>
#include "http/server/common/response.hpp"

namespace quillvane::http::server {

using util::IpAddress;
using util::IpAddressLess;

using PinAttemptStore = LruCache<IpAddress, std::uint32_t, IpAddressLess>;

inline constexpr std::uint32_t kPinFailureLimit = 3;

// No PIN configured: passes without touching the store. Otherwise, under
// `attempts_mutex`: 429 "Too many requests" once three failures are counted
// (the PIN is not looked at), 401 "PIN required" without "pin", 401 "Invalid
// PIN" (counted) for a wrong one; the right one removes the address's entry.
[[nodiscard]] std::expected<void, ServerError> check_pin(const std::optional<std::string>& pin,
                                                         std::mutex& attempts_mutex, PinAttemptStore& attempts,
                                                         const std::map<std::string, std::string>& query,
                                                         const IpAddress& peer_ip);

}  // namespace quillvane::http::server
