#include <quillvane/model/file_source.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/platform/file_descriptor.hpp>

namespace quillvane::model {

namespace {

constexpr const char* kTarget = "quillvane::model::transfer";

using platform::FileDescriptor;

// The failed call's error: the system's message and code, as the content's
// error items carry them.
Error last_error() {
  const std::error_code code(errno, std::system_category());
  return Error(code.message(), code);
}

Result<FileDescriptor> open_for_reading(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error());
  return FileDescriptor(fd);
}

// The whole-chunk buffers of one file's reading, each used again once no
// chunk holds it: a fresh 512 KiB buffer per read left the freed ones with
// the C library, in the arena of whichever pool thread had read them, many
// megabytes for one large file. Shared by the reader and the chunks it made,
// so it lives as long as any of them.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  std::shared_ptr<std::uint8_t[]> take() {
    std::unique_ptr<std::uint8_t[]> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer.reset(new std::uint8_t[kFileChunkSize]);
    return std::shared_ptr<std::uint8_t[]>(buffer.release(), Return{shared_from_this()});
  }

 private:
  // As many as can be in use at once: the chunks in the channel, the one the
  // consumer sends, the one being read; beyond that a buffer is freed.
  static constexpr std::size_t kKept = kFileContentCapacity + 2;

  struct Return {
    std::shared_ptr<ChunkBuffers> owner;
    void operator()(std::uint8_t* data) const {
      std::unique_ptr<std::uint8_t[]> buffer(data);
      std::lock_guard lock(owner->mutex_);
      if (owner->free_.size() < kKept) owner->free_.push_back(std::move(buffer));
    }
  };

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// One read of at most `size` bytes; an empty chunk means end of file. A read
// of a whole chunk takes a buffer of `buffers`, a shorter one a buffer of its
// own size.
Result<ByteChunk> read_chunk(const FileDescriptor& file, std::size_t size, ChunkBuffers& buffers) {
  std::shared_ptr<std::uint8_t[]> buffer =
      size == kFileChunkSize ? buffers.take() : std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]);
  ssize_t n;
  do {
    n = ::read(file.get(), buffer.get(), size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(last_error());
  return ByteChunk(std::move(buffer), static_cast<std::size_t>(n));
}

// The size of a regular file as it was opened; none for other kinds, whose
// size says nothing about their content.
std::optional<std::uint64_t> regular_file_size(const FileDescriptor& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The read that finds the end of a file read to its known size.
constexpr std::size_t kEndReadSize = 4096;

// Runs on the blocking pool, which is there for blocking calls: each read is
// made in place, and the task only leaves its thread while the channel is
// full. (Hopping to the pool and back for every chunk would wake a runtime
// thread per chunk for no work of its own.) A file's known size bounds its
// reads: a small file takes a buffer of its own size, not a whole chunk, and
// the read that finds its end a small one (fresh large buffers cost page
// faults and, once freed, memory given back to the system, for every file).
// A file that has grown meanwhile is still read to its end.
asio::awaitable<void> read_file_chunks(std::filesystem::path path, async::Sender<FileChunkResult> tx) {
  auto opened = open_for_reading(path);
  if (!opened) {
    const Error& reason = opened.error();
    log::error(kTarget, "Failed to open {}: {}", path.string(), reason.text());
    FileChunkResult item(fail(Error(fmt::format("Failed to open {}: {}", path.string(), reason.text()), reason.code())));
    (void)co_await tx.send(std::move(item));  // a consumer that is gone is not reported
    co_return;
  }
  const FileDescriptor file = std::move(*opened);
  std::optional<std::uint64_t> known_size = regular_file_size(file);
  std::uint64_t total = 0;
  const auto buffers = std::make_shared<ChunkBuffers>();
  for (;;) {
    std::size_t want = kFileChunkSize;
    if (known_size) {
      if (total < *known_size) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkSize, *known_size - total));
      } else {
        want = kEndReadSize;
        known_size.reset();  // should the end not be here, the rest comes in whole chunks
      }
    }
    auto chunk = read_chunk(file, want, *buffers);
    if (!chunk) {
      log::error(kTarget, "Failed to read file content: {}", chunk.error().text());
      FileChunkResult item(fail(std::move(chunk.error())));
      (void)co_await tx.send(std::move(item));
      break;
    }
    if (chunk->empty()) break;
    total += chunk->size();
    FileChunkResult item(std::move(*chunk));
    const bool accepted = co_await tx.send(std::move(item));
    if (!accepted) break;  // the consumer has gone
  }
  log::info(kTarget, "Finished reading file content ({} bytes)", total);
}

}  // namespace

ByteChunk::ByteChunk(std::shared_ptr<const std::uint8_t[]> data, std::size_t size)
    : owner_(data), bytes_(data.get(), size) {}

ByteChunk::ByteChunk(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = std::span<const std::uint8_t>(owned->data(), owned->size());
  owner_ = std::move(owned);
}

ByteChunk ByteChunk::copy_of(std::string_view text) {
  return ByteChunk(std::vector<std::uint8_t>(text.begin(), text.end()));
}

asio::awaitable<std::optional<FileChunkResult>> FileContentStream::next() {
  if (ended_) co_return std::nullopt;
  std::optional<FileChunkResult> item;
  if (auto* file = std::get_if<async::Receiver<FileChunkResult>>(&items_)) {
    auto got = co_await file->receive();
    if (got) item.emplace(std::move(*got));
  } else {
    auto got = co_await std::get<async::Receiver<ByteChunk>>(items_).receive();
    if (got) item.emplace(std::move(*got));
  }
  // Nothing follows an error, whatever the source still holds.
  if (!item || !item->has_value()) {
    ended_ = true;
    items_ = async::Receiver<ByteChunk>();
  }
  co_return item;
}

FileContentStream open_file_content(FileContentSource source, const asio::any_io_executor& executor) {
  if (auto* stream = std::get_if<FileContentSource::ByteStream>(&source.value)) {
    log::info(kTarget, "Reading file content via byte stream from application");
    return FileContentStream(std::move(stream->chunks));
  }
  auto& path = std::get<FileContentSource::Path>(source.value).path;
  log::info(kTarget, "Reading file content from path: {}", path.string());
  auto [tx, rx] = async::channel<FileChunkResult>(kFileContentCapacity);
  // The consumer's executor is not needed: the reading task has the pool's.
  // Detached, as the stream's producer: nothing waits for it, since it
  // touches only its own file and channel and ends at its next hand-over once
  // the stream is dropped.
  (void)executor;
  async::spawn_detached(async::BlockingPool::shared().executor(), read_file_chunks(std::move(path), std::move(tx)));
  return FileContentStream(std::move(rx));
}

}  // namespace quillvane::model
