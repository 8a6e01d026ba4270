#pragma once
// The browser pages: "/" answers the page of the web-share mode (the 403 page
// while the share is off) and "/i18n.json" the page texts. Neither checks a
// PIN or a session.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"

namespace quillvane::http::server::web {

inline constexpr std::string_view kWebTarget = "quillvane::http::server::web";

// The built-in pages, UTF-8 HTML.
[[nodiscard]] std::string_view builtin_download_page();
[[nodiscard]] std::string_view builtin_upload_page();

// GET "/": by mode, the 403 page (status 403), the download page or the
// upload page (status 200); an override is sent byte for byte.
[[nodiscard]] Response handle_web_page(const AppState& state);

// GET "/i18n.json": the page texts as JSON, in every mode.
[[nodiscard]] Response handle_i18n(const AppState& state);

// The two as route handlers of the route table.
boost::asio::awaitable<HandlerResult> route_web_page(Request& request, const AppState& state,
                                                     const RequestClientInfo& client);
boost::asio::awaitable<HandlerResult> route_i18n(Request& request, const AppState& state,
                                                 const RequestClientInfo& client);

}  // namespace quillvane::http::server::web
