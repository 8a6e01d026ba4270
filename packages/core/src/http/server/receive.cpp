#include "http/server/session.hpp"

#include <algorithm>
#include <exception>

#include <quillvane/async/race.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {

constexpr std::string_view kTarget = "quillvane::http::server::v2";

// How often the idle watchdog looks again while an upload of its session runs.
constexpr std::chrono::seconds kRunningUploadRecheck{1};

// Waits for room for an event that the application may or may not still
// want, until the server run stops (a stopping server waits for nobody); a
// failed send is ignored.
boost::asio::awaitable<void> wait_to_send(SharedReceiveState state, ServerEvent event,
                                          std::optional<async::CancelToken> stopping) {
  try {
    (void)co_await async::race(state->events.send(std::move(event)), std::nullopt, std::move(stopping));
  } catch (const std::exception&) {
    // cancelled with its task: nothing to report
  }
}

// Sends the event at once when there is room, else waits as above.
boost::asio::awaitable<void> send_until_stopped(SharedReceiveState state, ServerEvent event,
                                                std::optional<async::CancelToken> stopping) {
  if (state->events.try_send(std::move(event)) != async::SendStatus::full) co_return;  // sent, or nobody listens
  co_await wait_to_send(std::move(state), std::move(event), std::move(stopping));
}

// A clean-up's event. A flood of abandoned requests must not leave an
// unbounded number of clean-ups waiting for an application that does not
// read: past kWaitingCleanupLimit waiting ones, the event is only offered.
boost::asio::awaitable<void> send_cleanup_event(SharedReceiveState state, ServerEvent event,
                                                async::CancelToken stopping) {
  if (state->events.try_send(std::move(event)) != async::SendStatus::full) co_return;
  auto permit = state->waiting_cleanups.try_acquire();
  if (!permit) {
    log::warn(kTarget, "Dropped a server event: the application is not taking them");
    co_return;
  }
  co_await wait_to_send(std::move(state), std::move(event), std::move(stopping));
}

boost::asio::awaitable<void> pending_cleanup_task(SharedReceiveState state, std::string session_id,
                                                  async::CancelToken stopping) {
  remove_pending_session(*state, session_id);
  ServerEvent event(ServerEvent::PendingAborted{session_id});
  co_await send_cleanup_event(std::move(state), std::move(event), std::move(stopping));
}

// The end of a session the sender left silent.
ServerEvent timed_out_event(const std::string& session_id) {
  log::info(kTarget, "Upload session timed out: {}", session_id);
  return ServerEvent(
      ServerEvent::SessionEnded{.session_id = session_id, .cancelled_by_sender = false, .timed_out = true});
}

boost::asio::awaitable<void> upload_cleanup_task(SharedReceiveState state, std::string session_id,
                                                 std::string file_id, async::CancelToken stopping) {
  auto ended = apply_upload_outcome(*state, session_id, file_id, UploadOutcome::Failure);
  if (ended) co_await send_cleanup_event(std::move(state), std::move(*ended), std::move(stopping));
}

}  // namespace

SharedReceiveState build_receive_state(ReceiveSettings settings) {
  auto state = std::make_shared<ReceiveState>();
  state->pin = std::move(settings.pin);
  state->events = std::move(settings.events);
  state->verify_checksum = settings.verify_checksum;
  state->idle_session_timeout = settings.idle_session_timeout;
  state->upload_stall_timeout = settings.upload_stall_timeout;
  return state;
}

bool session_finished(const UploadSession::Active& session) {
  for (const auto& [id, file] : session.files)
    if (file.status != FileStatus::Finished && file.status != FileStatus::Failed) return false;
  return true;
}

bool upload_running(const UploadSession::Active& session) {
  return std::any_of(session.files.begin(), session.files.end(),
                     [](const auto& entry) { return entry.second.status == FileStatus::Uploading; });
}

void remove_pending_session(ReceiveState& state, std::string_view session_id) {
  std::optional<UploadSession> removed;  // destroyed outside the lock
  std::lock_guard lock(state.session_mutex);
  if (state.session && state.session->is_pending() && state.session->session_id == session_id) {
    removed = std::move(state.session);
    state.session.reset();
  }
}

bool install_active_session(ReceiveState& state, UploadSession session) {
  std::optional<UploadSession> replaced;
  std::lock_guard lock(state.session_mutex);
  if (state.session && !(state.session->is_pending() && state.session->session_id == session.session_id))
    return false;
  replaced = std::move(state.session);
  state.session = std::move(session);
  return true;
}

