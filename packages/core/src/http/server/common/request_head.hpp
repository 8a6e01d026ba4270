#pragma once
// A request's head and body framing as every connection reads them: the
// parser of one request, set up the same way each time, the `Request` value
// made from its head, and how much of the body the next chunk takes. The
// connections (serve_http_impl.hpp) and the request fuzz target use these.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/server/common/request.hpp"

namespace quillvane::http::server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr std::size_t kBodyChunkSize = 256 * 1024;
inline constexpr std::size_t kFirstBodyChunkSize = 16 * 1024;

// A request's body has no limit of its own (each route bounds what it
// takes); its head keeps the engine's limit (8 KiB).
void prepare_request_parser(RequestParser& parser);

// Method, target and headers of the parsed head; the body is left to the caller.
[[nodiscard]] Request request_of_head(const RequestParser& parser);

// The size of the next chunk of the body: a body's first chunk is at most
// one TLS record, and a chunk of a body of known length no larger than what
// is left of it (a small upload would otherwise allocate and clear a whole
// chunk for a few bytes). A body that fills its first chunk goes on in whole
// chunks. `expected_left`, when the reader expects a length the framing does
// not give (a chunked upload of a known size), is what is left of it: the
// chunk then takes one byte more, so that a longer body shows itself and
// the body's end is read with its last bytes.
[[nodiscard]] std::size_t body_chunk_size(const RequestParser& parser, bool started,
                                          std::optional<std::uint64_t> expected_left = std::nullopt);

}  // namespace quillvane::http::server
