#pragma once
// The request service: attaches the connection facts and the server state to
// each request, routes it by exact method and path, and turns a handler's
// error into the logged JSON error reply.
//
// A route handler is a coroutine
//   boost::asio::awaitable<HandlerResult> handle_x(Request& request, const AppState& state,
//                                                  const RequestClientInfo& client);
// that reads what it needs from the request (the query through
// `decode_query(request.query())`, the body through `request.body`, e.g.
// `collect_to_json<Record>(std::move(request.body))`) and returns a Response
// or a ServerError. It is registered by naming it in the built-in route table
// (router.cpp).
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"

namespace quillvane::http::server {

using RouteHandler = boost::asio::awaitable<HandlerResult> (*)(Request& request, const AppState& state,
                                                               const RequestClientInfo& client);

// Which routes exist only while receiving is enabled.
enum class RouteGate { None, Receive };

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // compared byte for byte
  RouteGate gate = RouteGate::None;
  RouteHandler handler = nullptr;
};

// The built-in table, in the order of the API.
[[nodiscard]] std::shared_ptr<const std::vector<Route>> builtin_routes();

// The route of exactly this method and path, or nullptr.
[[nodiscard]] const Route* match_route(std::span<const Route> routes, std::string_view method, std::string_view path);

// Routes a request with its attached values. An unmatched method or path is
// an empty 404 reply (not an error); a closed gate is Status(404).
boost::asio::awaitable<HandlerResult> route_request(Request& request);

// The request service of one request: attach, route, and answer every error
// with `error_reply` after logging it. Never fails.
boost::asio::awaitable<Response> attach_request_info(Request request, RequestClientInfo client, AppState state);

}  // namespace quillvane::http::server