std::optional<ServerEvent> apply_upload_outcome(ReceiveState& state, const std::string& session_id,
                                                const std::string& file_id, UploadOutcome outcome) {
  bool finished = false;
  bool timed_out = false;
  std::optional<UploadSession> ended;  // destroyed outside the lock
  {
    std::lock_guard lock(state.session_mutex);
    auto& slot = state.session;
    if (!slot || slot->session_id != session_id) return std::nullopt;
    auto* active = slot->active();
    if (active == nullptr) return std::nullopt;
    if (auto it = active->files.find(file_id); it != active->files.end() && it->second.status == FileStatus::Uploading) {
      auto& file = it->second;
      switch (outcome) {
        case UploadOutcome::Success: file.status = FileStatus::Finished; break;
        case UploadOutcome::Failure:
        case UploadOutcome::Stalled: file.status = FileStatus::Failed; break;
        case UploadOutcome::ChecksumMismatch:
          file.status = file.attempts < 3 ? FileStatus::Waiting : FileStatus::Failed;
          break;
      }
      active->last_activity = SessionClock::now();
    }
    finished = session_finished(*active);
    // The sender that stalled one upload is gone: nothing more comes.
    timed_out = !finished && outcome == UploadOutcome::Stalled && !upload_running(*active);
    if (finished || timed_out) {
      ended = std::move(slot);
      slot.reset();
    }
  }
  if (timed_out) return timed_out_event(session_id);
  if (!finished) return std::nullopt;
  log::info(kTarget, "Upload session finished: {}", session_id);
  return ServerEvent(
      ServerEvent::SessionEnded{.session_id = session_id, .cancelled_by_sender = false, .timed_out = false});
}

boost::asio::awaitable<void> record_upload_outcome(SharedReceiveState state, std::string session_id,
                                                   std::string file_id, UploadOutcome outcome,
                                                   std::optional<async::CancelToken> stopping) {
  auto ended = apply_upload_outcome(*state, session_id, file_id, outcome);
  if (ended) co_await send_until_stopped(std::move(state), std::move(*ended), std::move(stopping));
}

boost::asio::awaitable<void> watch_idle_session(SharedReceiveState state, std::string session_id,
                                                async::CancelToken ended, async::CancelToken stopping) {
  for (;;) {
    std::optional<UploadSession> expired;  // destroyed outside the lock
    SessionClock::time_point next_check;
    {
      std::lock_guard lock(state->session_mutex);
      auto& slot = state->session;
      if (!slot || slot->session_id != session_id || slot->active() == nullptr) co_return;
      const UploadSession::Active& active = *slot->active();
      const SessionClock::time_point now = SessionClock::now();
      // While an upload runs, its own stall limit watches it; this only
      // looks again soon, to count the idle time from that upload's end.
      const std::chrono::milliseconds idle = state->idle_session_timeout;
      next_check = upload_running(active) ? now + std::min<SessionClock::duration>(idle, kRunningUploadRecheck)
                                          : active.last_activity + idle;
      if (next_check <= now) {
        expired = std::move(slot);
        slot.reset();
      }
    }
    if (expired) {
      expired.reset();
      ServerEvent event = timed_out_event(session_id);
      co_await send_until_stopped(std::move(state), std::move(event), std::move(stopping));
      co_return;
    }
    auto woke = co_await async::select(ended, stopping, async::Deadline{next_check});
    if (woke.index() != 2) co_return;
  }
}

PendingRequestGuard::PendingRequestGuard(CleanupOwner owner, SharedReceiveState state, std::string session_id)
    : owner_(std::move(owner)), state_(std::move(state)), session_id_(std::move(session_id)) {}

PendingRequestGuard::PendingRequestGuard(PendingRequestGuard&& other) noexcept
    : owner_(std::move(other.owner_)),
      state_(std::move(other.state_)),
      session_id_(std::move(other.session_id_)),
      armed_(std::exchange(other.armed_, false)) {}

// The guards' clean-ups start from a destructor, which cannot wait: each is a
// task of the server run, which waits for it when it stops. They are short
// (one change under the session lock, one event), and keep their own share
// of the state they change.
PendingRequestGuard::~PendingRequestGuard() {
  if (!armed_ || !state_) return;
  owner_.tasks.spawn(owner_.executor, pending_cleanup_task(state_, session_id_, owner_.stopping));
}

void PendingRequestGuard::answer_empty_selection() {
  armed_ = false;
  remove_pending_session(*state_, session_id_);
}

UploadGuard::UploadGuard(CleanupOwner owner, SharedReceiveState state, std::string session_id, std::string file_id)
    : owner_(std::move(owner)),
      state_(std::move(state)),
      session_id_(std::move(session_id)),
      file_id_(std::move(file_id)) {}

UploadGuard::UploadGuard(UploadGuard&& other) noexcept
    : owner_(std::move(other.owner_)),
      state_(std::move(other.state_)),
      session_id_(std::move(other.session_id_)),
      file_id_(std::move(other.file_id_)),
      armed_(std::exchange(other.armed_, false)) {}

UploadGuard::~UploadGuard() {
  if (!armed_ || !state_) return;
  owner_.tasks.spawn(owner_.executor, upload_cleanup_task(state_, session_id_, file_id_, owner_.stopping));
}

boost::asio::awaitable<void> UploadGuard::finish_upload_file(UploadOutcome outcome) {
  armed_ = false;
  co_await record_upload_outcome(state_, session_id_, file_id_, outcome, owner_.stopping);
}

}  // namespace quillvane::http::server
