#include "http/server/common/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include "async/stall.hpp"
#include <quillvane/log/log.hpp>
#include <quillvane/util/duration.hpp>

namespace quillvane::http::server {

namespace asio = boost::asio;

namespace {

UploadFailure::Kind failure_kind(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::ChecksumMismatch: return UploadFailure::Kind::ChecksumMismatch;
    case UploadOutcome::Stalled: return UploadFailure::Kind::Stalled;
    case UploadOutcome::Success:
    case UploadOutcome::Failure: break;
  }
  return UploadFailure::Kind::Failed;
}

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One block of the write buffer, shared with the pool job that writes it.
struct Block {
  explicit Block(std::size_t capacity) : data(new std::uint8_t[capacity]), capacity(capacity) {}
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity;
  std::size_t size = 0;
};

// Writes all of `size` bytes, retrying after signals and short writes; the
// errno of a failure, else 0.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The pool job of one full block while the writer fills the next one;
// reports its outcome.
asio::awaitable<void> write_block(std::shared_ptr<UploadFileHandle> file, std::shared_ptr<Block> block,
                                  async::OneshotSender<Result<void>> done) {
  auto job = [file, block]() -> Result<void> {
    const int code = write_all(file->get(), block->data.get(), block->size);
    if (code == 0) return {};
    return fail(os_error(code).context("Failed to write file"));
  };
  Result<void> result;
  try {
    result = co_await async::BlockingPool::shared().run(std::move(job));
  } catch (const std::exception& e) {
    result = fail(Error(e.what()).context("Failed to write file"));
  }
  done.send(std::move(result));
}

timespec to_timespec(const std::optional<model::FileTime>& time) {
  timespec ts{};
  if (!time) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  ts.tv_sec = static_cast<time_t>(time->seconds);
  ts.tv_nsec = static_cast<long>(time->nanoseconds);
  return ts;
}

// Two blocks: one fills while the pool writes the other. A full block is
// handed on only once more bytes need the room, so the last block, and with
// it every file of one block, is written by `flush` on the writer's own
// thread: there is nothing left to overlap it with.
class BlockWriter {
 public:
  // The block writes count among `tasks`, the writer's own owner's.
  BlockWriter(asio::any_io_executor executor, async::TaskTracker tasks, std::shared_ptr<UploadFileHandle> file,
              std::size_t capacity)
      : executor_(std::move(executor)), tasks_(std::move(tasks)), file_(std::move(file)) {
    blocks_[0] = std::make_shared<Block>(capacity);
  }

  // Copies `bytes` into the buffer, handing each full block to the pool.
  asio::awaitable<Result<void>> append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_[current_]->size == blocks_[current_]->capacity) {
        if (auto submitted = co_await submit(); !submitted) co_return submitted;
      }
      Block& block = *blocks_[current_];
      const std::size_t n = std::min(bytes.size(), block.capacity - block.size);
      std::memcpy(block.data.get() + block.size, bytes.data(), n);
      block.size += n;
      bytes = bytes.subspan(n);
    }
    co_return Result<void>();
  }

  // Waits for the write in flight, then writes what is buffered, here.
  asio::awaitable<Result<void>> flush() {
    if (auto settled = co_await wait_in_flight(); !settled) co_return settled;
    Block& block = *blocks_[current_];
    if (block.size == 0) co_return Result<void>();
    if (const int code = write_all(file_->get(), block.data.get(), block.size); code != 0)
      co_return fail(os_error(code).context("Failed to flush file"));
    block.size = 0;
    co_return Result<void>();
  }

  // Waits for a write still running (the file must not be left to it). Its
  // outcome is dropped: the caller is already failing the upload for
  // another reason.
  asio::awaitable<void> settle() { (void)co_await wait_in_flight(); }

 private:
  asio::awaitable<Result<void>> wait_in_flight() {
    if (!in_flight_) co_return Result<void>();
    auto result = co_await in_flight_->receive();
    in_flight_.reset();
    if (!result) co_return fail(Error("write abandoned").context("Failed to write file"));
    co_return std::move(*result);
  }

  asio::awaitable<Result<void>> submit() {
    if (auto settled = co_await wait_in_flight(); !settled) co_return settled;
    auto [tx, rx] = async::oneshot<Result<void>>();
    in_flight_.emplace(std::move(rx));
    // Joined through its one-shot too: the writer waits for every block it
    // started (flush or settle) before it ends, so at most one is in flight.
    tasks_.spawn(executor_, write_block(file_, blocks_[current_], std::move(tx)));
    current_ = 1 - current_;
    if (!blocks_[current_]) blocks_[current_] = std::make_shared<Block>(blocks_[1 - current_]->capacity);
    blocks_[current_]->size = 0;
    co_return Result<void>();
  }

  asio::any_io_executor executor_;
  async::TaskTracker tasks_;
  std::shared_ptr<UploadFileHandle> file_;
  std::shared_ptr<Block> blocks_[2];
  int current_ = 0;
  std::optional<async::OneshotReceiver<Result<void>>> in_flight_;
};

