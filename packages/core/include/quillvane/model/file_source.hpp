#pragma once
// The bytes of a file that the core sends: from a file on disk, read in
// chunks by a background task, or from a byte stream the application feeds.
// Either way the consumer gets the same `FileContentStream`.
//
//   auto content = open_file_content(FileContentSource::from_path(path), executor);
//   while (auto item = co_await content.next()) {
//     if (!*item) { /* item->error(): the content failed; nothing follows */ }
//     else send(item->value().bytes());
//   }
//
// At most `kFileContentCapacity` chunk results wait between the reading task
// and the consumer, so memory per open file stays near capacity × chunk size.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quillvane/async/channel.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::model {

namespace asio = boost::asio;

inline constexpr std::size_t kFileChunkSize = 524288;  // the most one read asks for
inline constexpr std::size_t kFileContentCapacity = 4;  // chunk results in flight

// A shared, immutable run of bytes; copies share the same storage.
class ByteChunk {
 public:
  ByteChunk() = default;
  // The first `size` bytes of `data`.
  ByteChunk(std::shared_ptr<const std::uint8_t[]> data, std::size_t size);
  explicit ByteChunk(std::vector<std::uint8_t> bytes);
  static ByteChunk copy_of(std::string_view text);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Keeps `bytes()` alive, e.g. for a body frame that outlives this value.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// A chunk, or the I/O failure that ends the content: the error keeps the
// system's code (`error().code()`) beside its message (`error().text()`).
using FileChunkResult = Result<ByteChunk>;

class FileContentSource {
 public:
  // A file-system path to read.
  struct Path {
    explicit Path(std::filesystem::path p) : path(std::move(p)) {}
    std::filesystem::path path;
  };
  // Chunks the application sends itself; it closes the channel (drops every
  // sender) at the end. Cannot carry an error.
  struct ByteStream {
    explicit ByteStream(async::Receiver<ByteChunk> r) : chunks(std::move(r)) {}
    async::Receiver<ByteChunk> chunks;
  };

  static FileContentSource from_path(std::filesystem::path path) { return FileContentSource(Path(std::move(path))); }
  static FileContentSource from_stream(async::Receiver<ByteChunk> chunks) {
    return FileContentSource(ByteStream(std::move(chunks)));
  }
  explicit FileContentSource(Path p) : value(std::move(p)) {}
  explicit FileContentSource(ByteStream s) : value(std::move(s)) {}

  std::variant<Path, ByteStream> value;
};

struct FileReading;
struct FileHandover;

// The chunk results of one source, in order; owned and movable. Dropping it
// stops a reading task at its next hand-over.
class FileContentStream {
 public:
  FileContentStream(FileContentStream&&) noexcept = default;
  FileContentStream& operator=(FileContentStream&&) noexcept = default;

  // The next item, or nullopt at the end of the content. An error item is
  // the last item.
  asio::awaitable<std::optional<FileChunkResult>> next();

 private:
  friend FileContentStream open_file_content(FileContentSource source, const asio::any_io_executor& executor);
  explicit FileContentStream(std::variant<async::Receiver<FileChunkResult>, async::Receiver<ByteChunk>> items)
      : items_(std::move(items)) {}
  std::variant<async::Receiver<FileChunkResult>, async::Receiver<ByteChunk>> items_;
  bool ended_ = false;
  // A file's reading task may leave the rest of the file here, for the
  // stream to read itself (see `next`).
  std::shared_ptr<FileHandover> handover_;
  std::shared_ptr<FileReading> reading_;
};

// Opens the content of `source`. Never fails itself: a file that cannot be
// opened or read shows up as an error item. A path source starts a reading
// task owned by async::BlockingPool::shared(), whose threads are there for
// blocking reads; it ends when the file ends or the stream is dropped. Of a
// regular file larger than one chunk, the stream itself reads what is already
// in memory, on its consumer's thread. `executor` is the consumer's and is not
// needed by either kind of source.
[[nodiscard]] FileContentStream open_file_content(FileContentSource source, const asio::any_io_executor& executor);

}  // namespace quillvane::model
