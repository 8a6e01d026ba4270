#pragma once
// Feeding an HTTP parser (Boost.Beast 1.81) from a stream, for the server's
// requests and the client's answers alike. These are Beast's own read
// loops with two rules added, so that what a peer's bytes mean never
// depends on the pieces in which they arrive and no peer can trip one of
// the parser's assertions (the test build keeps them):
//
// - A head is bounded as a whole (`kHeadLimit`). Beast bounds the fields on
//   their own when the start line came whole in the first read and the whole
//   head when it did not, so a head a little over the limit was read or
//   refused by how it was cut.
// - Once the parser of a chunked body has asked for more, it is given five
//   bytes or more. After the last chunk's size line ("0\r\n") Beast takes
//   its next look for granted to hold at least five, and asserts; a peer
//   that sends the end of an empty chunked body a byte at a time gave it
//   three, then four. A chunked body that has not ended still has at least
//   its last chunk ("0\r\n\r\n") to come from the start of the line the
//   parser waits on, so waiting for five bytes never waits for bytes that a
//   well-formed body does not bring, nor holds back a byte of the body.
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "async/continuation.hpp"

namespace quillvane::http::detail {

inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kShortestChunkedEnd = 5;  // "0\r\n\r\n"
inline constexpr std::size_t kMostReadAtOnce = 64 * 1024;

// The outcome of reading a head of `head_bytes` bytes: a head over the
// limit is refused as Beast refuses one, whatever pieces it came in.
inline boost::system::error_code checked_head(const boost::system::error_code& ec, std::size_t head_bytes) {
  if (!ec && head_bytes > kHeadLimit) return boost::beast::http::error::header_limit;
  return ec;
}

// What the reads of one message remember between them: whether the
// parser's last look at the bytes ended asking for more. It then stopped in
// a line it could not finish (a chunk's size line, or the trailer after the
// last chunk), and every byte it left is of that line, none of the body's.
class ParserFeed {
 public:
  // Whether the parser may be given the `buffered` bytes now.
  template <bool isRequest>
  bool may_parse(const boost::beast::http::basic_parser<isRequest>& parser, std::size_t buffered) const {
    if (buffered == 0) return false;
    const bool in_chunked_body = parser.is_header_done() && parser.chunked() && !parser.is_done();
    return !(in_chunked_body && wants_more_) || buffered >= kShortestChunkedEnd;
  }

  // Hands the buffered bytes to the parser; returns how many it took.
  template <bool isRequest>
  std::size_t put(boost::beast::http::basic_parser<isRequest>& parser, boost::beast::flat_buffer& buffer,
                  boost::system::error_code& ec) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    wants_more_ = ec == boost::beast::http::error::need_more;
    return used;
  }

 private:
  bool wants_more_ = false;
};

// The end of the stream while a message is read: the parser decides
// whether the message is complete; no message begun is `end_of_stream`.
template <bool isRequest>
boost::system::error_code at_end_of_stream(boost::beast::http::basic_parser<isRequest>& parser) {
  if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
  boost::system::error_code ec;
  parser.put_eof(ec);
  return ec;
}

// Like `http::read_some`: parses what is buffered, and reads (once per
// turn) until the parser has taken something or reading fails; on a
// non-blocking stream that ends with `would_block` once nothing more has
// arrived. Returns the bytes the parser took.
template <class SyncReadStream, bool isRequest>
std::size_t read_some(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                      boost::beast::http::basic_parser<isRequest>& parser, ParserFeed& feed,
                      boost::system::error_code& ec) {
  std::size_t used = 0;
  ec = {};
  for (;;) {
    if (feed.may_parse(parser, buffer.size())) {
      used += feed.put(parser, buffer, ec);
      if (ec != boost::beast::http::error::need_more) return used;
      ec = {};
    }
    const std::size_t n = stream.read_some(buffer.prepare(boost::beast::read_size(buffer, kMostReadAtOnce)), ec);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      ec = at_end_of_stream(parser);
      return used;
    }
    if (ec) return used;
  }
}

// The same, waiting for the stream's bytes.
template <class AsyncReadStream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> async_read_some(
    AsyncReadStream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser,
    ParserFeed& feed) {
  boost::system::error_code ec;
  for (;;) {
    if (feed.may_parse(parser, buffer.size())) {
      (void)feed.put(parser, buffer, ec);
      if (ec != boost::beast::http::error::need_more) co_return ec;
    }
    auto [read_error, n] = co_await stream.async_read_some(
        buffer.prepare(boost::beast::read_size(buffer, kMostReadAtOnce)), async::awaitable_tuple());
    buffer.commit(n);
    if (read_error == boost::asio::error::eof) co_return at_end_of_stream(parser);
    if (read_error) co_return read_error;
  }
}

// Like `http::async_read` after the head: the rest of the message.
template <class AsyncReadStream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> async_read_rest(
    AsyncReadStream& stream, boost::beast::flat_buffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(true);
  ParserFeed feed;
  while (!parser.is_done()) {
    if (auto ec = co_await async_read_some(stream, buffer, parser, feed)) co_return ec;
  }
  co_return boost::system::error_code();
}

}  // namespace quillvane::http::detail