// The end of a written file: its size checked, its times set. It was empty
// when writing began and took every byte from the start, so its length is
// already the bytes received.
std::optional<std::string> finish_file(const UploadFileHandle& file, std::uint64_t received,
                                       std::uint64_t expected_size, const model::FileTimes& times) {
  if (received != expected_size) return fmt::format("Expected {} bytes, received {}", expected_size, received);
  if (times.modified || times.accessed) {
    const timespec stamps[2] = {to_timespec(times.accessed), to_timespec(times.modified)};
    if (::futimens(file.get(), stamps) != 0)
      log::warn(kSaveTarget, "Could not set file timestamps: {}", os_error(errno).text());
  }
  return std::nullopt;
}

// The token counts the writer among the server run's tasks while its frame lives.
asio::awaitable<void> run_file_writer(UploadDestination destination, async::Receiver<ChunkBatch> chunks,
                                      std::uint64_t expected_size,
                                      std::optional<async::Sender<std::uint64_t>> progress, model::FileTimes times,
                                      bool hash, async::OneshotSender<WriterResult> result,
                                      async::TaskTracker tasks, async::TaskTracker::Token token) {
  (void)token;
  WriterResult outcome;
  try {
    outcome = co_await write_upload_file(std::move(destination), std::move(chunks), expected_size,
                                         std::move(progress), times, hash, std::move(tasks));
  } catch (const std::exception& e) {
    outcome = WriterResult{.error = std::string(e.what()), .digest = std::nullopt};
  }
  (void)result.send(std::move(outcome));  // nobody may be listening any more
}

// The body of one upload as it is read: where its chunks go, and how the
// reading ended.
struct BodyReading {
  RequestBody& body;
  bool to_file;
  async::Sender<ChunkBatch>& to_writer;
  async::Sender<Bytes>& to_stream;
  std::optional<crypto::Sha256Hasher>& stream_hasher;
  async::TransferProgress progress;  // bytes of the body taken, and whether the read waits on the sender
  bool aborted;
  bool sink_gone;
  ChunkBatch batch;  // chunks not yet handed to the writer
  std::size_t batch_bytes;
  // A small file's body is held whole, never handed to a writer; past
  // this many bytes the reading stops (`too_long`).
  std::optional<std::uint64_t> held_up_to = std::nullopt;
  bool too_long = false;
};

// A read that ends the body's reading (its end, or a read error): true then.
bool ends_reading(BodyReading& r, const RequestBody::Read& next) {
  if (!next) {
    log::warn(kSaveTarget, "Error reading upload body of file: {}", next.error().message());
    r.aborted = true;
    return true;
  }
  return !*next;
}

// A chunk of a small file's body, held whole; true once it is too long.
bool hold(BodyReading& r, Bytes chunk) {
  r.batch_bytes += chunk.size();
  r.batch.push_back(std::move(chunk));
  if (r.batch_bytes <= *r.held_up_to) return false;
  r.aborted = r.too_long = true;
  return true;
}

