/*
 * Answers a register call with this device's own description. The body must still parse as the
 * expected JSON, because a parse error is returned before the answer is built, but none of its
 * fields influence the result. The route wrapper adds only the 200 JSON response or passes the
 * error on.
 */
#include "http/server/common/collect_to_json.hpp"
#include "http/server/v3/v3.hpp"

namespace quillvane::http::server::v3 {

namespace asio = boost::asio;

asio::awaitable<std::expected<RegisterResponseDto, ServerError>> handle_register_v3(std::unique_ptr<RequestBody> body,
                                                                                   const AppState& state,
                                                                                   const RequestClientInfo&) {
  // The record is only checked: its token is not verified and nothing is kept.
  auto request = co_await collect_to_json<RegisterDto>(std::move(body));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // One copy supplies all the fields below, so they come from a single reading of the shared
  // client info.
  const ClientInfo own = state.client_info->copy();
  // The token field carries the device's fingerprint. The web interface flag is true only in
  // download mode: with no web state, or in upload or off mode, it is false. The null test has to
  // come first because the mode is read through that pointer.
  co_return RegisterResponseDto{
      .alias = own.alias,
      .version = own.version,
      .device_model = own.device_model,
      .device_type = own.device_type,
      .token = own.fingerprint,
      .has_web_interface = state.web && download_state(state.web->mode) != nullptr,
  };
}

asio::awaitable<HandlerResult> route_register_v3(Request& request, const AppState& state,
                                                 const RequestClientInfo& client) {
  auto answer = co_await handle_register_v3(std::move(request.body), state, client);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json_response(200, *answer);
}

}  // namespace quillvane::http::server::v3
