/*
 * Answers an info request with a description of this device, which the register handler reuses for
 * its own reply.
 */
#include "http/server/v2/describe.hpp"
#include "http/server/v2/v2.hpp"

namespace quillvane::http::server::v2 {

InfoResponseDtoV2 describe_device(const AppState& state) {
  // The fields are all taken from one copy, so a change made meanwhile cannot mix old and new
  // values in an answer.
  const ClientInfo own = state.client_info->copy();
  return InfoResponseDtoV2{
      .alias = own.alias,
      .version = "2.2",  // the protocol version this server speaks, not the program's
      .device_model = own.device_model,
      .device_type = own.device_type,
      .fingerprint = own.fingerprint,
      .download = state.web && download_state(state.web->mode) != nullptr,
  };
}

boost::asio::awaitable<HandlerResult> handle_info(Request&, const AppState& state, const RequestClientInfo&) {
  co_return json_response(200, describe_device(state));
}

}  // namespace quillvane::http::server::v2
