/*
 * Handles a client that introduces itself. The body is parsed, the claimed fingerprint is compared
 * with the one the connection yields, and a match is offered to the application as an event.
 * Whatever becomes of the event, a client with a readable body receives this device's description.
 */
#include "http/server/common/collect_to_json.hpp"
#include "http/server/v2/describe.hpp"
#include "http/server/v2/v2.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::v2 {

boost::asio::awaitable<HandlerResult> handle_register(Request& request, const AppState& state,
                                                      const RequestClientInfo& client) {
  auto body = co_await collect_to_json<RegisterDtoV2>(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));

  const auto proven = effective_fingerprint(client, body->fingerprint);
  // With receiving off there is no channel to report to, so the check is skipped and only the
  // answer remains.
  if (state.receive_state) {
    // An absent fingerprint counts like a mismatch: the event is withheld and a warning logged,
    // yet the reply is still 200.
    if (proven && equals_ignore_ascii_case(*proven, body->fingerprint)) {
      // Offered, never awaited: a slow application must not delay the answer.
      ServerEvent event(ServerEvent::Register{client.peer(), *body});
      switch (state.receive_state->events.try_send(std::move(event))) {
        case async::SendStatus::sent: break;
        case async::SendStatus::full: log::debug(kV2Target, "Dropped a register event: {}", "no available capacity"); break;
        case async::SendStatus::closed: log::debug(kV2Target, "Dropped a register event: {}", "channel closed"); break;
      }
    } else {
      log::warn(kV2Target, "Ignoring register from {}: claimed fingerprint is not proven by a client certificate",
                peer_text(client.peer()));
    }
  }

  const InfoResponseDtoV2 own = describe_device(state);
  const RegisterResponseDtoV2 answer{
      .alias = own.alias,
      .version = own.version,
      .device_model = own.device_model,
      .device_type = own.device_type,
      .fingerprint = own.fingerprint,
      .download = own.download,
  };
  co_return json_response(200, answer);
}

}  // namespace quillvane::http::server::v2
