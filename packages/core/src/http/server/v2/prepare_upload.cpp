#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include <quillvane/async/select.hpp>
#include "http/server/common/collect_to_json.hpp"
#include "http/server/common/pin.hpp"
#include "http/server/v2/v2.hpp"
#include <quillvane/log/log.hpp>
#include <quillvane/util/filename.hpp>

namespace quillvane::http::server::v2 {

namespace asio = boost::asio;

namespace {

using Selection = std::optional<std::set<std::string>>;  // none: declined

// The answer (PrepareUploadResponseDtoV2: "sessionId", then "files" from id
// to token), written straight from the session's files: for a large offer
// the answer record and its JSON tree would each hold every id and token once
// more. Each string goes through the same writer as every record's.
std::string answer_text(const std::string& session_id, const std::unordered_map<std::string, UploadFile>& files) {
  const auto quoted = [](const std::string& s) { return json::dump(nlohmann::ordered_json(s)); };
  std::string text = R"({"sessionId":)" + quoted(session_id) + R"(,"files":{)";
  text.reserve(text.size() + files.size() * 80 + 2);
  bool first = true;
  for (const auto& [id, file] : files) {
    if (!first) text += ',';
    first = false;
    text += quoted(id);
    text += ':';
    text += quoted(file.token);
  }
  text += "}}";
  return text;
}

}  // namespace

asio::awaitable<HandlerResult> handle_prepare_upload(Request& request, const AppState& state,
                                                     const RequestClientInfo& client) {
  auto receive = require_receive_state(state);
  if (!receive) co_return std::unexpected(std::move(receive.error()));
  const SharedReceiveState rs = *receive;
  const auto query = decode_query(request.query());

  // Before the body is read: a refused client never reaches the application.
  if (auto pin = check_pin(rs->pin, rs->pin_attempts_mutex, rs->pin_attempts, query, client.peer_ip); !pin)
    co_return std::unexpected(std::move(pin.error()));

  // The names are brought to NFC where the body was decoded: for a large
  // offer, off the runtime thread.
  auto normalize = [](PrepareUploadRequestDtoV2& offer) {
    for (auto& [id, file] : offer.files) file.file_name = util::normalize_nfc(file.file_name);
  };
  auto body = co_await collect_to_json<PrepareUploadRequestDtoV2>(std::move(request.body), normalize);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->files.empty()) co_return std::unexpected(ServerError::bad_request("No files provided"));

  // One read-only copy of the offer, shared by the session and the application.
  const SharedFileMap offered = std::make_shared<const FileMap>(std::move(body->files));

  const auto fingerprint = effective_fingerprint(client, body->info.fingerprint);
  if (fingerprint && !equals_ignore_ascii_case(*fingerprint, body->info.fingerprint))
    co_return std::unexpected(ServerError::message(403, "Fingerprint does not match the client certificate"));

  const std::string session_id = random_uuid_text();
  async::CancelToken cancelled;
  const PeerAddress sender = client.peer();
  const bool opened = rs->with_session([&](std::optional<UploadSession>& slot) {
    if (slot) return false;
    slot.emplace(UploadSession{session_id, sender, UploadSession::Pending{cancelled}});
    return true;
  });
  if (!opened) co_return std::unexpected(ServerError::message(409, "Blocked by another session"));

  // From here on every way out but an answer of the application ends the
  // pending session through the guard, which reports PendingAborted.
  const auto executor = co_await asio::this_coro::executor;
  PendingRequestGuard guard(state.cleanup_owner(executor), rs, session_id);

  auto [reply_tx, reply_rx] = async::oneshot<Selection>();
  {
    ServerEvent event(ServerEvent::PrepareUpload{
        .session_id = session_id,
        .sender = sender,
        .info = std::move(body->info),
        .fingerprint = fingerprint,
        .files = offered,
        .reply = std::move(reply_tx),
    });
    if (!co_await rs->events.send(std::move(event))) co_return std::unexpected(ServerError::status(500));
  }

  auto answered = co_await async::select(reply_rx, cancelled);
  if (answered.index() == 1) co_return std::unexpected(ServerError::message(403, "Cancelled by sender"));
  auto& reply = std::get<0>(answered);
  if (!reply) co_return std::unexpected(ServerError::status(500));  // the application dropped its answer
  Selection& selection = *reply;
  if (!selection) {
    guard.answer_empty_selection();
    co_return std::unexpected(ServerError::message(403, "Rejected"));
  }

  // The session keeps the accepted ids and their tokens; the descriptions
  // stay in the shared offer.
  UploadSession::Active accepted{.files = {}, .offered = offered};
  accepted.files.reserve(std::min(selection->size(), offered->size()));
  while (!selection->empty()) {
    auto id = selection->extract(selection->begin());
    if (!offered->contains(id.value())) continue;  // never offered
    accepted.files.emplace(std::move(id.value()),
                           UploadFile{.token = random_uuid_text(), .status = FileStatus::Waiting, .attempts = 0});
  }
  selection.reset();
  if (accepted.files.empty()) {
    guard.answer_empty_selection();
    co_return Response{.status = 204, .headers = {}, .body = empty_body()};
  }

  // Over this request's own pending session or an emptied slot only; a
  // session another client opened meanwhile is never replaced, and this one
  // then ends as aborted.
  Response answer{.status = 200, .headers = {}, .body = empty_body()};
  answer.set_header("Content-Type", "application/json");
  answer.body = full_body(answer_text(session_id, accepted.files));
  const async::CancelToken session_ended = accepted.ended.token();
  UploadSession active{session_id, sender, std::move(accepted)};
  if (!install_active_session(*rs, std::move(active)))
    co_return std::unexpected(ServerError::message(409, "Blocked by another session"));
  guard.disarm();
  // A sender that goes silent must not hold the only session for ever.
  async::TaskTracker tasks = state.tasks;
  tasks.spawn(executor, watch_idle_session(rs, session_id, session_ended, state.stopping));
  log::info(kV2Target, "Upload session created: {}", session_id);
  co_return answer;
}

}  // namespace quillvane::http::server::v2
