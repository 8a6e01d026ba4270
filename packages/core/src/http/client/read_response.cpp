// Reading one answer: the head, then the whole body.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <quillvane/async/continuation.hpp>
#include "http/client/connection.hpp"

namespace quillvane::http::client::detail {

namespace http = beast::http;

namespace {
std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "connection closed before message completed";
  return ec.message();
}
}  // namespace

asio::awaitable<ReadOutcome> read_response(std::shared_ptr<Connection> connection, std::string url,
                                           std::optional<std::uint64_t> body_limit) {
  ReadOutcome out;
  for (;;) {
    http::response_parser<http::string_body> parser;
    if (body_limit) parser.body_limit(*body_limit);
    auto [ec, n] =
        co_await http::async_read_header(*connection, connection->buffer, parser, async::awaitable_tuple());
    // A length announced over the limit fails with the head: the peer
    // answered, so it is the body's error, as it would be for a chunked one.
    const bool over_limit = ec == http::error::body_limit && parser.is_header_done();
    if (ec && !over_limit) {
      out.head_error =
          TransportError{TransportKind::Receive, Error(send_error_text(url), Error(read_error_text(ec)))};
      co_return out;
    }
    unsigned status = parser.get().result_int();
    // An interim answer (100 Continue and the like) precedes the real one.
    if (status >= 100 && status < 200 && status != 101) continue;

    out.response.status = static_cast<std::uint16_t>(status);
    for (const auto& field : parser.get())
      out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (connection->tls()) out.response.tls_info = TlsInfo{connection->peer_certificate};
    out.response.remote_address = connection->remote_address;

    if (over_limit) {
      out.response.body = std::unexpected(ClientError::transport(
          TransportKind::Body, Error("error reading a body from connection", Error(read_error_text(ec)))));
      co_return out;
    }
    if (!parser.is_done()) {
      auto [body_ec, body_n] =
          co_await http::async_read(*connection, connection->buffer, parser, async::awaitable_tuple());
      if (body_ec) {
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
