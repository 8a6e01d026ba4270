#pragma once
// Reading a whole request body into memory and decoding it as one JSON
// record. Bodies read this way are capped at `kMaxCollectedBody`; a larger
// one (announced or actual) fails with status 413. The text and the parsed
// tree are charged to the process's `BodyBudget`: a body that would go over
// it fails with status 503.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "http/server/common/body_budget.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"
#include <quillvane/json/json.hpp>

namespace quillvane::http::server {

inline constexpr std::size_t kMaxCollectedBody = 64u * 1024u * 1024u;

// Every data chunk of the body, appended in order. A read failure gives
// `ServerError::Engine` (or 400 for a malformed body); more than `limit`
// bytes give Status(413) as soon as the announced length or the bytes read
// so far exceed it. With a `lease`, the text's memory is charged to it and a
// refusal gives Status(503).
boost::asio::awaitable<std::expected<std::string, ServerError>> collect_body(std::unique_ptr<RequestBody> body,
                                                                            std::size_t limit = kMaxCollectedBody,
                                                                            BodyBudget::Lease* lease = nullptr);

namespace detail {
// Logs the WARN of an undecodable body and returns BadRequest("Invalid JSON body").
ServerError invalid_json_body(const Error& error);
// Logs the WARN of a body over the budget and returns Status(503).
ServerError over_budget();
}  // namespace detail

// `text` as exactly one JSON document of `Record`, read by the record's
// `from_json(const json::Value&, std::type_identity<Record>)`; the tree is
// charged to `lease` when given.
template <class Record>
std::expected<Record, ServerError> parse_json_body(std::string_view text, BodyBudget::Lease* lease = nullptr) {
  auto value = lease != nullptr ? json::parse(text, *lease) : json::parse(text);
  if (!value) {
    if (lease != nullptr && lease->refused()) return std::unexpected(detail::over_budget());
    return std::unexpected(detail::invalid_json_body(value.error()));
  }
  auto record = from_json(*value, std::type_identity<Record>{});
  if (!record) return std::unexpected(detail::invalid_json_body(record.error()));
  return std::move(*record);
}

// Reads the body to its end and decodes it as one `Record`.
template <class Record>
boost::asio::awaitable<std::expected<Record, ServerError>> collect_to_json(std::unique_ptr<RequestBody> body,
                                                                           BodyBudget& budget = BodyBudget::process()) {
  std::expected<Record, ServerError> out = std::unexpected(ServerError::status(500));
  std::size_t peak = 0;
  {
    BodyBudget::Lease lease(budget);
    auto text = co_await collect_body(std::move(body), kMaxCollectedBody, &lease);
    if (text)
      out = parse_json_body<Record>(*text, &lease);
    else
      out = std::unexpected(std::move(text.error()));
    peak = lease.peak();
  }  // the text, the tree and the lease go here
  give_memory_back_after(peak);
  co_return out;
}

}  // namespace quillvane::http::server
