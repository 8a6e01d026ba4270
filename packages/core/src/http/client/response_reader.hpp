#pragma once
// Reading one answer: the head (after any interim 1xx answer), then the whole
// body, at most `body_limit` bytes of it. A template over the stream, so that
// the client reads its connections with it and the response fuzz target a
// stream of bytes in memory. Internal to the client.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "async/continuation.hpp"
#include <quillvane/http/client/client.hpp>
#include "http/message_read.hpp"

namespace quillvane::http::client::detail {

// The outcome of reading an answer; `head_error` when no head arrived.
struct ReadOutcome {
  std::optional<TransportError> head_error;
  HttpResponse response;
  bool complete = false;  // the body was read to its end
  bool keep_alive = false;
};

inline std::string read_error_text(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::ssl::error::stream_truncated)
    return "connection closed before message completed";
  return ec.message();
}

// `send_error`: the top text of a head that could not be read (it names the
// request's URL), or what makes it, called only then: every answer that
// arrives would otherwise pay for a text that is not used. The answer's TLS
// and address details are the caller's.
template <class Stream, class SendError>
boost::asio::awaitable<ReadOutcome> read_response_from(Stream& stream, boost::beast::flat_buffer& buffer,
                                                       SendError send_error,
                                                       std::optional<std::uint64_t> body_limit) {
  namespace bhttp = boost::beast::http;
  ReadOutcome out;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    if (body_limit) parser.body_limit(*body_limit);
    auto [header_error, head_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, async::awaitable_tuple());
    const auto ec = http::detail::checked_head(header_error, head_bytes);
    // A length announced over the limit fails with the head: the peer
    // answered, so it is the body's error, as it would be for a chunked one.
    const bool over_limit = ec == bhttp::error::body_limit && parser.is_header_done();
    if (ec && !over_limit) {
      std::string text;
      if constexpr (std::is_invocable_v<SendError&>)
        text = send_error();
      else
        text = std::string(send_error);
      out.head_error = TransportError{TransportKind::Receive, Error(std::move(text), Error(read_error_text(ec)))};
      co_return out;
    }
    unsigned status = parser.get().result_int();
    // An interim answer (100 Continue and the like) precedes the real one.
    if (status >= 100 && status < 200 && status != 101) continue;

    out.response.status = static_cast<std::uint16_t>(status);
    for (const auto& field : parser.get())
      out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    if (over_limit) {
      out.response.body = std::unexpected(ClientError::transport(
          TransportKind::Body, Error("error reading a body from connection", Error(read_error_text(ec)))));
      co_return out;
    }
    if (!parser.is_done()) {
      if (const auto body_ec = co_await http::detail::async_read_rest(stream, buffer, parser)) {
        out.response.body = std::unexpected(ClientError::transport(
            TransportKind::Body, Error("error reading a body from connection", Error(read_error_text(body_ec)))));
        co_return out;
      }
    }
    out.keep_alive = parser.get().keep_alive();
    out.response.body = std::move(parser.get().body());
    out.complete = true;
    co_return out;
  }
}

}  // namespace quillvane::http::client::detail
