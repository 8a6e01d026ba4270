#include "http/server/common/collect_to_json.hpp"

#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

boost::asio::awaitable<std::expected<std::string, ServerError>> collect_body(std::unique_ptr<RequestBody> body,
                                                                            std::size_t limit) {
  std::string text;
  if (!body) co_return text;
  // Refuse before reading, so a client waiting on "Expect: 100-continue" never sends it.
  if (auto announced = body->announced_length(); announced && *announced > limit)
    co_return std::unexpected(ServerError::status(413));
  if (auto announced = body->announced_length()) text.reserve(static_cast<std::size_t>(*announced));
  for (;;) {
    auto chunk = co_await body->next_chunk();
    if (!chunk) co_return std::unexpected(ServerError(chunk.error()));
    if (!*chunk) break;
    if ((*chunk)->size() > limit - text.size()) co_return std::unexpected(ServerError::status(413));
    text.append((*chunk)->begin(), (*chunk)->end());
  }
  co_return text;
}

namespace detail {

ServerError invalid_json_body(const Error& error) {
  log::warn("quillvane::http::server::common::collect_to_json", "Failed to parse JSON body: {}",
            error_chain_text(error));
  return ServerError::bad_request("Invalid JSON body");
}

}  // namespace detail

}  // namespace quillvane::http::server
