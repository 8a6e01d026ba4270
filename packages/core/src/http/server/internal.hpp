#pragma once
// POST "/api/quillvane/v2/show": an internal control route through which a
// caller that knows the shared token hands the running application a list of
// argument texts. It exists only when the application gives the server a
// `ShowEndpointState`; without one it answers 404.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"
#include <quillvane/json/json.hpp>

namespace quillvane::http::server {

inline constexpr std::string_view kInternalTarget = "quillvane::http::server::internal";

// {"args": [texts]}; "args" missing gives the empty list.
struct ShowRequest {
  std::vector<std::string> args;
  friend bool operator==(const ShowRequest&, const ShowRequest&) = default;
};

[[nodiscard]] Result<ShowRequest> from_json(const json::Value& value, std::type_identity<ShowRequest>);

struct ShowEndpointState {
  std::string token;                // what the query's "token" must be, byte for byte
  async::Sender<ShowRequest> sender;  // to the application
};

boost::asio::awaitable<HandlerResult> handle_show(Request& request, const AppState& state);

// `handle_show` as a route handler of the route table.
boost::asio::awaitable<HandlerResult> route_show(Request& request, const AppState& state,
                                                 const RequestClientInfo& client);

}  // namespace quillvane::http::server
