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
  const auto query = decode_query(request.query());
  const auto session_it = query.find("sessionId");
  const auto file_it = query.find("fileId");
  const auto token_it = query.find("token");
  if (session_it == query.end() || file_it == query.end() || token_it == query.end())
    co_return std::unexpected(ServerError::message(400, "Missing parameters"));
  const std::string& session_id = session_it->second;
  const std::string& file_id = file_it->second;
  const std::string& token = token_it->second;
  const PeerAddress sender = client.peer();

  // Checked in this order, and marked Uploading, under one lock.
  // The description stays in the offer, which the session and the
  // application share: it is pointed to, not copied.
  auto described = rs->with_session([&](std::optional<UploadSession>& slot) -> std::shared_ptr<const model::FileDto> {
    if (!slot) return nullptr;
    auto* active = slot->active();
    if (active == nullptr || slot->session_id != session_id || slot->sender != sender) return nullptr;
    auto it = active->files.find(file_id);
    if (it == active->files.end()) return nullptr;
    UploadFile& file = it->second;
    const model::FileDto* offered = active->described(file_id);
    if (offered == nullptr || file.token != token || file.status != FileStatus::Waiting) return nullptr;
    file.status = FileStatus::Uploading;
    if (file.attempts < 255) ++file.attempts;
    active->last_activity = SessionClock::now();
    return std::shared_ptr<const model::FileDto>(active->offered, offered);
  });
  if (!described) co_return std::unexpected(invalid_token_reply());

  // An abandoned request (connection gone, server stopping) fails the file.
  const auto executor = co_await asio::this_coro::executor;
  UploadGuard guard(state.cleanup_owner(executor), rs, session_id, file_id);

  const model::FileDto& file = *described;
  const std::uint64_t expected_size = file.size;
  std::optional<std::string> expected_checksum;
  if (rs->verify_checksum && file.sha256) expected_checksum = *file.sha256;
  model::FileTimes times;
  if (file.metadata) times = model::file_times_from_metadata(*file.metadata);

  auto [reply_tx, reply_rx] = async::oneshot<UploadTarget>();
  {
    ServerEvent event(ServerEvent::UploadStarted{
        .session_id = session_id,
        .file_id = file_id,
        .file = described,
        .reply = std::move(reply_tx),
    });
    if (!co_await rs->events.send(std::move(event))) {
      co_await guard.finish_upload_file(UploadOutcome::Failure);
      co_return std::unexpected(ServerError::status(500));
    }
  }
  auto target = co_await reply_rx.receive();
  if (!target) {
    co_await guard.finish_upload_file(UploadOutcome::Failure);
    co_return std::unexpected(ServerError::status(500));
  }

  const UploadOutcome outcome =
      co_await save_upload(*request.body, std::move(*target), expected_size, std::move(expected_checksum), times,
                           state.tasks, rs->upload_stall_timeout);
  co_await guard.finish_upload_file(outcome);
  switch (outcome) {
    case UploadOutcome::Success: co_return Response{.status = 200, .headers = {}, .body = empty_body()};
    case UploadOutcome::ChecksumMismatch: co_return std::unexpected(ServerError::message(422, "Checksum mismatch"));
    case UploadOutcome::Failure:
    case UploadOutcome::Stalled: break;
  }
  co_return std::unexpected(ServerError::status(500));
}

}  // namespace quillvane::http::server::v2
