/*
 * Maps an HTTP method and path to a handler and turns the outcome into one response. A request
 * enters through attach_request_info, which stores the client facts and the state in it;
 * route_request reads them back, picks a table, finds the route, checks its gate and awaits the
 * handler. Errors travel back as values and become replies only in attach_request_info.
 */
#include "http/server/router.hpp"

#include "http/server/internal.hpp"
#include "http/server/v2/v2.hpp"
#include "http/server/v3/v3.hpp"
#include "http/server/web/downloads.hpp"
#include "http/server/web/pages.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {

constexpr std::string_view kTarget = "quillvane::http::server";

Response empty_not_found() { return Response{.status = 404, .headers = {}, .body = empty_body()}; }

}  // namespace

std::shared_ptr<const std::vector<Route>> builtin_routes() {
  static const auto routes = std::make_shared<const std::vector<Route>>(std::vector<Route>{
      {"GET", "/", RouteGate::None, &web::route_web_page},
      {"GET", "/i18n.json", RouteGate::None, &web::route_i18n},
      {"GET", "/api/quillvane/v2/download", RouteGate::None, &web::handle_download},
      {"GET", "/api/quillvane/v1/info", RouteGate::Receive, &v2::handle_info},
      {"GET", "/api/quillvane/v2/info", RouteGate::Receive, &v2::handle_info},
      {"POST", "/api/quillvane/v2/prepare-download", RouteGate::None, &web::handle_prepare_download},
      {"POST", "/api/quillvane/v2/register", RouteGate::Receive, &v2::handle_register},
      {"POST", "/api/quillvane/v2/prepare-upload", RouteGate::Receive, &v2::handle_prepare_upload},
      {"POST", "/api/quillvane/v2/upload", RouteGate::Receive, &v2::handle_upload},
      {"POST", "/api/quillvane/v2/cancel", RouteGate::Receive, &v2::handle_cancel},
      {"POST", "/api/quillvane/v2/show", RouteGate::None, &route_show},
      {"POST", "/api/quillvane/v3/nonce", RouteGate::None, &v3::route_nonce_v3},
      {"POST", "/api/quillvane/v3/register", RouteGate::None, &v3::route_register_v3},
  });
  return routes;
}

const Route* match_route(std::span<const Route> routes, std::string_view method, std::string_view path) {
  // The first match wins. The pointer leads into the caller's table and is valid only while that
  // table lives.
  for (const auto& route : routes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

boost::asio::awaitable<HandlerResult> route_request(Request& request) {
  if (!request.app_state) co_return std::unexpected(ServerError::status(500));
  if (!request.client_info) co_return std::unexpected(ServerError::status(500));
  // Copies in this coroutine's frame: the handler gets references to them, which stay valid
  // whatever it moves out of the request.
  const AppState state = *request.app_state;
  const RequestClientInfo client = *request.client_info;
  const bool receiving = state.receive_state != nullptr;

  // A table in the state replaces the built-in one entirely.
  const auto routes = state.routes ? state.routes : builtin_routes();
  const Route* route = match_route(*routes, request.method, request.path());
  if (route == nullptr) co_return empty_not_found();
  // With receiving off, POST /api/quillvane/v2/upload ends here and is logged, while GET on that
  // path matches no route and gets the unlogged empty 404.
  if (route->gate == RouteGate::Receive && !receiving) co_return std::unexpected(ServerError::status(404));
  co_return co_await route->handler(request, state, client);
}

boost::asio::awaitable<Response> attach_request_info(Request request, RequestClientInfo client, AppState state) {
  request.client_info = std::move(client);
  request.app_state = std::move(state);
  auto result = co_await route_request(request);
  if (result) co_return std::move(*result);
  // Logged before the error is moved into the reply. Exceptions are not caught here; they reach
  // serve_http_on.
  log::error(kTarget, "Error handling request: {}", result.error().debug());
  co_return error_reply(std::move(result.error()));
}

}  // namespace quillvane::http::server
