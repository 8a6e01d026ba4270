#pragma once
// The request value a route handler gets: method, target, headers, the body
// as a stream of chunks, and the two values the request service attaches (the
// connection's `RequestClientInfo` and the server's `AppState`). Handlers are
// plain functions of this value, so tests call them without a socket.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/response.hpp"

namespace quillvane::http::server {

// The request body, read chunk by chunk as it arrives. The first read of a
// request that asked "Expect: 100-continue" sends the interim answer.
class RequestBody {
 public:
  // The next data chunk (never empty), nullopt at the end of the body, or the
  // HTTP engine's error.
  using Read = std::expected<std::optional<Bytes>, boost::system::error_code>;

  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<Read> next_chunk() = 0;
  // The same out of what has already arrived, without waiting for the
  // client: nullopt when the next chunk would have to wait. A small body
  // that came with its head is read this way whole.
  virtual std::optional<Read> next_chunk_now() { return std::nullopt; }
  // The body's length as the reader expects it (an upload's announced
  // size), for a body whose framing gives none: its chunks are then sized
  // for it rather than for a large body. A longer body is still read whole.
  virtual void expect_length(std::uint64_t) {}
  // The Content-Length the client announced, if any.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
  // Said by a reader that takes the whole body before the request goes on
  // (a JSON record), before its first read: from then until the body's end
  // the connection holds the body to its pace, and a newcomer may take the
  // connection's slot. Once the pace is lost, reading ends by an exception,
  // as a request that is abandoned does, not by an error of the client's.
  virtual void read_whole() {}
};

// A body held in memory, delivered as the given chunks; `error`, when set,
// is reported after them instead of the end. For tests and internal callers.
std::unique_ptr<RequestBody> body_from_chunks(std::vector<Bytes> chunks,
                                              std::optional<boost::system::error_code> error = std::nullopt);
std::unique_ptr<RequestBody> body_from_text(std::string_view text);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request-target: path, then "?" and the query when there is one
  std::vector<Header> headers;
  std::unique_ptr<RequestBody> body;  // never null once built
  std::optional<RequestClientInfo> client_info;  // attached by the request service
  std::optional<AppState> app_state;             // attached by the request service

  // The path: the target up to its first "?", undecoded.
  std::string_view path() const;
  // The raw query after the first "?", or nullopt when the target has none.
  std::optional<std::string_view> query() const;
  // The first header of that name (compared without regard to case).
  const std::string* header(std::string_view name) const;
};

// A request with an empty body and no attached values.
Request make_request(std::string method, std::string target, std::vector<Header> headers = {},
                     std::unique_ptr<RequestBody> body = nullptr);

// The query decoded as application/x-www-form-urlencoded text ("+" is a
// space, percent escapes decoded); a repeated name keeps its last value; no
// query gives an empty map.
std::map<std::string, std::string> decode_query(std::optional<std::string_view> query);

// The values of `names` alone, each as `decode_query` gives it (none for a
// name that is not there), into `values` (as many as `names`); no map is
// built, and no name is decoded that has nothing to decode.
void query_values(std::optional<std::string_view> query, std::span<const std::string_view> names,
                  std::span<std::optional<std::string>> values);

template <std::size_t N>
std::array<std::optional<std::string>, N> query_values(std::optional<std::string_view> query,
                                                       const std::array<std::string_view, N>& names) {
  std::array<std::optional<std::string>, N> values;
  query_values(query, names, values);
  return values;
}

}  // namespace quillvane::http::server
