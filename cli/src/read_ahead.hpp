#pragma once
// The upload bodies of one send, in upload order, each read ahead of its
// turn where that pays. Handing a read to another thread costs a small file
// more than its read and its upload, so runs of small files are read
// together in one blocking job, the next run while one is sent; a lone next
// file of at most one read starts reading while the file before it is sent.
// A file read ahead that is no longer the size it was offered with is read
// again the usual way when its turn comes, which reports what changed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/model/file_source.hpp>

#include "app/sending.hpp"

namespace tallowmere_cli::app {

// A next file of at most one read is opened while the file before it is
// sent (it holds at most this much meanwhile).
inline constexpr std::uint64_t kPrefetchedFileBytes = quillvane::model::kFileChunkSize;

// A run read ahead together: files of at most 64 KiB each, at most 64 of
// them and 1 MiB in all (two runs are held at once: the one being sent and
// the next).
inline constexpr std::uint64_t kBatchedFileBytes = 64 * 1024;
inline constexpr std::size_t kBatchFiles = 64;
inline constexpr std::uint64_t kBatchBytes = 1024 * 1024;

// What the plan of the runs knows of a file.
struct RunCandidate {
  std::uint64_t size = 0;
  bool from_path = false;  // a text is in memory already
};

// How many files from `from` on are read as one run: the files read from a
// path, of at most kBatchedFileBytes each, that follow each other within
// kBatchFiles and kBatchBytes; 0 when fewer than two would (a lone small
// file is read ahead the usual way).
[[nodiscard]] std::size_t small_file_run(const std::vector<RunCandidate>& files, std::size_t from);

class ReadAhead {
 public:
  struct File {
    std::string id;
    std::uint64_t size = 0;  // as offered
  };

  // `order` is the upload order; `sources` holds every file of it. Its
  // reads run on `executor`, owned by `tasks` (the send's run).
  ReadAhead(std::vector<File> order, std::unordered_map<std::string, OfferSource> sources,
            std::shared_ptr<std::atomic<std::uint64_t>> progress, boost::asio::any_io_executor executor,
            quillvane::async::TaskTracker tasks);

  // The body of the next file in order (called once per file); the files
  // before it have sent `sent_before` bytes, from which its own count in
  // `progress` goes on. It may start reading the files after it.
  [[nodiscard]] boost::asio::awaitable<quillvane::http::client::BodyStream> next_body(std::uint64_t sent_before);

 private:
  using Contents = std::vector<std::optional<quillvane::model::ByteChunk>>;
  // Files [first, first + count) of the order, each with its content or
  // nothing (not the offered size, or unreadable) once `pending` gave them.
  struct Run {
    std::size_t first = 0;
    std::size_t count = 0;
    quillvane::async::OneshotReceiver<Contents> pending;
    std::optional<Contents> contents;
    bool holds(std::size_t index) const { return index >= first && index < first + count; }
  };

  std::optional<Run> start_run(std::size_t from);
  quillvane::http::client::BodyStream open_body(std::size_t index, std::uint64_t sent_before);

  std::vector<File> order_;
  std::vector<RunCandidate> candidates_;  // of `order_`
  std::unordered_map<std::string, OfferSource> sources_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  boost::asio::any_io_executor executor_;
  quillvane::async::TaskTracker tasks_;
  std::size_t next_ = 0;
  std::optional<Run> current_run_;  // the run that holds the file being sent
  std::optional<Run> next_run_;     // the run after it, read meanwhile
  std::optional<quillvane::http::client::BodyStream> next_body_;  // a lone next file, opened early
};

}  // namespace tallowmere_cli::app
