// Writing one request: the head, then a fixed body or a streamed body in
// chunked transfer encoding.
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "async/continuation.hpp"
#include "http/client/connection.hpp"

namespace quillvane::http::client::detail {

namespace http = beast::http;

namespace {
WriteOutcome finished() {
  WriteOutcome out;
  out.done = true;
  return out;
}

template <class Body>
void fill_head(http::request<Body>& head, const HttpRequest& request, const Target& target) {
  head.method_string(request.method);
  head.target(target.path_and_query);
  head.version(11);
  head.set(http::field::host, target.host_header);
  head.set(http::field::accept, "*/*");
  for (const auto& [name, value] : request.headers) head.set(name, value);
}
// The head's bytes as Beast writes them.
std::string head_text(http::request<http::empty_body>& head) {
  http::request_serializer<http::empty_body> serializer(head);
  serializer.split(true);
  std::string text;
  boost::system::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      text += beast::buffers_to_string(buffers);
      serializer.consume(asio::buffer_size(buffers));
    });
  }
  return text;
}

}  // namespace

std::string streamed_head_text(const HttpRequest& request, const Target& target) {
  if (!request.headers.empty()) {
    http::request<http::empty_body> head;
    fill_head(head, request, target);
    head.chunked(true);
    return head_text(head);
  }
  // Without headers of its own (every upload) the head is written straight
  // as Beast writes it: its fields and serializer cost more than the rest of
  // a small upload's request.
  constexpr std::string_view kVersion = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kRest = "\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string text;
  text.reserve(request.method.size() + 1 + target.path_and_query.size() + kVersion.size() +
               target.host_header.size() + kRest.size());
  text += request.method;
  text += ' ';
  text += target.path_and_query;
  text += kVersion;
  text += target.host_header;
  text += kRest;
  return text;
}

namespace {

const std::string& chunk_last_text() {
  static const std::string text = beast::buffers_to_string(http::make_chunk_last());
  return text;
}

const std::string& no_text() {
  static const std::string text;
  return text;
}
// Writes a small TLS write at once when the socket takes it whole without
// waiting: true then. Otherwise nothing has been written (the engine keeps
// what it has sent of a record and expects the same bytes again), and the
// caller writes it the asynchronous way. Saves a small request the
// asynchronous step, and with it a turn of the event loop.
template <class Buffers>
bool write_now(Connection& connection, const Buffers& buffers, async::TransferProgress* progress) {
  constexpr std::size_t kAtOnce = 16 * 1024;  // what the socket's engine writes as one record
  const std::size_t size = asio::buffer_size(buffers);
  if (!connection.tls() || size > kAtOnce) return false;
  boost::system::error_code ec;
  const std::size_t n = connection.tls_socket().write_some(buffers, ec);
  if (ec || n != size) return false;
  if (progress != nullptr) progress->add(n);
  return true;
}
}  // namespace

asio::awaitable<WriteOutcome> write_request(std::shared_ptr<Connection> connection,
                                            std::shared_ptr<HttpRequest> request, const Target& target,
                                            const std::string& url, async::TransferProgress* progress) {
  // A write cut short because the answer has already ended the exchange (or
  // a limit closed the socket) is no failure of its own: the cancellation
  // goes on to the caller, and the read's outcome decides.
  auto socket_failure = [&](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    WriteOutcome out;
    out.error = TransportError{TransportKind::Send, Error(send_error_text(url), Error(ec.message()))};
    return out;
  };
  auto* stream = std::get_if<BodyStream>(&request->body);
  if (stream == nullptr) {
    http::request<http::string_body> message;
    fill_head(message, *request, target);
    if (auto* text = std::get_if<std::string>(&request->body)) message.body() = std::move(*text);
    message.prepare_payload();
    if (message.body().empty()) message.content_length(0);
    auto [ec, n] = co_await http::async_write(*connection, message, async::awaitable_tuple());
    if (ec) co_return socket_failure(ec);
    co_return finished();
  }

  // The head waits for the body's first chunk, and a last chunk takes the
  // body's end along: a small body goes out as one write (one TLS record,
  // one send) instead of three.
  std::string pending = streamed_head_text(*request, target);
  bool ended = false;
  for (;;) {
    BodyStream::Item item;
    try {
      item = co_await stream->next();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the call gave up on the request
      item = Result<BodyChunk>(fail(e.what()));
    } catch (const std::exception& e) {
      item = Result<BodyChunk>(fail(e.what()));
    }
    if (!item) break;
    if (!*item) {
      WriteOutcome out;
      out.body_failed = true;
      out.error = TransportError{TransportKind::Send, Error(send_error_text(url), Error("error reading the request body",
                                                                                       std::move(item->error())))};
      co_return out;
    }
    const auto& bytes = (*item)->bytes;
    ended = (*item)->last;
    if (bytes.empty()) {  // an empty chunk would end the body
      if (ended) break;
      continue;
    }
    // Counted as each piece of the chunk reaches the socket (a write takes
    // at most 64 KiB), not only when the whole chunk has.
    std::size_t counted = 0;
    auto count_written = [progress, &counted](const boost::system::error_code& ec, std::size_t written) {
      if (progress != nullptr) {
        progress->add(written - counted);
        counted = written;
      }
      return asio::transfer_all()(ec, written);
    };
    const std::string& last = ended ? chunk_last_text() : no_text();
    const auto buffers = beast::buffers_cat(asio::const_buffer(pending.data(), pending.size()),
                                            http::make_chunk(asio::const_buffer(bytes.data(), bytes.size())),
                                            asio::const_buffer(last.data(), last.size()));
    if (!write_now(*connection, buffers, progress)) {
      if (progress != nullptr) progress->set_waiting(true);
      auto [ec, n] = co_await asio::async_write(*connection, buffers, count_written, async::awaitable_tuple());
      if (progress != nullptr) progress->set_waiting(false);
      if (ec) co_return socket_failure(ec);
    }
    pending.clear();
    if (ended) co_return finished();
  }
  pending += chunk_last_text();
  const asio::const_buffer end(pending.data(), pending.size());
  if (!write_now(*connection, end, progress)) {
    auto [ec, n] = co_await asio::async_write(*connection, end, async::awaitable_tuple());
    if (ec) co_return socket_failure(ec);
  }
  co_return finished();
}

}  // namespace quillvane::http::client::detail
