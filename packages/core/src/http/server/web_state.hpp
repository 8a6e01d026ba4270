#pragma once
// The running state of the browser download share: its sessions and the
// wrong PINs counted per client address.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/server/common/lru_cache.hpp"
#include <quillvane/http/server/web.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

inline constexpr std::size_t kWebPinAttemptCapacity = 200;

struct WebDownloadState {
  std::optional<std::string> pin;
  WebFileMap files;  // never changes
  async::Sender<WebShareEvent> web_events;

  std::mutex sessions_mutex;
  std::map<std::string, WebDownloadSession> sessions;  // by session id; no limit, no expiry

  std::mutex pin_attempts_mutex;
  LruCache<IpAddress, std::uint32_t, IpAddressLess> pin_attempts{kWebPinAttemptCapacity};
};

[[nodiscard]] std::shared_ptr<WebDownloadState> new_web_download_state(WebDownloadConfig config);

}  // namespace quillvane::http::server
