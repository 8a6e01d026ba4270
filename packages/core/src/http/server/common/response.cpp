/*
 * Turns the outcome of a request handler into a response, for success and failure alike. A failure
 * is held as one of four alternatives in ServerError, and the choice made when it is built decides
 * the status the client sees: error_reply visits the alternative, picks a code and a text, and
 * passes them through json_response. The builders set Content-Type through set_header, which keeps
 * header names unique regardless of case. Nothing here keeps state between calls; the page and the
 * reason phrases are constants.
 */
#include "http/server/common/response.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <quillvane/http/dto.hpp>
#include "util/debug_text.hpp"

namespace quillvane::http::server {

namespace {

// Folds just the ASCII letters, so the result does not depend on the locale: "Content-Type" equals
// "content-type". Names of different length compare unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}


// The page served by forbidden_page when there is no override, and also what
// builtin_forbidden_page returns, so an edit here changes both.
constexpr std::string_view kForbiddenPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Tallowmere</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>403 Forbidden</h1>\n"
    "<p>You don't have permission to access this resource.</p>\n"
    "</body>\n"
    "</html>\n";

// Tells framing the client got wrong from other read failures. The category is checked first
// because the numbers have meaning only within it: an operating system error may carry the same
// value as a Beast one. Errors outside the list, such as partial_message for a connection that
// ended mid-body, give false.
bool is_malformed_message(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return false;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_chunk:
    case bhttp::error::bad_chunk_extension:
    case bhttp::error::bad_obs_fold:
    case bhttp::error::multiple_content_length:
    case bhttp::error::body_limit:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Both branches are wrapped in Variant because the conditional operator needs one common type. A
// bad_chunk becomes Status 400, which error_reply answers as "Status code: 400 Bad Request"; a
// connection reset stays Engine and is answered with 500.
ServerError::ServerError(boost::system::error_code engine_error)
    : v_(is_malformed_message(engine_error) ? Variant(Status{400}) : Variant(Engine{engine_error})) {}

// Keeps the engine's message, category and number, which error_reply leaves out of the answer to
// the client.
std::string ServerError::debug() const {
  struct Debug {
    std::string operator()(const Engine& e) const {
      return fmt::format("Engine({} [{}:{}])", util::debug_quoted(e.error.message()), e.error.category().name(), e.error.value());
    }
    std::string operator()(const Status& s) const { return fmt::format("Status({})", s.code); }
    std::string operator()(const BadRequest& b) const { return fmt::format("BadRequest({})", util::debug_quoted(b.text)); }
    std::string operator()(const Message& m) const { return fmt::format("Message({}, {})", m.code, util::debug_quoted(m.text)); }
  };
  return std::visit(Debug{}, v_);
}

// The index test has to come first: it ensures that both sides hold the same alternative, so the
// std::get calls in Same cannot throw. Engine errors are equal when value and category both match.
bool operator==(const ServerError& a, const ServerError& b) {
  if (a.v_.index() != b.v_.index()) return false;
  struct Same {
    const ServerError::Variant& other;
    bool operator()(const ServerError::Engine& e) const { return std::get<ServerError::Engine>(other).error == e.error; }
    bool operator()(const ServerError::Status& s) const { return std::get<ServerError::Status>(other).code == s.code; }
    bool operator()(const ServerError::BadRequest& r) const {
      return std::get<ServerError::BadRequest>(other).text == r.text;
    }
    bool operator()(const ServerError::Message& m) const {
      const auto& o = std::get<ServerError::Message>(other);
      return o.code == m.code && o.text == m.text;
    }
  };
  return std::visit(Same{b.v_}, a.v_);
}

// The new header goes to the end, not to the place of the old one: setting B in A, B, C gives A,
// C, B. The name must not be a view into this response's own headers, because the erase runs
// before the name is copied.
void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

// The pointer refers into the headers vector, so it is valid only until the headers are next
// changed.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return &h.value;
  return nullptr;
}

// The phrases are string literals, so callers need not free or copy them. error_reply puts them
// into the body it sends, so a changed phrase changes what clients read. A caller must handle
// nullptr, which a code such as 599 gives.
const char* reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

ResponseBody empty_body() { return ResponseBody(); }
ResponseBody full_body(std::string bytes) { return ResponseBody(std::move(bytes)); }
// Copies the bytes, since the body holds a std::string; the overload above moves its argument
// instead.
ResponseBody full_body(const Bytes& bytes) { return ResponseBody(std::string(bytes.begin(), bytes.end())); }

Response json_text_response(std::uint16_t status, const nlohmann::ordered_json& json) {
  Response response{.status = status, .headers = {}, .body = empty_body()};
  response.set_header("Content-Type", "application/json");
  response.body = full_body(json::dump(json));
  return response;
}

// The engine's own text is replaced by a fixed message, while BadRequest and Message texts reach
// the client as they are.
Response error_reply(ServerError error) {
  struct Map {
    std::pair<std::uint16_t, std::string> operator()(ServerError::Engine&) const { return {500, "Internal server error"}; }
    std::pair<std::uint16_t, std::string> operator()(ServerError::Status& s) const {
      // 404 gives "Status code: 404 Not Found"; 599 has no phrase and gives "Status code: 599
      // <unknown status code>". The null test matters, as a null pointer must not be formatted as
      // a string.
      const char* reason = reason_phrase(s.code);
      return {s.code, fmt::format("Status code: {} {}", s.code, reason != nullptr ? reason : "<unknown status code>")};
    }
    std::pair<std::uint16_t, std::string> operator()(ServerError::BadRequest& b) const { return {400, std::move(b.text)}; }
    std::pair<std::uint16_t, std::string> operator()(ServerError::Message& m) const {
      return {m.code, std::move(m.text)};
    }
  };
  // A copy, because value() returns a const reference and Map takes its alternatives by non-const
  // reference to move their texts out.
  auto variant = error.value();
  auto [status, message] = std::visit(Map{}, variant);
  return json_response(status, ErrorResponse{std::move(message)});
}

Response text_response(std::uint16_t status, std::string text, std::string content_type) {
  Response response{.status = status, .headers = {}, .body = full_body(std::move(text))};
  response.set_header("Content-Type", std::move(content_type));
  return response;
}

// The view refers to a constant, so it stays valid for the whole run.
std::string_view builtin_forbidden_page() { return kForbiddenPage; }

// Presence decides, not content: an override that holds an empty string is sent as an empty page,
// still with status 403.
Response forbidden_page(const std::optional<std::string>& override_html) {
  return text_response(403, override_html ? *override_html : std::string(kForbiddenPage), "text/html; charset=utf-8");
}

}  // namespace quillvane::http::server
