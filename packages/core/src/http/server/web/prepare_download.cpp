/*
 * Opens a browser's download session. A client that already owns an accepted session gets the file
 * list at once; others pass the PIN check, are entered as pending and wait for the application's
 * answer. Acceptance marks the session and returns the list, refusal removes it with a 403. A
 * guard covers the wait, so an abandoned or failed request does not leave a pending entry. The
 * session table is shared, so it is locked for each short access and never across an await.
 */
#include <boost/asio/this_coro.hpp>

#include <quillvane/http/dto_v2.hpp>
#include "http/server/common/pin.hpp"
#include "http/server/web/downloads.hpp"
#include "http/server/web/pages.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::web {

namespace asio = boost::asio;

namespace {

Response answer_prepare_download(const AppState& state, const WebDownloadState& download,
                                 const std::string& session_id) {
  // One copy keeps the alias, the device fields and the fingerprint from a single reading of the
  // shared client info.
  const ClientInfo own = state.client_info->copy();
  PrepareDownloadResponseDtoV2 answer{
      .info =
          InfoResponseDtoV2{
              .alias = own.alias,
              .version = "2.2",
              .device_model = own.device_model,
              .device_type = own.device_type,
              .fingerprint = own.fingerprint,
              .download = true,
          },
      .session_id = session_id,
      .files = {download.files.begin(), download.files.end()},
  };
  return json_response(200, answer);
}

// An accepted session of this id that belongs to this client.
bool owns_accepted_session(WebDownloadState& download, const std::string& session_id, const PeerAddress& client) {
  std::lock_guard lock(download.sessions_mutex);
  auto it = download.sessions.find(session_id);
  // The id alone is not enough: the stored client must match too, so an id copied to another
  // client is refused.
  return it != download.sessions.end() && it->second.accepted && it->second.client == client;
}

}  // namespace

asio::awaitable<HandlerResult> handle_prepare_download(Request& request, const AppState& state,
                                                       const RequestClientInfo& client) {
  auto required = require_download_state(state);
  if (!required) co_return std::unexpected(std::move(required.error()));
  // This share keeps the state alive through the waits below, even if the server's mode changes
  // meanwhile.
  const std::shared_ptr<WebDownloadState> download = std::move(*required);
  const auto query = decode_query(request.query());
  const PeerAddress peer = client.peer();

  // A browser that already holds an accepted session skips the PIN and the question.
  if (auto given = query.find("sessionId"); given != query.end()) {
    // A stale, pending or foreign id is not an error here; the request goes on as if none had been
    // given, so a page with an old stored id can still ask anew.
    if (owns_accepted_session(*download, given->second, peer))
      co_return answer_prepare_download(state, *download, given->second);
  }

  // Comes before the session is entered, so a failed PIN check leaves no pending entry and does
  // not bother the application.
  if (auto checked = check_pin(download->pin, download->pin_attempts_mutex, download->pin_attempts, query,
                               client.peer_ip);
      !checked)
    co_return std::unexpected(std::move(checked.error()));

  std::optional<std::string> user_agent = readable_user_agent(request);
  const std::string session_id = peer_text(peer);
  {
    std::lock_guard lock(download->sessions_mutex);
    // The id derives from the client's address, so a new question from that client replaces its
    // earlier entry, and an acceptance given before no longer counts until the application agrees
    // again.
    download->sessions.insert_or_assign(session_id, WebDownloadSession{.client = peer, .accepted = false});
  }
  const auto executor = co_await asio::this_coro::executor;
  // Placed before the first wait on the application: if this coroutine is destroyed while
  // suspended, or returns with a 500 below, the guard's destructor removes the pending entry.
  WebDownloadGuard guard(state.cleanup_owner(executor), download, session_id);

  auto [reply_tx, reply_rx] = async::oneshot<bool>();
  WebShareEvent event(WebShareEvent::PrepareDownload{
      .session_id = session_id,
      .user_agent = std::move(user_agent),
      .reply = std::move(reply_tx),
      .client = peer,
  });
  auto events = download->web_events;
  const bool sent = co_await events.send(std::move(event));
  if (!sent) co_return std::unexpected(ServerError::status(500));
  const std::optional<bool> accepted = co_await reply_rx.receive();
  // No answer is kept apart from a refusal: an empty optional gives 500 with the guard still
  // armed, while a false value goes on to the 403 below.
  if (!accepted) co_return std::unexpected(ServerError::status(500));

  // An answer has arrived, so the entry is settled directly from here on and no cleanup task is
  // needed.
  guard.disarm();
  if (!*accepted) {
    remove_pending_download(*download, session_id);
    co_return std::unexpected(ServerError::message(403, "File transfer rejected."));
  }
  {
    std::lock_guard lock(download->sessions_mutex);
    // Looked up again because the lock was released during the wait, so an earlier iterator could
    // be invalid and the entry may be gone. From this point the download route lets the client in.
    if (auto it = download->sessions.find(session_id); it != download->sessions.end()) it->second.accepted = true;
  }
  log::info(kWebTarget, "Download session created: {}", session_id);
  co_return answer_prepare_download(state, *download, session_id);
}

}  // namespace quillvane::http::server::web
