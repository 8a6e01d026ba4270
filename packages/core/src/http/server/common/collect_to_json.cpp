#include "http/server/common/collect_to_json.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {
constexpr std::string_view kTarget = "quillvane::http::server::common::collect_to_json";
}  // namespace

boost::asio::awaitable<std::expected<std::string, ServerError>> collect_body(std::unique_ptr<RequestBody> body,
                                                                            std::size_t limit,
                                                                            BodyBudget::Lease* lease) {
  std::string text;
  if (!body) co_return text;
  // Refuse before reading, so a client waiting on "Expect: 100-continue" never sends it.
  if (auto announced = body->announced_length(); announced && *announced > limit)
    co_return std::unexpected(ServerError::status(413));
  // A record is of no use before its end: a body that keeps it waiting
  // must not hold the connection (see RequestBody::read_whole).
  body->read_whole();
  // Nothing is reserved for the announced length: the text grows with what
  // arrives, and its memory is charged before it is taken.
  std::size_t charged = 0;
  std::size_t since_turn = 0;
  for (;;) {
    // A body that keeps arriving would otherwise be read to its end before
    // any other connection of this thread is served.
    if (since_turn >= kCollectTurn) {
      since_turn = 0;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    auto chunk = co_await body->next_chunk();
    if (!chunk) co_return std::unexpected(ServerError(chunk.error()));
    if (!*chunk) break;
    const auto& bytes = **chunk;
    if (bytes.size() > limit - text.size()) co_return std::unexpected(ServerError::status(413));
    if (text.size() + bytes.size() > text.capacity()) {
      const std::size_t grown = std::max(text.capacity() * 2, text.size() + bytes.size());
      // The old block goes only once the new one holds the text.
      if (lease != nullptr && !lease->take(grown)) co_return std::unexpected(detail::over_budget());
      text.reserve(grown);
      if (lease != nullptr) lease->give_back(charged);
      charged = grown;
    }
    text.append(bytes.begin(), bytes.end());
    since_turn += bytes.size();
  }
  co_return text;
}

namespace detail {

const async::Semaphore& decode_permits() {
  static const async::Semaphore permits(kDecodesAtOnce);
  return permits;
}

ServerError invalid_json_body(const Error& error) {
  log::warn(kTarget, "Failed to parse JSON body: {}", error_chain_text(error));
  return ServerError::bad_request("Invalid JSON body");
}

std::expected<json::Value, ServerError> parse_json_text(std::string_view text, BodyBudget::Lease* lease) {
  auto value = lease != nullptr ? json::parse(text, *lease) : json::parse(text);
  if (value) return std::move(*value);
  if (lease != nullptr && lease->refused()) return std::unexpected(over_budget());
  return std::unexpected(invalid_json_body(value.error()));
}

ServerError over_budget() {
  log::warn(kTarget, "Refusing a JSON body: the bodies being read and parsed hold all the memory they may use");
  return ServerError::status(503);
}

}  // namespace detail

}  // namespace quillvane::http::server
