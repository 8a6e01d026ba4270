#pragma once
// How a WebRTC transfer's messages travel on its one data channel.
//
// Short JSON messages go as one text message each. Long ones go framed: the
// JSON as binary pieces, then the one-character text message "0". A file's
// bytes go as binary pieces with no marker of their own; one "0" ends the
// whole run of files. Every binary piece is exactly `kDataChunkSize` bytes
// except the last of a message or file, which is shorter and never empty.
//
// Received messages reach the transfer through an inbound queue, a bounded
// channel fed by the data channel's message handler; the queue ends once the
// data channel has released that handler.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>

namespace quillvane::webrtc {

inline constexpr std::string_view kFrameEndMarker = "0";
inline constexpr std::size_t kDataChunkSize = 16384;
inline constexpr std::chrono::milliseconds kDrainPollInterval{100};
inline constexpr std::size_t kInboundQueueCapacity = 16;

// A framed message longer than this is refused (the bound of the HTTP
// server's JSON bodies), so that a peer cannot make this side hold an
// unbounded run of binary pieces.
inline constexpr std::size_t kMaxFramedMessage = 64 * 1024 * 1024;

// `send_chunked` sends a piece only while the channel's buffered amount stays
// at or below the high-water mark; otherwise it first waits for the amount to
// fall to the low mark, so that a file is never queued whole in memory.
inline constexpr std::uint64_t kBufferedHighWater = 1024 * 1024;
inline constexpr std::uint64_t kBufferedLowWater = 256 * 1024;

using InboundQueue = async::Receiver<InboundMessage>;

// Installs the message handler that puts every received message into a new
// inbound queue of `capacity`, waiting while the queue is full (a message
// that arrives after the queue's receiver is gone is dropped).
[[nodiscard]] InboundQueue create_message_queue(DataChannel& channel, std::size_t capacity);

// The handler `create_message_queue` installs: puts `message` into the queue,
// waiting for room; drops it silently when the receiver is gone.
boost::asio::awaitable<void> forward_inbound_message(async::Sender<InboundMessage> queue, InboundMessage message);

// Sends the chunk stream (chunks of any size) as binary pieces until the
// stream ends. Fails with the first send error; the rest of the stream is
// then abandoned and `chunks` released. While it runs it owns the channel's
// low-buffer threshold and handler (see `kBufferedHighWater`).
[[nodiscard]] boost::asio::awaitable<Result<void>> send_chunked(DataChannel& channel,
                                                                async::Receiver<model::ByteChunk> chunks);

// Sends `bytes` (a serialized JSON message) as binary pieces; the caller
// sends the end marker after it. An empty buffer sends nothing.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_framed(DataChannel& channel, std::vector<std::uint8_t> bytes);

// `kFrameEndMarker` as one text message.
[[nodiscard]] Result<void> send_end_marker(DataChannel& channel);

// The bytes of one framed message: binary messages up to the next text
// message, which ends the frame whatever it says and is consumed; a queue
// that ends gives what was gathered. Fails only when the binary pieces pass
// `kMaxFramedMessage`; what was gathered is then released at once.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_framed(InboundQueue& queue);

// A text message of at most one byte.
[[nodiscard]] bool is_end_marker(const InboundMessage& message);

// Returns once the buffered amount is 0, reading it at once and then every
// `kDrainPollInterval`. Has no time limit of its own.
boost::asio::awaitable<void> wait_buffer_drained(const DataChannel& channel);

// Reads the peer's `RTCNonceMessage` and gives the nonce bytes. Errors:
// "Failed to receive nonce" (queue ended), "Expected string message",
// the JSON reader's error, "Failed to decode remote nonce: {}", "Invalid
// remote nonce" (not 16 to 128 bytes).
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_remote_nonce(InboundQueue& queue);

}  // namespace quillvane::webrtc
