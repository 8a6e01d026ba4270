#pragma once
// The state every request of one server run shares. Each field is a shared
// reference, so copies are cheap and all copies see the same state; the
// mutable parts sit behind their own locks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/tracker.hpp>
#include "http/server/common/connection_limiter.hpp"
#include "http/server/common/lru_cache.hpp"
#include "http/server/session.hpp"
#include <quillvane/http/server/v2/client_info.hpp>
#include <quillvane/http/server/web.hpp>

namespace quillvane::http::server {

using v2::ClientInfo;

struct Route;                // router.hpp
struct ShowEndpointState;    // the show route's state, given by the application

// This device's description behind a lock; nothing outside the server
// changes it once the server runs.
class SharedClientInfo {
 public:
  explicit SharedClientInfo(ClientInfo info) : info_(std::move(info)) {}
  ClientInfo copy() const {
    std::lock_guard lock(mutex_);
    return info_;
  }

 private:
  mutable std::mutex mutex_;
  ClientInfo info_;
};

inline constexpr std::size_t kNonceCacheCapacity = 200;

// Client identity key to nonce bytes.
struct NonceCache {
  std::mutex mutex;
  LruCache<std::string, std::vector<std::uint8_t>> entries{kNonceCacheCapacity};
};

struct AppState {
  std::shared_ptr<const SharedClientInfo> client_info;
  std::shared_ptr<const WebShareState> web;
  std::shared_ptr<NonceCache> received_nonces;
  std::shared_ptr<NonceCache> issued_nonces;
  std::shared_ptr<ConnectionLimiter> connection_limiter;
  std::shared_ptr<const ShowEndpointState> show;  // absent: the show route answers 404
  SharedReceiveState receive_state;               // absent: receiving is off
  // The routes requests are matched against: the built-in table, except where
  // a test serves its own handlers.
  std::shared_ptr<const std::vector<Route>> routes;
  // The tasks of the server run (its connections, their file writers, the
  // receive session's watchdog), awaited when it stops; each start gives the
  // state a tracker of its own.
  async::TaskTracker tasks;
  // Cancelled when the server run stops: a task that would otherwise wait
  // on (a watchdog) ends with it.
  async::CancelToken stopping;

  // The owner of a guard's clean-up started on `executor`: this run.
  CleanupOwner cleanup_owner(boost::asio::any_io_executor executor) const {
    return CleanupOwner{.executor = std::move(executor), .tasks = tasks, .stopping = stopping};
  }
};

[[nodiscard]] AppState build_app_state(std::shared_ptr<const SharedClientInfo> client_info,
                                       std::shared_ptr<const ShowEndpointState> show,
                                       std::optional<ReceiveSettings> receive, WebShareConfig web);

}  // namespace quillvane::http::server
