/*
 * Assembles the state of one server run from the caller's parts and newly made caches, limiter and
 * routes. Without receive settings `receive_state` keeps its default.
 */
#include "http/server/app_state.hpp"

#include "http/server/router.hpp"

namespace quillvane::http::server {

AppState build_app_state(std::shared_ptr<const SharedClientInfo> client_info,
                         std::shared_ptr<const ShowEndpointState> show, std::optional<ReceiveSettings> receive,
                         WebShareConfig web) {
  AppState state;
  if (receive) state.receive_state = build_receive_state(std::move(*receive));
  state.show = std::move(show);
  state.client_info = std::move(client_info);
  state.web = std::make_shared<const WebShareState>(build_web_share_state(std::move(web)));
  // Two separate caches: under one client key, a received nonce and an issued one must not replace
  // each other.
  state.received_nonces = std::make_shared<NonceCache>();
  state.issued_nonces = std::make_shared<NonceCache>();
  state.connection_limiter = ConnectionLimiter::create();
  state.routes = builtin_routes();
  return state;
}

}  // namespace quillvane::http::server
