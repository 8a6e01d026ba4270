// A request as the server's connections read it, from the input's bytes:
// the head with the connection's parser, the `Request` value made of it, and
// the body in the chunks the connection takes (fixed length or chunked),
// request after request while the connection is kept alive. Any bytes give
// requests or an error, never a crash; the pieces in which the bytes arrive
// change nothing (but which error a malformed head or body reports: the
// parser looks at an incomplete line only once more of it has come); a body
// of announced length is exactly that long.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/message_read.hpp"
#include "http/server/common/request.hpp"
#include "http/server/common/request_head.hpp"

#include "check.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace server = quillvane::http::server;
using boost::system::error_code;

// The input's bytes, at most `step` of them a read (0: as many as asked).
class MemoryStream {
 public:
  MemoryStream(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t most = step_ == 0 ? bytes_.size() : std::min(step_, bytes_.size());
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes_.data(), most));
    bytes_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

constexpr int kMostRequests = 8;

// Every request of the connection, as one text each; the last says how the
// reading ended.
std::vector<std::string> read_requests(std::string_view bytes, std::size_t step) {
  std::vector<std::string> out;
  MemoryStream stream(bytes, step);
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < kMostRequests; ++i) {
    server::RequestParser parser;
    quillvane::http::detail::ParserFeed feed;
    server::prepare_request_parser(parser);
    error_code ec;
    const std::size_t head_bytes = bhttp::read_header(stream, buffer, parser, ec);
    ec = quillvane::http::detail::checked_head(ec, head_bytes);
    if (ec) {
      out.push_back(parser.got_some() ? "head error" : "end");
      return out;
    }
    const server::Request request = server::request_of_head(parser);
    std::string text = request.method + " " + request.target + "\n";
    for (const auto& header : request.headers) text += header.name + ": " + header.value + "\n";
    text += "path " + std::string(request.path()) + "\n";
    for (const auto& [name, value] : server::decode_query(request.query())) text += name + "=" + value + "\n";
    const auto announced = parser.content_length();

    std::string body;
    bool started = false;
    // One buffer for every chunk: a chunk as large as the connection's takes
    // what arrives (filling it anew for each would cost more than the parse).
    static std::vector<std::uint8_t> chunk(server::kBodyChunkSize);
    while (!parser.is_done()) {
      const std::size_t room = server::body_chunk_size(parser, started);
      fuzz::require(room >= 1 && room <= chunk.size(), "a body chunk is 1 byte to 256 KiB");
      started = true;
      parser.get().body().data = chunk.data();
      parser.get().body().size = room;
      quillvane::http::detail::read_some(stream, buffer, parser, feed, ec);
      const std::size_t filled = room - parser.get().body().size;
      parser.get().body().data = nullptr;
      body.append(reinterpret_cast<const char*>(chunk.data()), filled);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec) break;
    }
    fuzz::require(body.size() <= bytes.size(), "a body is never more than what came");
    if (ec) {
      out.push_back(text + "body error after " + std::to_string(body.size()) + " bytes");
      return out;
    }
    if (announced) fuzz::require(body.size() == *announced, "a body of announced length is that long");
    out.push_back(text + "body " + body + (parser.get().keep_alive() ? "\nkeep-alive" : ""));
    if (!parser.get().keep_alive()) return out;
  }
  return out;
}

}  // namespace

// The first byte gives the size of the pieces (0: as many as asked), the
// rest is what the client sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] % 32;
  const auto bytes = fuzz::text_of(data + 1, size - 1);
  const std::vector<std::string> whole = read_requests(bytes, 0);
  fuzz::require(read_requests(bytes, step) == whole, "the pieces the bytes come in change nothing");
  return 0;
}
