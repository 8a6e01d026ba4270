/*
 * Answers the page and text requests from the current web-share state, without waiting on
 * anything. The mode selects the forbidden, upload or download page, and an override from the
 * configuration takes the place of the built-in one. The coroutine wrappers only fit these plain
 * functions to the route table.
 */
#include "http/server/web/pages.hpp"

#include <string>

namespace quillvane::http::server::web {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Presence decides, not content: an override that is set but empty is sent as an empty page.
std::string page_or(const std::optional<std::string>& override_html, std::string_view builtin) {
  return override_html ? *override_html : std::string(builtin);
}

}  // namespace

Response handle_web_page(const AppState& state) {
  // Requires the web state to be set, as it is dereferenced without a test; the text handler below
  // relies on the same.
  const WebShareState& web = *state.web;
  if (web.mode.is_off()) return forbidden_page(web.forbidden_page_html);
  if (web.mode.is_upload()) return text_response(200, page_or(web.upload_page, builtin_upload_page()), std::string(kHtml));
  // Off and upload have returned by now, so this is download mode.
  return text_response(200, page_or(web.download_page, builtin_download_page()), std::string(kHtml));
}

Response handle_i18n(const AppState& state) { return json_response(200, state.web->i18n); }

boost::asio::awaitable<HandlerResult> route_web_page(Request&, const AppState& state, const RequestClientInfo&) {
  co_return handle_web_page(state);
}

boost::asio::awaitable<HandlerResult> route_i18n(Request&, const AppState& state, const RequestClientInfo&) {
  co_return handle_i18n(state);
}

}  // namespace quillvane::http::server::web
