// Reading a send's files ahead of their uploads.
#include "read_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <variant>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/platform/file_descriptor.hpp>

#include "send_body.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
using quillvane::model::ByteChunk;

// The whole content of a file that holds exactly `size` bytes; nothing when
// it does not, or cannot be read: that file is then read the usual way, which
// reports what is wrong with it. The reads themselves tell the size, so no
// stat is made (a system call per small file): a file grown or shrunk gives
// more or fewer bytes than offered. Opened non-blocking, so that something
// put in the file's place meanwhile (a pipe) cannot hold the reads up.
std::optional<ByteChunk> read_whole_file(const std::string& path, std::uint64_t size) {
  quillvane::platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);  // one more: the end must be where the size says
  std::size_t got = 0;
  for (;;) {
    const std::size_t asked = bytes.size() - got;
    const ssize_t n = ::read(file.get(), bytes.data() + got, asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == bytes.size()) return std::nullopt;  // longer than offered
    // A regular file gives less than asked only at its end: the size is
    // reached, and no further read is needed to know it.
    if (got == size && static_cast<std::size_t>(n) < asked) break;
  }
  if (got != size) return std::nullopt;
  bytes.resize(got);
  return ByteChunk(std::move(bytes));
}

// Reads the files on the blocking pool; the result goes to `done` (nobody
// may wait for it any more when the send has ended).
asio::awaitable<void> read_run_task(std::vector<std::pair<std::string, std::uint64_t>> files,
                                    quillvane::async::OneshotSender<std::vector<std::optional<ByteChunk>>> done) {
  auto read_all = [files = std::move(files)] {
    std::vector<std::optional<ByteChunk>> contents;
    contents.reserve(files.size());
    for (const auto& [path, size] : files) contents.push_back(read_whole_file(path, size));
    return contents;
  };
  auto contents = co_await quillvane::async::BlockingPool::shared().run(std::move(read_all));
  (void)done.send(std::move(contents));
}

}  // namespace

std::size_t small_file_run(const std::vector<RunCandidate>& files, std::size_t from) {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < files.size() && count < kBatchFiles; ++i) {
    const RunCandidate& file = files[i];
    if (!file.from_path || file.size > kBatchedFileBytes || bytes + file.size > kBatchBytes) break;
    ++count;
    bytes += file.size;
  }
  return count < 2 ? 0 : count;
}

ReadAhead::ReadAhead(std::vector<File> order, std::unordered_map<std::string, OfferSource> sources,
                     std::shared_ptr<std::atomic<std::uint64_t>> progress, asio::any_io_executor executor,
                     quillvane::async::TaskTracker tasks)
    : order_(std::move(order)),
      sources_(std::move(sources)),
      progress_(std::move(progress)),
      executor_(std::move(executor)),
      tasks_(std::move(tasks)) {
  candidates_.reserve(order_.size());
  for (const File& file : order_) {
    const auto found = sources_.find(file.id);
    const bool from_path = found != sources_.end() && std::holds_alternative<OfferSource::Path>(found->second.value);
    candidates_.push_back(RunCandidate{file.size, from_path});
  }
}

std::optional<ReadAhead::Run> ReadAhead::start_run(std::size_t from) {
  const std::size_t count = small_file_run(candidates_, from);
  if (count == 0) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  files.reserve(count);
  for (std::size_t i = from; i < from + count; ++i) {
    files.emplace_back(std::get<OfferSource::Path>(sources_.at(order_[i].id).value).path, order_[i].size);
  }
  auto [tx, rx] = quillvane::async::oneshot<Contents>();
  // Awaited through its one-shot while the send goes on; once the send has
  // ended it finishes its reads and drops what it read, and the run it
  // belongs to waits for it at its end.
  tasks_.spawn(executor_, read_run_task(std::move(files), std::move(tx)));
  return Run{.first = from, .count = count, .pending = std::move(rx), .contents = std::nullopt};
}

quillvane::http::client::BodyStream ReadAhead::open_body(std::size_t index, std::uint64_t sent_before) {
  auto source = sources_.extract(order_[index].id);
  return upload_body(std::move(source.mapped()), progress_, sent_before, executor_);
}

asio::awaitable<quillvane::http::client::BodyStream> ReadAhead::next_body(std::uint64_t sent_before) {
  const std::size_t index = next_++;
  if (current_run_ && !current_run_->holds(index)) current_run_.reset();
  if (!current_run_ && next_run_ && next_run_->first == index) {
    current_run_ = std::move(next_run_);
    next_run_.reset();
  }
  if (!current_run_ && !next_body_) current_run_ = start_run(index);

  std::optional<quillvane::http::client::BodyStream> body;
  if (current_run_) {
    if (index == current_run_->first && !next_run_) next_run_ = start_run(current_run_->first + current_run_->count);
    if (!current_run_->contents) {
      auto got = co_await current_run_->pending.receive();
      current_run_->contents = got ? std::move(*got) : Contents(current_run_->count);
    }
    std::optional<ByteChunk>& content = (*current_run_->contents)[index - current_run_->first];
    if (content) {
      sources_.erase(order_[index].id);
      body.emplace(upload_body_of(std::move(*content), progress_, sent_before));
    }
  }
  if (!body) body.emplace(next_body_ ? std::move(*next_body_) : open_body(index, sent_before));
  next_body_.reset();

  // What the file after this one will need.
  const std::size_t following = index + 1;
  if (following < order_.size()) {
    bool following_read = (current_run_ && current_run_->holds(following)) ||
                          (next_run_ && next_run_->first == following);
    if (!following_read && !next_run_) {
      next_run_ = start_run(following);
      following_read = next_run_.has_value();
    }
    if (!following_read && order_[following].size <= kPrefetchedFileBytes)
      next_body_.emplace(open_body(following, sent_before + order_[index].size));
  }
  co_return std::move(*body);
}

}  // namespace tallowmere_cli::app
