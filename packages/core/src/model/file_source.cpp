#include <quillvane/model/file_source.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <quillvane/async/runtime.hpp>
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

// The buffer one read of `size` bytes fills: a whole chunk takes one of
// `buffers`, a shorter read a buffer of its own size.
std::shared_ptr<std::uint8_t[]> buffer_for(std::size_t size, ChunkBuffers& buffers) {
  return size == kFileChunkSize ? buffers.take() : std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

// One read of at most `size` bytes; an empty chunk means end of file.
Result<ByteChunk> read_chunk(const FileDescriptor& file, std::size_t size, ChunkBuffers& buffers) {
  std::shared_ptr<std::uint8_t[]> buffer = buffer_for(size, buffers);
  ssize_t n;
  do {
    n = ::read(file.get(), buffer.get(), size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(last_error());
  return ByteChunk(std::move(buffer), static_cast<std::size_t>(n));
}

// The same read, made only from what the system already holds in memory:
// none when it would have to wait for the disk, and none, with `unknowable`
// set, when the file system cannot tell. A range held in part gives the part.
std::optional<Result<ByteChunk>> read_chunk_now(const FileDescriptor& file, std::size_t size,
                                                ChunkBuffers& buffers, bool& unknowable) {
  std::shared_ptr<std::uint8_t[]> buffer = buffer_for(size, buffers);
  iovec target{buffer.get(), size};
  ssize_t n;
  do {
    n = ::preadv2(file.get(), &target, 1, -1, RWF_NOWAIT);  // -1: at the file's own position
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    unknowable = errno == EOPNOTSUPP;
    if (errno == EAGAIN || unknowable) return std::nullopt;
    return Result<ByteChunk>(fail(last_error()));
  }
  return Result<ByteChunk>(ByteChunk(std::move(buffer), static_cast<std::size_t>(n)));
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

}  // namespace

// An open file being read. Handed from the reading task to the stream, or
// from the stream to a new task; whoever holds it last says that the
// reading has ended.
struct FileReading {
  FileReading(FileDescriptor opened, std::optional<std::uint64_t> size)
      : file(std::move(opened)), known_size(size), buffers(std::make_shared<ChunkBuffers>()) {}
  FileReading(FileReading&&) = default;
  FileReading& operator=(FileReading&&) = delete;
  ~FileReading() {
    if (file) log::info(kTarget, "Finished reading file content ({} bytes)", total);
  }

  FileDescriptor file;
  std::optional<std::uint64_t> known_size;
  std::uint64_t total = 0;
  std::shared_ptr<ChunkBuffers> buffers;
  bool in_memory_known = true;  // false: the file system cannot tell what is in memory
};

// Where the reading task leaves a file for its stream to go on with.
struct FileHandover {
  std::mutex mutex;
  std::optional<FileReading> reading;
};

namespace {

// The next read. A file's known size bounds its reads: a small file takes a
// buffer of its own size, not a whole chunk, and the read that finds its end
// a small one (fresh large buffers cost page faults and, once freed, memory
// given back to the system, for every file). A file that has grown meanwhile
// is still read to its end. `now`: only from memory, and none when that
// would wait (nothing has been read then). A read error is logged here.
std::optional<Result<ByteChunk>> read_next(FileReading& r, bool now) {
  const bool at_known_end = r.known_size && r.total >= *r.known_size;
  std::size_t want = kFileChunkSize;
  if (at_known_end)
    want = kEndReadSize;
  else if (r.known_size)
    want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkSize, *r.known_size - r.total));
  std::optional<Result<ByteChunk>> chunk;
  if (now) {
    bool unknowable = false;
    chunk = read_chunk_now(r.file, want, *r.buffers, unknowable);
    if (unknowable) r.in_memory_known = false;
    if (!chunk) return std::nullopt;
  } else {
    chunk.emplace(read_chunk(r.file, want, *r.buffers));
  }
  if (at_known_end) r.known_size.reset();  // should the end not be here, the rest comes in whole chunks
  if (!*chunk)
    log::error(kTarget, "Failed to read file content: {}", chunk->error().text());
  else
    r.total += (*chunk)->size();
  return chunk;
}

// How many chunks the pool reads of a file, once a read in place would have
// waited, before it gives the file back to its stream to try again: a file
// read from the disk keeps its read-ahead, and one whose pages came into
// memory meanwhile (read ahead by the system, or briefly locked while
// written back) returns to its consumer's thread.
constexpr std::size_t kPoolRun = 32;

// Reads a file on the blocking pool, which is there for blocking calls: each
// read is made in place, and the task only leaves its thread while the
// channel is full. (Hopping to the pool and back for every chunk would wake
// a runtime thread per chunk for no work of its own.) After `run` chunks a
// regular file with more to come is left in `handover`, before the channel
// closes with this task, so that the stream finds it once it has taken
// what the channel holds; anything else (also a file whose file system
// cannot say what it holds in memory) is read to its end.
asio::awaitable<void> read_run(FileReading reading, async::Sender<FileChunkResult> tx,
                               std::shared_ptr<FileHandover> handover, std::size_t run) {
  FileReading r = std::move(reading);  // ended (and said so) before the channel closes
  for (std::size_t read = 0;; ++read) {
    if (read == run && r.in_memory_known && r.known_size && r.total < *r.known_size) {
      std::lock_guard lock(handover->mutex);
      handover->reading.emplace(std::move(r));
      co_return;
    }
    auto chunk = std::move(*read_next(r, false));
    if (!chunk) {
      FileChunkResult item(fail(std::move(chunk.error())));
      (void)co_await tx.send(std::move(item));  // a consumer that is gone is not reported
      co_return;
    }
    if (chunk->empty()) co_return;
    FileChunkResult item(std::move(*chunk));
    if (!co_await tx.send(std::move(item))) co_return;  // the consumer has gone
  }
}

// Opens the file and reads its first chunk on the pool: all of a small
// file. The rest of a larger regular file is left to the stream, which reads
// what is already in memory itself (see `next`).
asio::awaitable<void> read_file_chunks(std::filesystem::path path, async::Sender<FileChunkResult> tx,
                                       std::shared_ptr<FileHandover> handover) {
  auto opened = open_for_reading(path);
  if (!opened) {
    const Error& reason = opened.error();
    log::error(kTarget, "Failed to open {}: {}", path.string(), reason.text());
    FileChunkResult item(fail(Error(fmt::format("Failed to open {}: {}", path.string(), reason.text()), reason.code())));
    (void)co_await tx.send(std::move(item));  // a consumer that is gone is not reported
    co_return;
  }
  const std::optional<std::uint64_t> size = regular_file_size(*opened);
  co_await read_run(FileReading(std::move(*opened), size), std::move(tx), std::move(handover), 1);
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

// A file's chunks come from its reading task until that task leaves the
// file to the stream; from then on each call reads the next chunk itself,
// on the consumer's thread, as long as the file's pages are already in
// memory: the chunk is read where it is encrypted and sent, into a buffer
// still in that processor's cache, with no thread hand-over. A read that
// would wait for the disk hands the file to a task on the blocking pool for
// the next `kPoolRun` chunks.
asio::awaitable<std::optional<FileChunkResult>> FileContentStream::next() {
  if (ended_) co_return std::nullopt;
  if (reading_) {
    auto chunk = read_next(*reading_, true);
    if (chunk && *chunk && !(*chunk)->empty()) co_return std::optional<FileChunkResult>(std::move(*chunk));
    if (chunk) {
      // The end of the file, or its error: the last item.
      reading_.reset();
      ended_ = true;
      items_ = async::Receiver<ByteChunk>();
      if (*chunk) co_return std::nullopt;
      co_return std::optional<FileChunkResult>(std::move(*chunk));
    }
    // It would wait: the pool reads the next run of the file.
    auto [tx, rx] = async::channel<FileChunkResult>(kFileContentCapacity);
    items_ = std::move(rx);
    async::BlockingPool::shared().spawn(read_run(std::move(*reading_), std::move(tx), handover_, kPoolRun));
    reading_.reset();
  }
  std::optional<FileChunkResult> item;
  if (auto* file = std::get_if<async::Receiver<FileChunkResult>>(&items_)) {
    auto got = co_await file->receive();
    if (got) {
      item.emplace(std::move(*got));
    } else if (handover_) {
      // The task has ended, and the channel holds nothing more: did it
      // leave the rest of the file to the stream?
      {
        std::lock_guard lock(handover_->mutex);
        if (handover_->reading) {
          reading_ = std::make_shared<FileReading>(std::move(*handover_->reading));
          handover_->reading.reset();
        }
      }
      if (reading_) co_return co_await next();
    }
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
  // The stream's producer, owned by the pool it reads on. A stream has at
  // most one at a time (the next starts only once this one has left it the
  // file), and it ends at its next hand-over once the stream is dropped.
  (void)executor;  // the stream reads on the thread its consumer calls it on
  auto handover = std::make_shared<FileHandover>();
  async::BlockingPool::shared().spawn(read_file_chunks(std::move(path), std::move(tx), handover));
  FileContentStream stream(std::move(rx));
  stream.handover_ = std::move(handover);
  return stream;
}

}  // namespace quillvane::model
