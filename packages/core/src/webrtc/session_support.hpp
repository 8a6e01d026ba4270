#pragma once
// Pieces shared by the two sessions and the two entries.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include <quillvane/webrtc/session.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>

namespace quillvane::webrtc::detail {

inline constexpr std::string_view kTarget = "quillvane::webrtc::webrtc";

using FileTokens = std::unordered_map<std::string, std::string>;

// Cancels what is left of `tasks` when the owner ends early (is itself
// cancelled); an owner that ends normally has waited for them already, or
// disarms it to leave them running.
struct AbortTasksOnExit {
  async::TaskTracker& tasks;
  bool armed = true;
  ~AbortTasksOnExit() {
    if (armed) tasks.abort();
  }
};

// A random UUID version 4, hyphenated lower-case text.
[[nodiscard]] std::string random_uuid_text();

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One record as one text message.
template <class Record>
[[nodiscard]] Result<void> send_text_record(DataChannel& channel, const Record& record) {
  return channel.send_text(json::write_record(record));
}

// One record framed: binary pieces, then the end marker.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_framed_text(DataChannel& channel, std::string json);

// For a side whose message is the last one: waits until the buffer has
// drained (at most `drain`), then until the peer closes the channel (the
// queue ends; at most `peer_close`), discarding what still comes.
boost::asio::awaitable<void> linger(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                                    std::chrono::milliseconds drain, std::chrono::milliseconds peer_close);

// Equal texts, compared in a time that does not depend on where they differ.
[[nodiscard]] bool same_token(std::string_view a, std::string_view b);

// The sending peer's file phase: sends the files the application hands over
// (each accepted one as its header and bytes), then the end marker, while it
// reads the receiving peer's per-file results. `queue` is no longer read by
// anything else.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_accepted_files(
    std::shared_ptr<DataChannel> channel, InboundQueue& queue, FileTokens file_tokens,
    async::Receiver<OutgoingFile> send_files_rx, async::Sender<FileEvent> file_event_tx, SessionLimits limits);

// The receiving peer's receive loop, from its `RTCFileListResponse` `Ok`
// to the end marker.
[[nodiscard]] boost::asio::awaitable<Result<void>> receive_accepted_files(
    std::shared_ptr<DataChannel> channel, InboundQueue& queue, std::vector<model::FileDto> offered_files,
    FileTokens file_tokens, async::Sender<IncomingFile> incoming_file_tx, async::Receiver<FileResult> file_result_rx,
    async::Sender<FileEvent> file_event_tx, SessionLimits limits);

}  // namespace quillvane::webrtc::detail
