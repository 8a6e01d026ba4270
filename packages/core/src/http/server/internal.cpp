/*
 * Turns a control request into one message on the application's channel. The handler goes from the
 * cheapest check to the dearest: endpoint present, token, then body and JSON, so a caller with a
 * wrong token is answered before its body is collected. `from_json` accepts an object or a
 * positional array, and both forms read their list through `read_args`.
 */
#include "http/server/internal.hpp"

#include <array>

#include "http/server/common/collect_to_json.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kExpectation = "struct ShowRequest";
constexpr std::array<std::string_view, 1> kKeys = {"args"};

// All or nothing: the first item that is not a string fails the whole list.
Result<std::vector<std::string>> read_args(const json::Value& value) {
  const auto* items = value.as_array();
  if (items == nullptr) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> args;
  args.reserve(items->size());
  for (const auto& item : *items) {
    auto text = json::read_string(item);
    if (!text) return fail(std::move(text.error()));
    args.push_back(std::move(*text));
  }
  return args;
}

}  // namespace

Result<ShowRequest> from_json(const json::Value& value, std::type_identity<ShowRequest>) {
  // The array form: the fields by position; an empty one leaves "args" empty.
  if (const auto* form = value.as_array()) {
    // Must precede `front()`, which needs an element. `[]` gives no arguments, `[["a","b"]]` gives
    // two, and `[["a"],["b"]]` is refused for its length of 2.
    if (form->empty()) return ShowRequest{};
    if (form->size() > 1) return fail(json::invalid_length(form->size(), "struct ShowRequest with 1 element"));
    auto args = read_args(form->front());
    if (!args) return fail(std::move(args.error()));
    return ShowRequest{.args = std::move(*args)};
  }
  auto fields = json::RecordFields::open(value, kExpectation, kKeys);
  if (!fields) return fail(std::move(fields.error()));
  json::FieldReader reader(*fields);
  // This yields a plain list, so an error from `read_args` can only surface through `finish`.
  ShowRequest request{.args = reader.or_default("args", std::vector<std::string>{}, read_args)};
  return reader.finish(std::move(request));
}

asio::awaitable<HandlerResult> handle_show(Request& request, const AppState& state) {
  if (!state.show) co_return std::unexpected(ServerError::status(404));
  const auto query = decode_query(request.query());
  auto token = query.find("token");
  // A missing token and a wrong one get the same answer.
  if (token == query.end() || token->second != state.show->token)
    co_return std::unexpected(ServerError::message(403, "Invalid token"));

  auto body = co_await collect_body(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));
  ShowRequest show;
  // An empty body skips the parser and still sends a request, with no arguments.
  if (!body->empty()) {
    auto parsed = json::parse_record<ShowRequest>(*body);
    if (!parsed) {
      // The parser's detail goes to the log only; the caller gets a fixed text.
      log::warn(kInternalTarget, "Failed to parse show request body: {}", error_chain_text(parsed.error()));
      co_return std::unexpected(ServerError::bad_request("Invalid JSON body"));
    }
    show = std::move(*parsed);
  }
  // A closed channel drops the request; the answer stays the same.
  auto sender = state.show->sender;
  (void)co_await sender.send(std::move(show));
  co_return Response{.status = 200, .headers = {}, .body = empty_body()};
}

// The client's details are ignored: the token alone decides.
asio::awaitable<HandlerResult> route_show(Request& request, const AppState& state, const RequestClientInfo&) {
  co_return co_await handle_show(request, state);
}

}  // namespace quillvane::http::server
