/*
 * Serves one offered file to a browser whose session the application has accepted. The session and
 * the file id are checked first, then the application is asked for the content through an event
 * with a one-shot reply, and the handler waits for that reply. The content is finally wrapped in a
 * body bound to the announced size. Sessions are shared with the prepare step, so they are read
 * under their mutex, which is released before anything is awaited.
 */
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http/server/web/downloads.hpp"

namespace quillvane::http::server::web {

namespace asio = boost::asio;

namespace {

// Refuses control bytes except tab, including CR and LF, which would end the header line. The
// unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and fall below
// 0x20, whereas here they pass.
bool usable_header_value(std::string_view value) {
  for (char raw : value) {
    const auto c = static_cast<unsigned char>(raw);
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<HandlerResult> handle_download(Request& request, const AppState& state,
                                               const RequestClientInfo& client) {
  auto required = require_download_state(state);
  if (!required) co_return std::unexpected(std::move(required.error()));
  const std::shared_ptr<WebDownloadState> download = std::move(*required);
  const auto query = decode_query(request.query());

  auto session = query.find("sessionId");
  if (session == query.end()) co_return std::unexpected(ServerError::bad_request("Missing sessionId."));
  // A reference into the decoded query, which lives in the coroutine frame and so outlasts the
  // waits below.
  const std::string& session_id = session->second;
  {
    std::lock_guard lock(download->sessions_mutex);
    auto it = download->sessions.find(session_id);
    // An unknown session, one still waiting for its answer and one belonging to another client all
    // get the same 403, so the reply does not tell them apart.
    if (it == download->sessions.end() || !it->second.accepted || !(it->second.client == client.peer()))
      co_return std::unexpected(ServerError::message(403, "Invalid sessionId."));
  }

  auto file_id = query.find("fileId");
  if (file_id == query.end()) co_return std::unexpected(ServerError::bad_request("Missing fileId."));
  auto offered = download->files.find(file_id->second);
  // Only ids from the offered list are served; the id is a lookup key and never becomes a path.
  if (offered == download->files.end()) co_return std::unexpected(ServerError::message(403, "Invalid fileId."));
  // A separate copy serves the event, the headers and the body, so all three use the same name and
  // size.
  const model::FileDto file = offered->second;

  auto [reply_tx, reply_rx] = async::oneshot<model::FileContentSource>();
  WebShareEvent event(WebShareEvent::DownloadFile{
      .session_id = session_id,
      .file_id = file_id->second,
      .file = file,
      .reply = std::move(reply_tx),
  });
  auto events = download->web_events;
  const bool sent = co_await events.send(std::move(event));
  if (!sent) co_return std::unexpected(ServerError::status(500));
  // An empty result means no content source was delivered, which ends the request with 500 before
  // any header is set.
  std::optional<model::FileContentSource> source = co_await reply_rx.receive();
  if (!source) co_return std::unexpected(ServerError::status(500));

  const std::string disposition =
      fmt::format("attachment; filename=\"{}\"", encode_content_disposition_name(file.file_name));
  if (!usable_header_value(disposition)) co_return std::unexpected(ServerError::status(500));

  Response response;
  response.status = 200;
  response.set_header("Content-Type", "application/octet-stream");
  response.set_header("Content-Disposition", disposition);
  // The same size is given to the body below, which cuts or fails to match it. Changing one
  // without the other would break the framing of the response.
  response.set_header("Content-Length", fmt::format("{}", file.size));
  response.body = ResponseBody(body_from_source(std::move(*source), file.size, co_await asio::this_coro::executor));
  co_return response;
}

}  // namespace quillvane::http::server::web
