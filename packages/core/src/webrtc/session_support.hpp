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
#include <fmt/format.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/token.hpp>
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

// What the steps of a session talk through: the data channel, its inbound
// queue (read by nothing else), the status channel and the bounded waits.
struct SessionLink {
  std::shared_ptr<DataChannel> data_channel;
  InboundQueue& inbound_queue;
  async::Sender<WebRtcStatus>& status_tx;
  SessionLimits limits;

  DataChannel& channel() const { return *data_channel; }
};

// `linger` for a side whose message is the last one, with the session's limits.
boost::asio::awaitable<void> linger(SessionLink& link);

// Sends `ErrorText` with `text` (a status nobody reads is dropped), then
// gives the failure with `text`.
[[nodiscard]] boost::asio::awaitable<std::unexpected<Error>> fail_with_status(SessionLink& link, std::string text);

// Makes this side's nonce and sends it as text; gives its bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> send_own_nonce(DataChannel& channel);

// This side's token, signed over `session_nonce`.
[[nodiscard]] Result<std::string> make_own_token(const crypto::TokenSigningKey& identity_key,
                                                 const std::vector<std::uint8_t>& session_nonce);

// This side's PIN challenge; after its `TooManyAttempts` verdict, the last
// message, it lingers until the peer closes.
[[nodiscard]] boost::asio::awaitable<Result<void>> demand_pin(SessionLink& link, const PinConfig& pin_config,
                                                              bool ask_first);

// The next message as a record; it must be text, and `missing` is the error
// when the queue has ended.
template <class Record>
[[nodiscard]] boost::asio::awaitable<Result<Record>> receive_text_record(InboundQueue& queue,
                                                                         std::string_view missing) {
  auto message = co_await queue.receive();
  if (!message) co_return fail(std::string(missing));
  if (!message->is_text) co_return fail("Expected string message");
  auto record = json::parse_record<Record>(message->text());
  if (!record) co_return fail(record.error());
  co_return std::move(*record);
}

// One framed message as a record (the file list, or the answer to it).
template <class Record>
[[nodiscard]] boost::asio::awaitable<Result<Record>> receive_framed_record(InboundQueue& queue) {
  auto frame = co_await receive_framed(queue);
  if (!frame) co_return fail(fmt::format("Failed to deserialize file list response: {}", frame.error().text()));
  const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto record = json::parse_record<Record>(text);
  if (!record) co_return fail(fmt::format("Failed to deserialize file list response: {}", record.error().text()));
  co_return std::move(*record);
}

// Reports one file's failure, waiting for room.
boost::asio::awaitable<void> send_file_event(async::Sender<FileEvent>& events, std::string id, std::string text);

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
