#pragma once
// The nonce caches of a v3 client.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http/server/common/lru_cache.hpp"
#include "http/client/v3.hpp"

namespace quillvane::http::client {

inline constexpr std::size_t kV3NonceCacheCapacity = 200;

struct V3NonceCache {
  std::mutex mutex;
  server::LruCache<std::string, std::vector<std::uint8_t>> entries{kV3NonceCacheCapacity};
};

}  // namespace quillvane::http::client
