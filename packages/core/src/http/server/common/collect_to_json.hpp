#pragma once
// Reading a whole request body into memory and decoding it as one JSON
// record. Bodies read this way are capped at `kMaxCollectedBody`; a larger
// one (announced or actual) fails with status 413.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"
#include <quillvane/json/json.hpp>

namespace quillvane::http::server {

inline constexpr std::size_t kMaxCollectedBody = 64u * 1024u * 1024u;

// Every data chunk of the body, appended in order. A read failure gives
// `ServerError::Engine`; more than `limit` bytes give Status(413) as soon as
// the announced length or the bytes read so far exceed it.
boost::asio::awaitable<std::expected<std::string, ServerError>> collect_body(std::unique_ptr<RequestBody> body,
                                                                            std::size_t limit = kMaxCollectedBody);

namespace detail {
// Logs the WARN of an undecodable body and returns BadRequest("Invalid JSON body").
ServerError invalid_json_body(const Error& error);
}  // namespace detail

// `text` as exactly one JSON document of `Record`, read by the record's
// `from_json(const json::Value&, std::type_identity<Record>)`.
template <class Record>
std::expected<Record, ServerError> parse_json_body(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(detail::invalid_json_body(value.error()));
  auto record = from_json(*value, std::type_identity<Record>{});
  if (!record) return std::unexpected(detail::invalid_json_body(record.error()));
  return std::move(*record);
}

// Reads the body to its end and decodes it as one `Record`.
template <class Record>
boost::asio::awaitable<std::expected<Record, ServerError>> collect_to_json(std::unique_ptr<RequestBody> body) {
  auto text = co_await collect_body(std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_json_body<Record>(*text);
}

}  // namespace quillvane::http::server
