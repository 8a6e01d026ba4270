// Reading one answer on a connection of the client.
#include "http/client/connection.hpp"
#include "http/client/response_reader.hpp"

namespace quillvane::http::client::detail {

// Hands the connection and its buffer to read_response_from, then adds what only the connection
// knows. The url is held by reference and read only if the head fails, so it must outlive the
// awaited read.
asio::awaitable<ReadOutcome> read_response(std::shared_ptr<Connection> connection, const std::string& url,
                                           std::optional<std::uint64_t> body_limit) {
  const auto send_error = [&url] { return send_error_text(url); };
  ReadOutcome out = co_await read_response_from(*connection, connection->buffer, send_error, body_limit);
  // Without a head there is no answer to describe, so the response keeps its default details.
  if (!out.head_error) {
    if (connection->tls()) out.response.tls_info = TlsInfo{connection->peer_certificate};
    out.response.remote_address = connection->remote_address;
  }
  co_return out;
}

}  // namespace quillvane::http::client::detail
