// HTTP/1.1 on a plain TCP connection.
#include "http/server/serve_http_impl.hpp"

namespace quillvane::http::server {

asio::awaitable<std::optional<Error>> serve_http(tcp::socket& stream, RequestClientInfo info, AppState state,
                                                 ConnectionGuard& slot) {
  // Only request bodies read synchronously, and only what has arrived (as
  // the TLS socket's synchronous read does); every other operation is
  // asynchronous.
  boost::system::error_code ignored;
  stream.non_blocking(true, ignored);
  co_return co_await detail::serve_http_on(stream, std::move(info), std::move(state), slot);
}

}  // namespace quillvane::http::server
