#pragma once
// Saving the body of one upload: the request's task reads the body and hands
// its chunks, through a bounded channel, to the application's stream or to a
// writer task that writes the file. Nothing holds a whole file in memory.
//
// For a file target the writer also computes the SHA-256 while it batches the
// chunks into large writes; it and its writes run on the blocking pool, so
// decryption (on the connection's strand), hashing and the disk overlap
// instead of sharing the server's threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/hash.hpp>
#include "http/server/common/request.hpp"
#include "http/server/session.hpp"
#include <quillvane/model/transfer.hpp>
#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http::server {

inline constexpr std::string_view kSaveTarget = "quillvane::http::server::common::save";

// The body arrives in small chunks (one TLS record each); they go to the
// writer in batches, so that it is woken once per batch, not per record.
using ChunkBatch = std::vector<Bytes>;
inline constexpr std::size_t kBatchBytes = 256 * 1024;     // a batch is sent once it holds this much
inline constexpr std::size_t kBatchChunks = 64;            // or this many chunks (tiny chunks stay bounded)
inline constexpr std::size_t kWriterChannelCapacity = 4;   // batches between the body reader and the writer
inline constexpr std::size_t kWriteBufferSize = 524288;    // bytes per write to the file
// A file up to this size is written where its body is read, in one write
// once the body is in: a writer on the pool would cost it two thread
// hand-overs, more than the write itself.
inline constexpr std::uint64_t kInPlaceFileBytes = 64 * 1024;

// Saves `body` to `target` and returns the attempt's outcome. The file's size
// must be `expected_size`; with `expected_checksum` the content's SHA-256 must
// match it (letter case aside). A file target hears the result through its
// `done`. A file up to kInPlaceFileBytes is written here; a larger one's
// writer counts among `tasks` (the server run's).
// With `stall_timeout`, a body that brings no byte for that long is given up:
// `Stalled`, with "No data received for {}" as the file's error.
boost::asio::awaitable<UploadOutcome> save_upload(RequestBody& body, UploadTarget target, std::uint64_t expected_size,
                                                  std::optional<std::string> expected_checksum,
                                                  model::FileTimes times, async::TaskTracker tasks = {},
                                                  std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt);

// "3s", "1m 0s", "1h 2m": a limit in whole seconds (the fraction dropped),
// as the texts of the saver give it.
[[nodiscard]] std::string limit_text(std::chrono::milliseconds limit);

// What the writer reports once it has ended: none or the error text, and the
// digest of the bytes it took when it was asked to hash.
struct WriterResult {
  std::optional<std::string> error;
  std::optional<crypto::Sha256Digest> digest;
};

struct FileWriter {
  async::Sender<ChunkBatch> chunks;             // close it to end the file
  async::OneshotReceiver<WriterResult> result;  // after the writer has ended
};

// Where a writer puts the file: `path`, opened by the writer unless the
// application handed it over already open (`UploadTarget::File::opened`).
struct UploadDestination {
  std::string path;
  platform::FileDescriptor opened;
};

// Starts the writer of `destination` on a strand of the blocking pool,
// counted by `tasks` until it ends, and does not wait for it: its hashing,
// copying and file calls run beside the connection's threads, the writes of
// all but its last block on other pool threads. It ends on its own once
// `chunks` is closed, also when nobody waits for its result.
[[nodiscard]] FileWriter spawn_file_writer(UploadDestination destination, std::uint64_t expected_size,
                                           std::optional<async::Sender<std::uint64_t>> progress,
                                           model::FileTimes times, bool hash, async::TaskTracker tasks);

// The writer's body, on a thread that may block (the blocking pool): opens
// (creates or empties) the destination's path unless it is already open,
// writes every chunk in blocks of `kWriteBufferSize`, checks the size, then
// sets the file's length and times. The writes of all but its last block
// are tasks of `tasks`, one at a time.
boost::asio::awaitable<WriterResult> write_upload_file(UploadDestination destination,
                                                       async::Receiver<ChunkBatch> chunks, std::uint64_t expected_size,
                                                       std::optional<async::Sender<std::uint64_t>> progress,
                                                       model::FileTimes times, bool hash, async::TaskTracker tasks);

// A small file's whole body written at once by the calling thread (it
// blocks): opens the destination unless it came open, writes the bytes,
// checks the size and sets the times, with the writer's texts.
[[nodiscard]] WriterResult write_small_upload_file(UploadDestination destination, const ChunkBatch& chunks,
                                                   std::uint64_t expected_size, model::FileTimes times, bool hash);

// The upload's open file. Shared by the block writes in flight, it is closed
// when the last holder lets it go.
using UploadFileHandle = platform::FileDescriptor;

// Opens `path` for writing, creating it when missing and cutting it to length
// 0 otherwise (its folder is not created). Blocks: called on the pool. Fails
// with "Failed to create {}: {}".
[[nodiscard]] Result<std::shared_ptr<UploadFileHandle>> open_upload_file(const std::string& path);

}  // namespace quillvane::http::server
