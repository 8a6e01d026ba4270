/*
 * Receives one file of an active session. The request is matched to a waiting file and marks it
 * Uploading, the application is asked for a target, and the body is saved there. A guard created
 * right after the marking carries the outcome back to the session, so each later exit must either
 * finish it or leave it to its clean-up.
 */
#include <boost/asio/this_coro.hpp>

#include "http/server/common/save.hpp"
#include "http/server/v2/v2.hpp"

namespace quillvane::http::server::v2 {

namespace asio = boost::asio;

asio::awaitable<HandlerResult> handle_upload(Request& request, const AppState& state,
                                             const RequestClientInfo& client) {
  auto receive = require_receive_state(state);
  if (!receive) co_return std::unexpected(std::move(receive.error()));
  const SharedReceiveState rs = *receive;
  auto [session_value, file_value, token_value] =
      query_values<3>(request.query(), {std::string_view("sessionId"), "fileId", "token"});
  if (!session_value || !file_value || !token_value)
    co_return std::unexpected(ServerError::message(400, "Missing parameters"));
  // These refer to the strings inside the optionals, which are moved into the event below; they
  // must not be read after that.
  const std::string& session_id = *session_value;
  const std::string& file_id = *file_value;
  const std::string& token = *token_value;
  const PeerAddress sender = client.peer();

  // Checked in this order, and marked Uploading, under one lock.
  // The description stays in the offer, which the session and the
  // application share: it is pointed to, not copied.
  auto described = rs->with_session([&](std::optional<UploadSession>& slot) -> std::shared_ptr<const model::FileDto> {
    // Each failed check gives null and thus the same 403, so the reply does not reveal which one
    // failed.
    if (!slot) return nullptr;
    auto* active = slot->active();
    if (active == nullptr || slot->session_id != session_id || slot->sender != sender) return nullptr;
    auto it = active->files.find(file_id);
    if (it == active->files.end()) return nullptr;
    UploadFile& file = it->second;
    const model::FileDto* offered = active->described(file_id);
    // Only a waiting file is accepted: a second request with the same token, sent while the first
    // is uploading, is refused.
    if (offered == nullptr || file.token != token || file.status != FileStatus::Waiting) return nullptr;
    file.status = FileStatus::Uploading;
    // The count stops at 255: 254 becomes 255, and 255 stays.
    if (file.attempts < 255) ++file.attempts;
    active->last_activity = SessionClock::now();
    // Points at one entry but shares ownership of the whole offer, so the description outlives the
    // session if that is removed during the upload.
    return std::shared_ptr<const model::FileDto>(active->offered, offered);
  });
  if (!described) co_return std::unexpected(invalid_token_reply());

  // An abandoned request (connection gone, server stopping) fails the file.
  const auto executor = co_await asio::this_coro::executor;
  UploadGuard guard(state.cleanup_owner(executor), rs, session_id, file_id);

  const model::FileDto& file = *described;
  const std::uint64_t expected_size = file.size;
  std::optional<std::string> expected_checksum;
  // Stays empty when verification is off or the sender supplied no hash.
  if (rs->verify_checksum && file.sha256) expected_checksum = *file.sha256;
  model::FileTimes times;
  if (file.metadata) times = model::file_times_from_metadata(*file.metadata);

  auto [reply_tx, reply_rx] = async::oneshot<UploadTarget>();
  {
    // The guard holds its own copies: the event takes these.
    ServerEvent event(ServerEvent::UploadStarted{
        .session_id = std::move(*session_value),
        .file_id = std::move(*file_value),
        .file = described,
        .reply = std::move(reply_tx),
    });
    if (!co_await rs->events.send(std::move(event))) {
      co_await guard.finish_upload_file(UploadOutcome::Failure);
      co_return std::unexpected(ServerError::status(500));
    }
  }
  auto target = co_await reply_rx.receive();
  // No target arrived, so there is nowhere to save the body; the file is finished as failed before
  // the reply.
  if (!target) {
    co_await guard.finish_upload_file(UploadOutcome::Failure);
    co_return std::unexpected(ServerError::status(500));
  }

  const UploadOutcome outcome =
      co_await save_upload(*request.body, std::move(*target), expected_size, std::move(expected_checksum), times,
                           state.tasks, rs->upload_stall_timeout);
  // Awaited before answering, so the session has dealt with the outcome by the time the client
  // sees the reply.
  co_await guard.finish_upload_file(outcome);
  switch (outcome) {
    case UploadOutcome::Success: co_return Response{.status = 200, .headers = {}, .body = empty_body()};
    case UploadOutcome::ChecksumMismatch: co_return std::unexpected(ServerError::message(422, "Checksum mismatch"));
    // A stalled transfer is answered like any other failure, with 500; only a checksum mismatch
    // has its own status.
    case UploadOutcome::Failure:
    case UploadOutcome::Stalled: break;
  }
  co_return std::unexpected(ServerError::status(500));
}

}  // namespace quillvane::http::server::v2
