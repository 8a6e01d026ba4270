// The upload body of one offered file.
#include "send_body.hpp"

#include <utility>

#include <quillvane/model/file_source.hpp>

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
using quillvane::http::client::BodyChunk;
using quillvane::http::client::BodyStream;

// State of one body, shared by the successive next_chunk calls. The builders below fill exactly
// one of content, text and bytes; next_chunk tries bytes, then content, then text.
struct CountedBody {
  std::optional<quillvane::model::FileContentStream> content;  // a file
  std::optional<std::string> text;                            // a text, until handed over
  std::optional<quillvane::model::ByteChunk> bytes;           // content read ahead, until handed over
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::uint64_t already_sent = 0;
  std::uint64_t counted = 0;

  // Stores a running total, not an increment: with already_sent 1000, chunks of 300 and 200 bytes
  // make progress read 1300, then 1500.
  void count(std::size_t bytes) {
    counted += bytes;
    progress->store(already_sent + counted, std::memory_order_relaxed);
  }
};

// Taking the pointer by value keeps the state alive in the coroutine frame while a read is
// suspended. An empty optional ends the body.
asio::awaitable<BodyStream::Item> next_chunk(std::shared_ptr<CountedBody> body) {
  if (body->bytes) {
    quillvane::model::ByteChunk bytes = std::move(*body->bytes);
    // A moved-from optional still holds a value, so without the reset the next call would enter
    // this branch again instead of ending the body.
    body->bytes.reset();
    // Empty content ends the body without a chunk, whereas an empty text still yields one chunk of
    // length 0.
    if (bytes.size() == 0) co_return std::nullopt;
    body->count(bytes.size());
    co_return quillvane::Result<BodyChunk>(BodyChunk{bytes.owner(), bytes.bytes(), true});
  }
  if (!body->content) {
    if (!body->text) co_return std::nullopt;
    // The chunk's span points into this string, so the chunk shares its ownership; moving the
    // shared_ptr later leaves the characters in place.
    auto text = std::make_shared<const std::string>(std::move(*body->text));
    body->text.reset();
    body->count(text->size());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    co_return quillvane::Result<BodyChunk>(BodyChunk{std::move(text), bytes, true});
  }
  auto item = co_await body->content->next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return quillvane::Result<BodyChunk>(quillvane::fail(std::move(item->error())));
  // Counted on handover, so a read error adds nothing.
  body->count((*item)->size());
  co_return quillvane::Result<BodyChunk>(BodyChunk{(*item)->owner(), (*item)->bytes()});
}

}  // namespace

BodyStream upload_body(OfferSource source, std::shared_ptr<std::atomic<std::uint64_t>> progress,
                       std::uint64_t already_sent, const asio::any_io_executor& executor) {
  auto body = std::make_shared<CountedBody>();
  body->progress = std::move(progress);
  body->already_sent = already_sent;
  if (auto* path = std::get_if<OfferSource::Path>(&source.value)) {
    body->content.emplace(quillvane::model::open_file_content(
        quillvane::model::FileContentSource::from_path(std::filesystem::path(std::move(path->path))), executor));
  } else {
    body->text = std::move(std::get<OfferSource::Text>(source.value).text);
  }
  return BodyStream([body] { return next_chunk(body); });
}

BodyStream upload_body_of(quillvane::model::ByteChunk content, std::shared_ptr<std::atomic<std::uint64_t>> progress,
                          std::uint64_t already_sent) {
  auto body = std::make_shared<CountedBody>();
  body->progress = std::move(progress);
  body->already_sent = already_sent;
  body->bytes = std::move(content);
  return BodyStream([body] { return next_chunk(body); });
}

}  // namespace tallowmere_cli::app
