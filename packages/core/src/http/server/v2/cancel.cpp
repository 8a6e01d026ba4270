#include "http/server/v2/v2.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::v2 {

namespace {

Response empty_ok() { return Response{.status = 200, .headers = {}, .body = empty_body()}; }

// Sends an event the application may no longer want; a failed send is ignored.
boost::asio::awaitable<void> send_event(const SharedReceiveState& state, ServerEvent event) {
  (void)co_await state->events.send(std::move(event));
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_cancel(Request& request, const AppState& state,
                                                    const RequestClientInfo& client) {
  auto receive = require_receive_state(state);
  if (!receive) co_return std::unexpected(std::move(receive.error()));
  const SharedReceiveState& rs = *receive;
  const auto query = decode_query(request.query());
  std::optional<std::string> named;
  if (auto it = query.find("sessionId"); it != query.end()) named = it->second;
  const PeerAddress sender = client.peer();

  // First section: the sender's own pending session is ended through the
  // prepare-upload request that waits on it.
  bool pending_cancelled = rs->with_session([&](std::optional<UploadSession>& slot) {
    if (!slot || slot->sender != sender) return false;
    auto* pending = slot->pending();
    if (pending == nullptr) return false;
    if (named && *named != slot->session_id) return false;
    log::info(kV2Target, "Pending upload session cancelled by sender: {}", slot->session_id);
    pending->cancel_token.cancel();
    return true;
  });
  if (pending_cancelled || !named) co_return empty_ok();

  // Second section: the sender's active session. Anything may have happened
  // in between; only the named session of this sender is removed.
  std::optional<UploadSession> removed;
  rs->with_session([&](std::optional<UploadSession>& slot) {
    if (slot && slot->active() != nullptr && slot->session_id == *named && slot->sender == sender) {
      removed = std::move(slot);
      slot.reset();
    }
  });
  if (removed) {
    removed.reset();
    log::info(kV2Target, "Upload session cancelled by sender: {}", *named);
    ServerEvent event(ServerEvent::SessionEnded{*named, true});
    co_await send_event(rs, std::move(event));
  } else {
    // Perhaps a transfer this device sends to the caller: the application decides.
    ServerEvent event(ServerEvent::RemoteCancel{*named, sender});
    co_await send_event(rs, std::move(event));
  }
  co_return empty_ok();
}

}  // namespace quillvane::http::server::v2
