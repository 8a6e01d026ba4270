#pragma once
// The v3 API of the transfer server: the nonce exchange and register. Both
// are served whether or not receiving is on, and need no PIN.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/http/dto.hpp>
#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"

namespace quillvane::http::server::v3 {

inline constexpr std::string_view kV3Target = "quillvane::http::server::v3";

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kMinNonceLength = 16;
inline constexpr std::size_t kMaxNonceLength = 128;

// 32 bytes from the process's cryptographically secure generator.
[[nodiscard]] std::vector<std::uint8_t> generate_nonce();

// 16 <= length <= 128.
[[nodiscard]] bool is_valid_nonce_length(std::span<const std::uint8_t> nonce);

// Stores the client's nonce and a fresh one of the server's under the
// client's identity key and answers the server's nonce.
boost::asio::awaitable<std::expected<NonceResponse, ServerError>> handle_nonce_v3(std::unique_ptr<RequestBody> body,
                                                                                  const AppState& state,
                                                                                  const RequestClientInfo& client);

// Answers this device's description; the body is read and then ignored.
boost::asio::awaitable<std::expected<RegisterResponseDto, ServerError>> handle_register_v3(
    std::unique_ptr<RequestBody> body, const AppState& state, const RequestClientInfo& client);

// The two as route handlers of the route table (answered with json_response).
boost::asio::awaitable<HandlerResult> route_nonce_v3(Request& request, const AppState& state,
                                                     const RequestClientInfo& client);
boost::asio::awaitable<HandlerResult> route_register_v3(Request& request, const AppState& state,
                                                        const RequestClientInfo& client);

}  // namespace quillvane::http::server::v3
