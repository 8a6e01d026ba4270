#pragma once
// Transport cases that hold over any data channel: the in-memory one and a
// real channel between two test hosts run the same bodies. Each takes the
// two ends of one open channel and reports through gtest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include <quillvane/webrtc/transport.hpp>

namespace quillvane::testing::transport {

using Bytes = std::vector<std::uint8_t>;

// Bytes that show where in a stream they came from.
Bytes pattern(std::size_t size, std::size_t offset = 0);

// A stream of `total` bytes (0: without end) for send_chunked: one chunk of
// the pattern, as long as the core's file reads, over and over (the last one
// cut short).
boost::asio::awaitable<void> produce_stream(async::Sender<model::ByteChunk> tx, std::uint64_t total);
// The lower-case SHA-256 of the first `total` bytes of that stream.
std::string stream_sha256(std::uint64_t total);

// A framed message is cut into full pieces, the last shorter, then "0".
boost::asio::awaitable<void> framed_message_pieces(webrtc::DataChannel& local, webrtc::DataChannel& remote);

// A chunk stream is cut into full pieces whatever the chunk sizes.
boost::asio::awaitable<void> chunked_stream_pieces(webrtc::DataChannel& local, webrtc::DataChannel& remote);

// Text and binary messages come out of the inbound queue in order, both
// ways; a queue the reader leaves full holds delivery back without loss.
boost::asio::awaitable<void> inbound_queue_keeps_order(webrtc::DataChannel& local, webrtc::DataChannel& remote);

// The peer's nonce read from a real message, and a binary one refused.
boost::asio::awaitable<void> remote_nonce_over_the_channel(webrtc::DataChannel& local, webrtc::DataChannel& remote);

// Closing one end ends the other end's inbound queue after every message
// sent before the close.
boost::asio::awaitable<void> queue_ends_when_the_channel_closes(webrtc::DataChannel& local,
                                                                webrtc::DataChannel& remote);

}  // namespace quillvane::testing::transport