// Takes what of a small file's body has already arrived, without waiting;
// true when that ended the reading, which then needs no watch for a stall.
bool read_arrived(BodyReading& r) {
  for (;;) {
    auto arrived = r.body.next_chunk_now();
    if (!arrived) return false;
    RequestBody::Read& next = *arrived;
    if (ends_reading(r, next)) return true;
    Bytes chunk = std::move(**next);
    if (chunk.empty()) continue;
    r.progress.add(chunk.size());
    if (hold(r, std::move(chunk))) return true;
  }
}

// Reads the body to its end, a read error or a sink that is gone.
asio::awaitable<void> read_body(BodyReading& r) {
  for (;;) {
    r.progress.set_waiting(true);
    auto next = co_await r.body.next_chunk();
    r.progress.set_waiting(false);
    if (ends_reading(r, next)) co_return;
    Bytes chunk = std::move(**next);
    if (chunk.empty()) continue;
    r.progress.add(chunk.size());
    if (!r.to_file) {
      if (r.stream_hasher) r.stream_hasher->update(std::span<const std::uint8_t>(chunk));
      if (!co_await r.to_stream.send(std::move(chunk))) {
        r.aborted = r.sink_gone = true;
        co_return;
      }
      continue;
    }
    if (r.held_up_to) {
      if (hold(r, std::move(chunk))) co_return;
      continue;
    }
    r.batch_bytes += chunk.size();
    r.batch.push_back(std::move(chunk));
    if (r.batch_bytes >= kBatchBytes || r.batch.size() >= kBatchChunks) {
      r.batch_bytes = 0;
      ChunkBatch full = std::move(r.batch);
      r.batch.clear();
      if (!co_await r.to_writer.send(std::move(full))) {
        r.aborted = r.sink_gone = true;
        co_return;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<UploadFileHandle>> open_upload_file(const std::string& path) {
  // No O_TRUNC: the application has often just made the file, empty, to
  // hold its name, and on ext4 truncating a file to zero makes its close
  // start writing it back at once, which costs every small file. A file
  // that does hold bytes is emptied below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    return fail(os_error(code).context(fmt::format("Failed to create {}", path)));
  }
  auto handle = std::make_shared<UploadFileHandle>(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || (status.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
    const int code = errno;
    return fail(os_error(code).context(fmt::format("Failed to create {}", path)));
  }
  return handle;
}

asio::awaitable<WriterResult> write_upload_file(UploadDestination destination, async::Receiver<ChunkBatch> chunks,
                                                std::uint64_t expected_size,
                                                std::optional<async::Sender<std::uint64_t>> progress,
                                                model::FileTimes times, bool hash, async::TaskTracker tasks) {
  auto fail = [](std::string text) { return WriterResult{.error = std::move(text), .digest = std::nullopt}; };
  // The writer runs on the blocking pool: it opens, finishes and writes its
  // last block where it is, rather than hopping to another pool thread and
  // back for each (a small file would pay several thread hand-overs).
  std::shared_ptr<UploadFileHandle> file;
  if (destination.opened) {
    file = std::make_shared<UploadFileHandle>(std::move(destination.opened));
  } else {
    auto opened = open_upload_file(destination.path);
    if (!opened) co_return fail(error_chain_text(opened.error()));
    file = std::move(*opened);
  }

  const auto executor = co_await asio::this_coro::executor;
  const std::size_t capacity =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_size, 1, kWriteBufferSize));
  BlockWriter writer(executor, std::move(tasks), file, capacity);
  std::optional<crypto::Sha256Hasher> hasher;
  if (hash) hasher.emplace();

  std::uint64_t received = 0;
  while (auto batch = co_await chunks.receive()) {
    for (const Bytes& chunk : *batch) {
      received += chunk.size();
      if (received > expected_size) {
        co_await writer.settle();
        co_return fail(fmt::format("Expected {} bytes, received at least {}", expected_size, received));
      }
      if (hasher) hasher->update(std::span<const std::uint8_t>(chunk));
      if (auto appended = co_await writer.append(chunk); !appended) {
        co_await writer.settle();
        co_return fail(error_chain_text(appended.error()));
      }
      if (progress) (void)progress->try_send(received);
    }
  }
  chunks.close();
  if (auto flushed = co_await writer.flush(); !flushed) co_return fail(error_chain_text(flushed.error()));
  if (auto finished = finish_file(*file, received, expected_size, times)) co_return fail(std::move(*finished));
  WriterResult done;
  if (hasher) done.digest = hasher->finish();
  co_return done;
}

WriterResult write_small_upload_file(UploadDestination destination, const ChunkBatch& chunks,
                                     std::uint64_t expected_size, model::FileTimes times, bool hash) {
  auto fail = [](std::string text) { return WriterResult{.error = std::move(text), .digest = std::nullopt}; };
  platform::FileDescriptor opened = std::move(destination.opened);
  if (!opened) {
    auto made = open_upload_file(destination.path);
    if (!made) return fail(error_chain_text(made.error()));
    opened = std::move(**made);
  }
  std::uint64_t received = 0;
  for (const Bytes& chunk : chunks) received += chunk.size();
  if (received > expected_size)
    return fail(fmt::format("Expected {} bytes, received at least {}", expected_size, received));
  // One write: the body is one chunk as a rule; a body that came in pieces
  // is put together first (it is small).
  Bytes joined;
  std::span<const std::uint8_t> bytes;
  if (chunks.size() == 1) {
    bytes = chunks.front();
  } else {
    joined.reserve(static_cast<std::size_t>(received));
    for (const Bytes& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    bytes = joined;
  }
  // Written as the writer's last block is, by its flush.
  if (const int code = write_all(opened.get(), bytes.data(), bytes.size()); code != 0)
    return fail(error_chain_text(os_error(code).context("Failed to flush file")));
  if (auto finished = finish_file(opened, received, expected_size, times)) return fail(std::move(*finished));
  WriterResult done;
  if (hash) {
    crypto::Sha256Hasher hasher;
    hasher.update(bytes);
    done.digest = hasher.finish();
  }
  return done;
}

FileWriter spawn_file_writer(UploadDestination destination, std::uint64_t expected_size,
                             std::optional<async::Sender<std::uint64_t>> progress, model::FileTimes times, bool hash,
                             async::TaskTracker tasks) {
  auto [chunk_tx, chunk_rx] = async::channel<ChunkBatch>(kWriterChannelCapacity);
  auto [result_tx, result_rx] = async::oneshot<WriterResult>();
  // Off the server's threads: there, each wake-up of the writer would compete
  // with the connections' own reads. A plain strand of the pool, so counted
  // through a token rather than spawned by the tracker (which would give it a
  // strand of its own kind); the writer catches what it can throw.
  asio::co_spawn(asio::make_strand(async::BlockingPool::shared().executor()),
                 run_file_writer(std::move(destination), std::move(chunk_rx), expected_size, std::move(progress),
                                 times, hash, std::move(result_tx), tasks, tasks.track()),
                 [](const std::exception_ptr& error) {
                   if (error) log::error(kSaveTarget, "The file writer ended with an exception");
                 });
  return FileWriter{.chunks = std::move(chunk_tx), .result = std::move(result_rx)};
}

std::string limit_text(std::chrono::milliseconds limit) {
  // As the program's other durations read, so that the sender's line for the
  // same stall ("took no data for 3s") says the same time.
  return util::duration_text(std::chrono::duration_cast<std::chrono::seconds>(limit));
}

namespace {

// Where one upload's bytes go: a file's writer (or, for a small file, the
// save itself), or the application's stream.
struct UploadSinks {
  UploadTarget::File* file = nullptr;  // none: a stream
  bool in_place = false;               // a small file, written by the save itself
  async::Sender<ChunkBatch> to_writer;
  async::OneshotReceiver<WriterResult> writer_result;
  async::Sender<Bytes> to_stream;
  async::OneshotReceiver<std::optional<std::string>> stream_result;
  std::optional<crypto::Sha256Hasher> stream_hasher;  // a file's writer hashes on its own
};

UploadSinks open_sinks(UploadTarget& target, std::uint64_t expected_size, bool hash, model::FileTimes times,
                       async::TaskTracker tasks) {
  UploadSinks sinks;
  sinks.file = std::get_if<UploadTarget::File>(&target.kind);
  if (sinks.file == nullptr) {
    auto& stream = std::get<UploadTarget::Stream>(target.kind);
    sinks.to_stream = std::move(stream.chunks);
    sinks.stream_result = std::move(stream.result);
    if (hash) sinks.stream_hasher.emplace();
    return sinks;
  }
  sinks.in_place = expected_size <= kInPlaceFileBytes;
  if (sinks.in_place) return sinks;
  auto writer = spawn_file_writer(UploadDestination{.path = sinks.file->path, .opened = std::move(sinks.file->opened)},
                                  expected_size, sinks.file->progress, times, hash, std::move(tasks));
  sinks.file->progress.reset();
  sinks.to_writer = std::move(writer.chunks);
  sinks.writer_result = std::move(writer.result);
  return sinks;
}

// Reads the body into the sinks; true when it stalled (its stall limit
// passed without a byte).
asio::awaitable<bool> read_into(BodyReading& reading, std::optional<std::chrono::milliseconds> stall_timeout) {
  // A small body that came with its head is read without the watch: it
  // cannot stall. One that has not all come is watched from here on.
  if (reading.held_up_to && read_arrived(reading)) co_return false;
  if (!stall_timeout) {
    co_await read_body(reading);
    co_return false;
  }
  const bool stalled = !co_await async::unless_stalled(read_body(reading), reading.progress, *stall_timeout);
  if (stalled) {
    log::warn(kSaveTarget, "No upload data received for {}", limit_text(*stall_timeout));
    reading.aborted = true;
  }
  co_return stalled;
}

// After the read: a small file is written here (what arrived before a read
// error too), a larger one's writer gets the bytes still held; then the
// sinks learn the body's end. The small file's result, if it was written;
// true in `aborted` when the writer was gone.
asio::awaitable<std::optional<WriterResult>> hand_over_the_rest(UploadSinks& sinks, BodyReading& reading,
                                                                 bool stalled, std::uint64_t expected_size,
                                                                 model::FileTimes times, bool hash, bool& aborted) {
  std::optional<WriterResult> written_here;
  if (sinks.in_place) {
    if (reading.too_long) {
      written_here = WriterResult{
          .error = fmt::format("Expected {} bytes, received at least {}", expected_size, reading.batch_bytes),
          .digest = std::nullopt};
    } else if (!stalled) {
      written_here = write_small_upload_file(
          UploadDestination{.path = sinks.file->path, .opened = std::move(sinks.file->opened)}, reading.batch,
          expected_size, times, hash);
      if (sinks.file->progress && !written_here->error) (void)sinks.file->progress->try_send(reading.batch_bytes);
    }
    sinks.file->progress.reset();
  } else if (!stalled && !reading.sink_gone && !reading.batch.empty() &&
             !co_await sinks.to_writer.send(std::move(reading.batch))) {
    aborted = true;
  }
  sinks.to_writer.close();
  sinks.to_stream.close();
  co_return written_here;
}

// The file's result: written by the save itself, or its writer's (none when
// the writer is gone).
asio::awaitable<std::optional<WriterResult>> file_result(UploadSinks& sinks, std::optional<WriterResult> written_here) {
  if (sinks.in_place) co_return written_here;
  co_return co_await sinks.writer_result.receive();
}

struct UploadVerdict {
  UploadOutcome outcome = UploadOutcome::Success;
  std::optional<std::string> message;  // none for a success
};

// A body read whole: what its sink made of it, then its checksum.
asio::awaitable<UploadVerdict> judge_whole_body(UploadSinks& sinks, std::optional<WriterResult> written_here,
                                                const std::optional<std::string>& expected_checksum) {
  std::optional<std::string> error;
  std::optional<crypto::Sha256Digest> digest;
  bool closed = false;
  if (sinks.file != nullptr) {
    std::optional<WriterResult> got = co_await file_result(sinks, std::move(written_here));
    closed = !got;
    if (got) {
      error = std::move(got->error);
      digest = got->digest;
    }
  } else {
    auto got = co_await sinks.stream_result.receive();
    closed = !got;
    if (got) error = std::move(*got);
    if (sinks.stream_hasher) digest = sinks.stream_hasher->finish();
  }
  if (closed) co_return UploadVerdict{UploadOutcome::Failure, "Upload aborted"};
  if (error) {
    log::warn(kSaveTarget, "Failed to process file: {}", *error);
    co_return UploadVerdict{UploadOutcome::Failure, std::move(error)};
  }
  if (expected_checksum && digest) {
    const std::string computed = crypto::write_lower_hex(*digest);
    if (!same_hex(*expected_checksum, computed)) {
      log::warn(kSaveTarget, "Checksum mismatch: expected {}, got {}", *expected_checksum, computed);
      co_return UploadVerdict{UploadOutcome::ChecksumMismatch, "Checksum mismatch"};
    }
  }
  co_return UploadVerdict{};
}

// A body that broke off or stalled: the writer's own error says more than
// "Upload aborted"; a stall says how long nothing came.
asio::awaitable<UploadVerdict> judge_broken_body(UploadSinks& sinks, std::optional<WriterResult> written_here,
                                                 std::optional<std::chrono::milliseconds> stalled_for) {
  UploadVerdict verdict{UploadOutcome::Failure, "Upload aborted"};
  if (sinks.file != nullptr) {
    std::optional<WriterResult> got = co_await file_result(sinks, std::move(written_here));
    if (got && got->error) verdict.message = std::move(got->error);
  }
  if (stalled_for) verdict = {UploadOutcome::Stalled, fmt::format("No data received for {}", limit_text(*stalled_for))};
  co_return verdict;
}

}  // namespace

asio::awaitable<UploadOutcome> save_upload(RequestBody& body, UploadTarget target, std::uint64_t expected_size,
                                           std::optional<std::string> expected_checksum, model::FileTimes times,
                                           async::TaskTracker tasks,
                                           std::optional<std::chrono::milliseconds> stall_timeout) {
  const bool hash = expected_checksum.has_value();
  body.expect_length(expected_size);
  UploadSinks sinks = open_sinks(target, expected_size, hash, times, std::move(tasks));
  BodyReading reading{.body = body,
                      .to_file = sinks.file != nullptr,
                      .to_writer = sinks.to_writer,
                      .to_stream = sinks.to_stream,
                      .stream_hasher = sinks.stream_hasher,
                      .progress = {},
                      .aborted = false,
                      .sink_gone = false,
                      .batch = {},
                      .batch_bytes = 0,
                      .held_up_to = sinks.in_place ? std::optional<std::uint64_t>(expected_size) : std::nullopt};
  const bool stalled = co_await read_into(reading, stall_timeout);
  bool aborted = reading.aborted;
  std::optional<WriterResult> written_here =
      co_await hand_over_the_rest(sinks, reading, stalled, expected_size, times, hash, aborted);

  UploadVerdict verdict;
  if (aborted) {
    std::optional<std::chrono::milliseconds> stalled_for;
    if (stalled) stalled_for = stall_timeout;
    verdict = co_await judge_broken_body(sinks, std::move(written_here), stalled_for);
  } else {
    verdict = co_await judge_whole_body(sinks, std::move(written_here), expected_checksum);
  }
  if (sinks.file != nullptr) {
    std::optional<UploadFailure> failure;
    if (verdict.message) failure.emplace(UploadFailure{.kind = failure_kind(verdict.outcome), .text = std::move(*verdict.message)});
    (void)sinks.file->done.send(std::move(failure));
  }
  co_return verdict.outcome;
}

}  // namespace quillvane::http::server
