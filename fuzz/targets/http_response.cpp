// The client's reader of answers, on a stream of the input's bytes: any
// bytes give an answer or an error, never a crash; how the bytes arrive (in
// pieces of any size) changes nothing of what is read (but which error a
// malformed answer reports); a body is never longer than the limit.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/client/response_reader.hpp"

#include "check.hpp"

namespace {

namespace asio = boost::asio;
namespace client = quillvane::http::client;

// The input's bytes, at most `step` of them a read (0: as many as asked),
// then the end of the stream.
class MemoryStream {
 public:
  MemoryStream(asio::any_io_executor executor, std::string_view bytes, std::size_t step)
      : executor_(std::move(executor)), bytes_(bytes), step_(step) {}

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (bytes_.empty()) {
            ec = asio::error::eof;
          } else {
            const std::size_t most = step_ == 0 ? bytes_.size() : std::min(step_, bytes_.size());
            n = asio::buffer_copy(b, asio::buffer(bytes_.data(), most));
            bytes_.remove_prefix(n);
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  asio::any_io_executor executor_;
  std::string_view bytes_;
  std::size_t step_;
};

// What a read gave, as one comparable text.
std::string outcome_text(const client::detail::ReadOutcome& out) {
  if (out.head_error) {
    fuzz::require(out.head_error->kind == client::TransportKind::Receive, "a head error is a receive error");
    return "head error";
  }
  std::string text = std::to_string(out.response.status) + "\n";
  for (const auto& [name, value] : out.response.headers) text += name + ": " + value + "\n";
  if (out.response.body) {
    text += "body " + std::to_string(out.response.body->size()) + ": " + *out.response.body;
  } else {
    fuzz::require(out.response.body.error().kind() == client::ClientError::Kind::Transport, "a body error is a transport error");
    text += "body error";
  }
  return text + (out.complete ? " complete" : "") + (out.keep_alive ? " keep-alive" : "");
}

client::detail::ReadOutcome read(std::string_view bytes, std::size_t step, std::optional<std::uint64_t> limit) {
  asio::io_context context;
  std::optional<client::detail::ReadOutcome> out;
  auto run = [&]() -> asio::awaitable<void> {
    MemoryStream stream(context.get_executor(), bytes, step);
    boost::beast::flat_buffer buffer;
    out = co_await client::detail::read_response_from(stream, buffer, "error sending request", limit);
  };
  asio::co_spawn(context, run(), asio::detached);
  context.run();
  fuzz::require(out.has_value(), "a read always ends");
  return std::move(*out);
}

}  // namespace

// The first byte gives the piece size (0: whole reads) and whether the body
// has a limit (of 0 to 127 bytes), the rest is what the peer sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] & 0x0F;
  std::optional<std::uint64_t> limit;
  if (data[0] & 0x80) limit = static_cast<std::uint64_t>(data[0] & 0x70) + (size > 1 ? data[1] % 16 : 0);
  const auto bytes = fuzz::text_of(data + 1, size - 1);

  const client::detail::ReadOutcome whole = read(bytes, 0, limit);
  const client::detail::ReadOutcome pieces = read(bytes, step, limit);
  fuzz::require(outcome_text(whole) == outcome_text(pieces), "the pieces the bytes come in change nothing");
  if (limit && whole.response.body) fuzz::require(whole.response.body->size() <= *limit, "a body keeps to the limit");
  if (whole.complete) fuzz::require(!whole.head_error && whole.response.body.has_value(), "a complete read has a body");
  return 0;
}
