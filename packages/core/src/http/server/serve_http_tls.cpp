// HTTP/1.1 on a TLS connection.
#include "http/server/serve_http_impl.hpp"

namespace quillvane::http::server {

// Hands the TLS stream to the shared HTTP/1.1 implementation; info and state are moved on, while
// stream and slot stay references.
asio::awaitable<std::optional<Error>> serve_http(TlsStream& stream, RequestClientInfo info, AppState state,
                                                 ConnectionGuard& slot) {
  co_return co_await detail::serve_http_on(stream, std::move(info), std::move(state), slot);
}

}  // namespace quillvane::http::server
