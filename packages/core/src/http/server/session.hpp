#pragma once
// The receive session of the server: the single transfer session, its files
// and their states, and the guards that clean up after an abandoned request.
//
// A session is only ever removed or replaced by the request that owns it
// (compared by session id), so a late clean-up can never touch another
// client's session.
//
// Sending an event: build it as a named value, then
//   co_await state.events.send(std::move(event));   // waits for room; false: the application is gone
//   state.events.try_send(std::move(event));        // offered; dropped when full or closed
// (g++ 12 miscompiles a braced temporary passed straight into a coroutine call.)
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/async/semaphore.hpp>
#include <quillvane/async/tracker.hpp>
#include "http/server/common/lru_cache.hpp"
#include <quillvane/http/server/receive.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

enum class FileStatus : std::uint8_t { Waiting = 0, Uploading = 1, Finished = 2, Failed = 3 };
// Stalled: no byte of the body arrived for the stall limit; a failure that
// also ends the session when no other upload of it runs.
enum class UploadOutcome : std::uint8_t { Success = 0, Failure = 1, ChecksumMismatch = 2, Stalled = 3 };

using SessionClock = std::chrono::steady_clock;

// Cancels its token when the session that holds it goes (is destroyed, not
// moved), so that the session's watchdog ends at once. Destroy a session
// outside the session lock: the token wakes its waiters.
class SessionEndSignal {
 public:
  SessionEndSignal() = default;
  SessionEndSignal(SessionEndSignal&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
  SessionEndSignal& operator=(SessionEndSignal&& other) noexcept {
    if (this != &other) {
      fire();
      token_ = std::exchange(other.token_, std::nullopt);
    }
    return *this;
  }
  // A copy is another session value with an end of its own.
  SessionEndSignal(const SessionEndSignal&) : token_(async::CancelToken()) {}
  SessionEndSignal& operator=(const SessionEndSignal& other) {
    if (this != &other) {
      fire();
      token_ = async::CancelToken();
    }
    return *this;
  }
  ~SessionEndSignal() { fire(); }

  // A handle of the token (an uncancelled one when this was moved from).
  async::CancelToken token() const { return token_ ? *token_ : async::CancelToken(); }

 private:
  void fire() {
    if (token_) token_->cancel();
  }
  std::optional<async::CancelToken> token_{async::CancelToken()};
};

// An accepted file: its description stays in the session's `offered`.
struct UploadFile {
  std::string token;
  FileStatus status = FileStatus::Waiting;
  std::uint8_t attempts = 0;  // saturates at 255
};

struct UploadSession {
  struct Pending {
    async::CancelToken cancel_token;  // fired by the sender's cancel
  };
  struct Active {
    std::unordered_map<std::string, UploadFile> files;  // accepted files only, by file id
    SharedFileMap offered;                               // every offered file, names in NFC
    // When an upload of it last began or ended (at first: when it was
    // accepted); the idle limit counts from here while none runs.
    SessionClock::time_point last_activity = SessionClock::now();
    SessionEndSignal ended{};

    // The offered description of `file_id`; null when it was never offered.
    const model::FileDto* described(const std::string& file_id) const {
      if (!offered) return nullptr;
      auto it = offered->find(file_id);
      return it == offered->end() ? nullptr : &it->second;
    }
  };

  std::string session_id;
  PeerAddress sender;
  std::variant<Pending, Active> form;

  bool is_pending() const { return std::holds_alternative<Pending>(form); }
  Pending* pending() { return std::get_if<Pending>(&form); }
  Active* active() { return std::get_if<Active>(&form); }
};

inline constexpr std::size_t kPinAttemptCapacity = 200;
// Clean-ups of one server run that may wait at once for room in the events
// channel; past that, a clean-up's event is only offered (dropped when the
// channel is full). As many as there may be connections.
inline constexpr std::size_t kWaitingCleanupLimit = 64;

// Who runs a guard's clean-up: the server run's tracker, which waits for it
// when the run stops, the executor it starts on, and the run's stop token,
// which ends its wait for room in the events channel.
struct CleanupOwner {
  boost::asio::any_io_executor executor;
  async::TaskTracker tasks;
  async::CancelToken stopping;
};

struct ReceiveState {
  std::optional<std::string> pin;
  async::Sender<ServerEvent> events;
  bool verify_checksum = true;
  std::chrono::milliseconds idle_session_timeout = kIdleSessionTimeout;
  std::chrono::milliseconds upload_stall_timeout = kUploadStallTimeout;

