#include "http/server/session.hpp"

#include <exception>

#include <quillvane/async/tracker.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {

constexpr std::string_view kTarget = "quillvane::http::server::v2";

// Sends an event that the application may or may not still want; a failed
// send is ignored.
boost::asio::awaitable<void> send_ignoring_failure(SharedReceiveState state, ServerEvent event) {
  try {
    (void)co_await state->events.send(std::move(event));
  } catch (const std::exception&) {
    // cancelled with its task: nothing to report
  }
}

boost::asio::awaitable<void> pending_cleanup_task(SharedReceiveState state, std::string session_id) {
  remove_pending_session(*state, session_id);
  ServerEvent event(ServerEvent::PendingAborted{session_id});
  co_await send_ignoring_failure(state, std::move(event));
}

boost::asio::awaitable<void> upload_cleanup_task(SharedReceiveState state, std::string session_id,
                                                 std::string file_id) {
  co_await record_upload_outcome(std::move(state), std::move(session_id), std::move(file_id), UploadOutcome::Failure);
}

}  // namespace

SharedReceiveState build_receive_state(ReceiveSettings settings) {
  auto state = std::make_shared<ReceiveState>();
  state->pin = std::move(settings.pin);
  state->events = std::move(settings.events);
  state->verify_checksum = settings.verify_checksum;
  return state;
}

bool session_finished(const UploadSession::Active& session) {
  for (const auto& [id, file] : session.files)
    if (file.status != FileStatus::Finished && file.status != FileStatus::Failed) return false;
  return true;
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

boost::asio::awaitable<void> record_upload_outcome(SharedReceiveState state, std::string session_id,
                                                   std::string file_id, UploadOutcome outcome) {
  bool ended = false;
  {
    std::lock_guard lock(state->session_mutex);
    auto& slot = state->session;
    if (!slot || slot->session_id != session_id) co_return;
    auto* active = slot->active();
    if (active == nullptr) co_return;
    if (auto it = active->files.find(file_id); it != active->files.end() && it->second.status == FileStatus::Uploading) {
      auto& file = it->second;
      switch (outcome) {
        case UploadOutcome::Success: file.status = FileStatus::Finished; break;
        case UploadOutcome::Failure: file.status = FileStatus::Failed; break;
        case UploadOutcome::ChecksumMismatch:
          file.status = file.attempts < 3 ? FileStatus::Waiting : FileStatus::Failed;
          break;
      }
    }
    if (session_finished(*active)) {
      slot.reset();
      ended = true;
    }
  }
  if (!ended) co_return;
  log::info(kTarget, "Upload session finished: {}", session_id);
  ServerEvent event(ServerEvent::SessionEnded{session_id, false});
  co_await send_ignoring_failure(state, std::move(event));
}

PendingRequestGuard::PendingRequestGuard(boost::asio::any_io_executor executor, SharedReceiveState state,
                                         std::string session_id)
    : executor_(std::move(executor)), state_(std::move(state)), session_id_(std::move(session_id)) {}

PendingRequestGuard::PendingRequestGuard(PendingRequestGuard&& other) noexcept
    : executor_(std::move(other.executor_)),
      state_(std::move(other.state_)),
      session_id_(std::move(other.session_id_)),
      armed_(std::exchange(other.armed_, false)) {}

// The guards' clean-ups are detached: they start from a destructor, which
// cannot wait, and are short (one change under the session lock, one event);
// a server that stops must not wait for the application to take the event,
// and the task keeps its own share of the state it changes.
PendingRequestGuard::~PendingRequestGuard() {
  if (!armed_ || !state_) return;
  async::spawn_detached(executor_, pending_cleanup_task(state_, session_id_));
}

void PendingRequestGuard::answer_empty_selection() {
  armed_ = false;
  remove_pending_session(*state_, session_id_);
}

UploadGuard::UploadGuard(boost::asio::any_io_executor executor, SharedReceiveState state, std::string session_id,
                         std::string file_id)
    : executor_(std::move(executor)),
      state_(std::move(state)),
      session_id_(std::move(session_id)),
      file_id_(std::move(file_id)) {}

UploadGuard::UploadGuard(UploadGuard&& other) noexcept
    : executor_(std::move(other.executor_)),
      state_(std::move(other.state_)),
      session_id_(std::move(other.session_id_)),
      file_id_(std::move(other.file_id_)),
      armed_(std::exchange(other.armed_, false)) {}

UploadGuard::~UploadGuard() {
  if (!armed_ || !state_) return;
  async::spawn_detached(executor_, upload_cleanup_task(state_, session_id_, file_id_));  // detached: see above
}

boost::asio::awaitable<void> UploadGuard::finish_upload_file(UploadOutcome outcome) {
  armed_ = false;
  co_await record_upload_outcome(state_, session_id_, file_id_, outcome);
}

}  // namespace quillvane::http::server
