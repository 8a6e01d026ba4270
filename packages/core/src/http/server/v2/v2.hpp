#pragma once
// The v2 receive API of the transfer server (and v1 info): info, register,
// prepare-upload, upload and cancel. Each is a route handler of the route
// table; every failure is a ServerError that the request service logs and
// answers.
//
// A handler changes only the session it owns: clean-ups and cancels compare
// the session id (and the sender), so a late one never removes or overwrites
// another client's session.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"

namespace quillvane::http::server::v2 {

inline constexpr std::string_view kV2Target = "quillvane::http::server::v2";

// GET /api/quillvane/v1/info and /api/quillvane/v2/info.
boost::asio::awaitable<HandlerResult> handle_info(Request& request, const AppState& state,
                                                  const RequestClientInfo& client);

// POST /api/quillvane/v2/register.
boost::asio::awaitable<HandlerResult> handle_register(Request& request, const AppState& state,
                                                      const RequestClientInfo& client);

// POST /api/quillvane/v2/prepare-upload.
boost::asio::awaitable<HandlerResult> handle_prepare_upload(Request& request, const AppState& state,
                                                            const RequestClientInfo& client);

// POST /api/quillvane/v2/upload?sessionId=..&fileId=..&token=..
boost::asio::awaitable<HandlerResult> handle_upload(Request& request, const AppState& state,
                                                    const RequestClientInfo& client);

// POST /api/quillvane/v2/cancel[?sessionId=..]
boost::asio::awaitable<HandlerResult> handle_cancel(Request& request, const AppState& state,
                                                    const RequestClientInfo& client);

// The receive state, or the bare status 404 when receiving is off.
[[nodiscard]] std::expected<SharedReceiveState, ServerError> require_receive_state(const AppState& state);

// 403 "Invalid token or IP address".
[[nodiscard]] ServerError invalid_token_reply();

// A new random version-4 UUID in hyphenated lower case.
[[nodiscard]] std::string random_uuid_text();

// ASCII letters compared without regard to case.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace quillvane::http::server::v2