  // One check-and-change at a time; never held across a wait.
  std::mutex session_mutex;
  std::optional<UploadSession> session;

  std::mutex pin_attempts_mutex;
  LruCache<IpAddress, std::uint32_t, IpAddressLess> pin_attempts{kPinAttemptCapacity};

  async::Semaphore waiting_cleanups{kWaitingCleanupLimit};

  // Runs `change(session)` under the session lock and returns its result.
  template <class F>
  auto with_session(F&& change) {
    std::lock_guard lock(session_mutex);
    return change(session);
  }
};

[[nodiscard]] SharedReceiveState build_receive_state(ReceiveSettings settings);

// True when every file is Finished or Failed.
[[nodiscard]] bool session_finished(const UploadSession::Active& session);

// True when a file of the session is Uploading.
[[nodiscard]] bool upload_running(const UploadSession::Active& session);

// Empties the slot when it holds the pending session `session_id`. Another
// session, or an active one, is left alone. Sends nothing.
void remove_pending_session(ReceiveState& state, std::string_view session_id);

// Puts `session` (an active one) into the slot when the slot is empty or holds
// the caller's own pending session of the same id; never overwrites another
// session. Returns whether it was installed.
bool install_active_session(ReceiveState& state, UploadSession session);

// The change of record_upload_outcome, under the session lock, with its log
// line; returns the SessionEnded to send when it ended the session.
[[nodiscard]] std::optional<ServerEvent> apply_upload_outcome(ReceiveState& state, const std::string& session_id,
                                                              const std::string& file_id, UploadOutcome outcome);

// The outcome of one upload attempt: the file's new status, and the end of the
// session (INFO and SessionEnded) once every file is final. A stalled upload
// fails its file and, when no other upload of the session runs, ends the
// session as timed out (see watch_idle_session). The SessionEnded waits for
// room in the events channel until `stopping` is cancelled.
boost::asio::awaitable<void> record_upload_outcome(SharedReceiveState state, std::string session_id,
                                                   std::string file_id, UploadOutcome outcome,
                                                   std::optional<async::CancelToken> stopping = std::nullopt);

// The watchdog of the active session `session_id`, started when it is
// accepted: once no upload of it has run for the idle limit, its files not
// received fail, the slot empties, INFO "Upload session timed out: {}" is
// logged and SessionEnded (timed out) sent. Ends as soon as the session ends
// otherwise (`ended`, its SessionEndSignal) or the server stops (`stopping`).
boost::asio::awaitable<void> watch_idle_session(SharedReceiveState state, std::string session_id,
                                                async::CancelToken ended, async::CancelToken stopping);

// Held by a prepare-upload request from the moment it created its pending
// session. Destroyed while armed (abandoned, failed), it starts a task of
// `owner` that removes that pending session and sends PendingAborted.
class PendingRequestGuard {
 public:
  PendingRequestGuard(CleanupOwner owner, SharedReceiveState state, std::string session_id);
  PendingRequestGuard(PendingRequestGuard&&) noexcept;
  PendingRequestGuard& operator=(PendingRequestGuard&&) = delete;
  PendingRequestGuard(const PendingRequestGuard&) = delete;
  PendingRequestGuard& operator=(const PendingRequestGuard&) = delete;
  ~PendingRequestGuard();

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::string& session_id() const { return session_id_; }

  // The application declined or chose nothing: disarm, remove the pending
  // session, send nothing.
  void answer_empty_selection();

 private:
  CleanupOwner owner_;
  SharedReceiveState state_;
  std::string session_id_;
  bool armed_ = true;
};

// Held by an upload request from the moment it set its file Uploading.
// Destroyed while armed, it starts a task of `owner` recording Failure.
class UploadGuard {
 public:
  UploadGuard(CleanupOwner owner, SharedReceiveState state, std::string session_id, std::string file_id);
  UploadGuard(UploadGuard&&) noexcept;
  UploadGuard& operator=(UploadGuard&&) = delete;
  UploadGuard(const UploadGuard&) = delete;
  UploadGuard& operator=(const UploadGuard&) = delete;
  ~UploadGuard();

  bool armed() const { return armed_; }

  // Disarms and records the outcome of the attempt.
  boost::asio::awaitable<void> finish_upload_file(UploadOutcome outcome);

 private:
  CleanupOwner owner_;
  SharedReceiveState state_;
  std::string session_id_;
  std::string file_id_;
  bool armed_ = true;
};

}  // namespace quillvane::http::server
