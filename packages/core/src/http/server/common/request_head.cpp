/*
 * Sets up a Beast parser for a request, copies its parsed head into strings that the Request owns,
 * and sizes each read of the body.
 */
#include "http/server/common/request_head.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

namespace quillvane::http::server {

// Beast's own default limit would end a large upload with an error.
void prepare_request_parser(RequestParser& parser) { parser.body_limit(std::numeric_limits<std::uint64_t>::max()); }

Request request_of_head(const RequestParser& parser) {
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  return request;
}

std::size_t body_chunk_size(const RequestParser& parser, bool started, std::optional<std::uint64_t> expected_left) {
  std::size_t size = started ? kBodyChunkSize : kFirstBodyChunkSize;
  if (const auto left = parser.content_length_remaining()) {
    // At least 1, so the reader still gets a non-empty buffer when nothing is left.
    if (*left < size) size = std::max<std::size_t>(static_cast<std::size_t>(*left), 1);
  } else if (expected_left && *expected_left < size) {
    // With 100 bytes expected, the chunk is 101; the test above keeps the addition from
    // overflowing.
    size = static_cast<std::size_t>(*expected_left) + 1;
  }
  return size;
}

}  // namespace quillvane::http::server
