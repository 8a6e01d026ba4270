#pragma once
// What a route handler answers: a `Response` of its own or a `ServerError`,
// and the builders every handler uses. `error_reply` is the one place where
// an error becomes the JSON error answer.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <quillvane/http/server/receive.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http::server {

// The error of a route handler.
class ServerError {
 public:
  struct Engine {
    boost::system::error_code error;  // the HTTP engine failed reading the request
  };
  struct Status {
    std::uint16_t code;
  };
  struct BadRequest {
    std::string text;  // answered with 400
  };
  struct Message {
    std::uint16_t code;
    std::string text;
  };
  using Variant = std::variant<Engine, Status, BadRequest, Message>;

  // An engine error converts implicitly, so handlers can propagate it as is.
  // A body the client framed wrongly (a bad chunk size, a missing CRLF, a
  // size that overflows) is the client's error: Status(400), not Engine.
  ServerError(boost::system::error_code engine_error);  // NOLINT
  ServerError(Variant v) : v_(std::move(v)) {}                                     // NOLINT

  static ServerError status(std::uint16_t code) { return ServerError(Status{code}); }
  static ServerError bad_request(std::string text) { return ServerError(BadRequest{std::move(text)}); }
  static ServerError message(std::uint16_t code, std::string text) {
    return ServerError(Message{code, std::move(text)});
  }

  const Variant& value() const { return v_; }

  // The diagnostic form written into the error log line, e.g. Status(404),
  // BadRequest("Invalid JSON body"), Message(403, "Invalid token").
  std::string debug() const;

  friend bool operator==(const ServerError& a, const ServerError& b);

 private:
  Variant v_;
};

// A response body that arrives in pieces (a file download). `next` yields the
// next chunk, nullopt at the end, or an error that aborts the response.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual boost::asio::awaitable<Result<std::optional<Bytes>>> next() = 0;
};

// Either complete bytes of known length or a stream of chunks. The engine
// announces the length of a complete body itself.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit ResponseBody(std::shared_ptr<ChunkStream> stream) : stream_(std::move(stream)) {}

  bool is_stream() const { return stream_ != nullptr; }
  const std::string& bytes() const { return bytes_; }
  const std::shared_ptr<ChunkStream>& stream() const { return stream_; }

 private:
  std::string bytes_;
  std::shared_ptr<ChunkStream> stream_;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;  // in the order they are sent
  ResponseBody body;

  // Replaces every header of that name (compared without regard to case).
  void set_header(std::string_view name, std::string value);
  // The first header of that name, or nullptr.
  const std::string* header(std::string_view name) const;
};

using HandlerResult = std::expected<Response, ServerError>;

// The registered reason phrase of a status code, or nullptr.
const char* reason_phrase(std::uint16_t code);

ResponseBody empty_body();
ResponseBody full_body(std::string bytes);
ResponseBody full_body(const Bytes& bytes);

// The JSON error answer of a failed handler.
Response error_reply(ServerError error);

// Status `status` with Content-Type "application/json" and `json` as body
// (compact JSON). `json_response` below writes a record through its `to_json`.
Response json_text_response(std::uint16_t status, const nlohmann::ordered_json& json);

// Any record with a JSON form: `to_json(record)` found by argument-dependent
// lookup, returning nlohmann::ordered_json or Result<ordered_json>. A record
// that cannot be written gives the body "{}".
template <class Record>
Response json_response(std::uint16_t status, const Record& record) {
  using Written = decltype(to_json(record));
  if constexpr (std::is_same_v<Written, nlohmann::ordered_json>) {
    return json_text_response(status, to_json(record));
  } else {
    auto written = to_json(record);
    if (!written) return json_text_response(status, nlohmann::ordered_json::object());
    return json_text_response(status, *written);
  }
}

Response text_response(std::uint16_t status, std::string text, std::string content_type);

// The 403 page: the override when present, else the built-in page.
Response forbidden_page(const std::optional<std::string>& override_html);

// The built-in 403 page.
std::string_view builtin_forbidden_page();

}  // namespace quillvane::http::server
