#pragma once
// Reading a whole request body into memory and decoding it as one JSON
// record. Bodies read this way are capped at `kMaxCollectedBody`; a larger
// one (announced or actual) fails with status 413. The text and the parsed
// tree are charged to the process's `BodyBudget`: a body that would go over
// it fails with status 503. The body is read whole (RequestBody::read_whole),
// so it must keep to the connection's body pace.
//
// Nothing here holds the runtime thread for long: reading gives the other
// connections their turn after each `kCollectTurn` bytes, and a text of
// `kDecodeOffThread` bytes or more is decoded (parsed, read as its record,
// and its tree freed) on the blocking pool, at most `kDecodesAtOnce` at a
// time, so the pool keeps threads for the file I/O of transfers.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <concepts>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/semaphore.hpp>
#include "http/server/common/body_budget.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/response.hpp"
#include <quillvane/json/json.hpp>

namespace quillvane::http::server {

inline constexpr std::size_t kMaxCollectedBody = 64u * 1024u * 1024u;
inline constexpr std::size_t kCollectTurn = 1024u * 1024u;
inline constexpr std::size_t kDecodeOffThread = 64u * 1024u;
inline constexpr std::size_t kDecodesAtOnce = 2;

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

namespace detail {
// `text` as exactly one JSON document, its tree charged to `lease` when
// given: invalid JSON gives BadRequest("Invalid JSON body"), a refusal of the
// lease Status(503).
std::expected<json::Value, ServerError> parse_json_text(std::string_view text, BodyBudget::Lease* lease);
}  // namespace detail

// The tree as one `Record`. Given as an rvalue, it goes to the record's
// `from_json(json::Value&&, std::type_identity<Record>)` where the record has
// one: such a reader frees each part of the tree once read, so that a large
// body is never whole twice, as a tree and as its record.
template <class Record>
std::expected<Record, ServerError> read_json_body(json::Value value) {
  auto record = from_json(std::move(value), std::type_identity<Record>{});
  if (!record) return std::unexpected(detail::invalid_json_body(record.error()));
  return std::move(*record);
}

// `text` as exactly one JSON document of `Record`, read by the record's
// `from_json`; the tree is charged to `lease` when given.
template <class Record>
std::expected<Record, ServerError> parse_json_body(std::string_view text, BodyBudget::Lease* lease = nullptr) {
  auto value = detail::parse_json_text(text, lease);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_json_body<Record>(std::move(*value));
}

namespace detail {

// Permits for the decodes that run on the blocking pool.
const async::Semaphore& decode_permits();

// Parses `text` (freed once parsed: the tree holds copies of what it needs),
// reads it as one `Record` and hands that to `finish`; the lease, charged for
// the text and the tree, goes at the end, and then the memory of a large
// document goes back to the system.
template <class Record, class Finish>
std::expected<Record, ServerError> decode_body(std::string text, std::unique_ptr<BodyBudget::Lease> lease,
                                               Finish& finish) {
  std::expected<Record, ServerError> out = std::unexpected(ServerError::status(500));
  {
    auto value = parse_json_text(text, lease.get());
    std::string().swap(text);
    if (value)
      out = read_json_body<Record>(std::move(*value));
    else
      out = std::unexpected(std::move(value.error()));
  }  // the tree goes here
  if (out) finish(*out);
  const std::size_t peak = lease->peak();
  lease.reset();
  give_memory_back_after(peak);
  return out;
}

}  // namespace detail

// Reads the body to its end, decodes it as one `Record`, and runs
// `finish(record)` where it was decoded: the work on every part of a large
// record stays off the runtime thread too.
template <class Record, class Finish>
  requires std::invocable<Finish&, Record&>
boost::asio::awaitable<std::expected<Record, ServerError>> collect_to_json(std::unique_ptr<RequestBody> body,
                                                                           Finish finish,
                                                                           BodyBudget& budget = BodyBudget::process()) {
  auto lease = std::make_unique<BodyBudget::Lease>(budget);
  auto text = co_await collect_body(std::move(body), kMaxCollectedBody, lease.get());
  if (!text) {
    const std::size_t peak = lease->peak();
    lease.reset();
    give_memory_back_after(peak);
    co_return std::unexpected(std::move(text.error()));
  }
  if (text->size() < kDecodeOffThread) co_return detail::decode_body<Record>(std::move(*text), std::move(lease), finish);
  auto permit = co_await detail::decode_permits().acquire();
  auto decode = [text = std::move(*text), lease = std::move(lease), &finish]() mutable {
    return detail::decode_body<Record>(std::move(text), std::move(lease), finish);
  };
  co_return co_await async::BlockingPool::shared().run(std::move(decode));
}

// Reads the body to its end and decodes it as one `Record`.
template <class Record>
boost::asio::awaitable<std::expected<Record, ServerError>> collect_to_json(std::unique_ptr<RequestBody> body,
                                                                           BodyBudget& budget = BodyBudget::process()) {
  auto nothing = [](Record&) {};
  co_return co_await collect_to_json<Record>(std::move(body), nothing, budget);
}

}  // namespace quillvane::http::server
