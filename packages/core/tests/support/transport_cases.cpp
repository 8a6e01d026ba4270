/*
 * Holds the checks that a pair of connected data channels must pass, written as coroutines that
 * take both ends, so the same cases can run over different channels. Most put a queue on the
 * receiving end, send through the other and compare the piece sizes and joined bytes that arrive.
 * The payloads come from a computable byte pattern, so expected contents are made again instead of
 * stored. Two more functions produce a long stream of file chunks and the hash a receiver should
 * reach for it.
 */
#include "support/transport_cases.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/hash.hpp>
#include "support/async_support.hpp"

namespace quillvane::testing::transport {

namespace asio = boost::asio;
using webrtc::DataChannel;
using webrtc::InboundMessage;
using webrtc::InboundQueue;

Bytes pattern(std::size_t size, std::size_t offset) {
  Bytes bytes(size);
  // The period 251 does not divide the piece size 16384, so lost or swapped pieces show up: the
  // second piece starts with 16384 % 251 = 69, not 0. `offset` lets separate chunks continue one
  // pattern.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
  return bytes;
}

namespace {

std::shared_ptr<std::uint8_t[]> stream_chunk() {
  // Built on first use and then shared: each chunk of a stream points to these same bytes, so even
  // a huge stream needs one buffer. Nobody may write to it.
  static const std::shared_ptr<std::uint8_t[]> data = [] {
    const Bytes bytes = pattern(model::kFileChunkSize);
    std::shared_ptr<std::uint8_t[]> out(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), out.get());
    return out;
  }();
  return data;
}

}  // namespace

asio::awaitable<void> produce_stream(async::Sender<model::ByteChunk> tx, std::uint64_t total) {
  const auto data = stream_chunk();
  // A total of 0 means an endless stream, which stops only when a send fails. Otherwise the last
  // chunk is cut to what is left.
  for (std::uint64_t sent = 0; total == 0 || sent < total;) {
    const std::size_t take =
        total == 0 ? model::kFileChunkSize
                   : static_cast<std::size_t>(std::min<std::uint64_t>(model::kFileChunkSize, total - sent));
    model::ByteChunk piece(data, take);
    if (!co_await tx.send(std::move(piece))) co_return;
    sent += take;
  }
}

std::string stream_sha256(std::uint64_t total) {
  const auto data = stream_chunk();
  crypto::Sha256Hasher hasher;
  // Has to mirror the chunking of `produce_stream`: the pattern starts again at 0 with each chunk
  // and does not run on through the stream. A total of 0 gives the hash of no bytes here, not of
  // an endless stream.
  for (std::uint64_t done = 0; done < total;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(model::kFileChunkSize, total - done));
    hasher.update(std::span<const std::uint8_t>(data.get(), take));
    done += take;
  }
  return crypto::write_lower_hex(hasher.finish());
}

namespace {

std::vector<std::size_t> sizes_of(const std::vector<InboundMessage>& messages) {
  std::vector<std::size_t> sizes;
  for (const auto& m : messages) sizes.push_back(m.bytes.size());
  return sizes;
}

Bytes joined(const std::vector<InboundMessage>& messages) {
  Bytes all;
  for (const auto& m : messages) all.insert(all.end(), m.bytes.begin(), m.bytes.end());
  return all;
}

// The next message, or nullopt when the queue ends or 10 s pass (a lost
// message must fail the case, not hang it).
asio::awaitable<std::optional<InboundMessage>> next(InboundQueue& queue) {
  auto got = co_await async::select(queue, async::Deadline::after(std::chrono::seconds(10)));
  // Index 1 is the deadline, reported as a test failure. Index 0 carries the queue's own result,
  // which is empty when the queue has ended; that is not a failure here.
  if (got.index() == 1) {
    ADD_FAILURE() << "no message within 10 s";
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(got));
}

asio::awaitable<std::vector<InboundMessage>> take(InboundQueue& queue, std::size_t count) {
  std::vector<InboundMessage> out;
  while (out.size() < count) {
    auto message = co_await next(queue);
    // May return fewer than `count` messages, so callers check the size before they index.
    if (!message) break;
    out.push_back(std::move(*message));
  }
  co_return out;
}

// The messages of `queue` up to and including the first text message.
asio::awaitable<std::vector<InboundMessage>> take_through_text(InboundQueue& queue) {
  std::vector<InboundMessage> out;
  while (auto message = co_await next(queue)) {
    out.push_back(std::move(*message));
    if (out.back().is_text) break;
  }
  co_return out;
}

struct FrameCase {
  std::size_t size;
  std::vector<std::size_t> pieces;
};

struct ChunkCase {
  std::vector<std::size_t> chunks;
  std::vector<std::size_t> pieces;
};

std::vector<std::size_t> full_pieces_then(std::size_t full, std::size_t last) {
  // For example, 32 full pieces and a last one of 3 bytes are expected for chunks of 524288 and 3
  // bytes, since 32 * 16384 = 524288.
  std::vector<std::size_t> pieces(full, webrtc::kDataChunkSize);
  pieces.push_back(last);
  return pieces;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> order_one_way(DataChannel& from, DataChannel& to) {
  // Six messages meet a queue of capacity 2, so the sender gets well ahead of the reader; nothing
  // may be lost or reordered. Text and binary alternate to show that both kinds share one order.
  auto queue = webrtc::create_message_queue(to, 2);
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(from.send_text(std::to_string(i)));
    } else {
      EXPECT_TRUE(from.send_binary(pattern(10, static_cast<std::size_t>(i))));
    }
  }
  co_await sleep_for(std::chrono::milliseconds(200));  // the reader falls behind
  auto messages = co_await take(queue, 6);
  CO_ASSERT_TRUE(messages.size() == 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(messages[i].is_text, i % 2 == 0);
    if (i % 2 == 0) {
      EXPECT_EQ(messages[i].text(), std::to_string(i));
    } else {
      EXPECT_EQ(messages[i].bytes, pattern(10, static_cast<std::size_t>(i)));
    }
  }
}

}  // namespace

asio::awaitable<void> framed_message_pieces(DataChannel& local, DataChannel& remote) {
  // The sizes sit around the piece limit of 16384: one below, exact, one above, and whole
  // multiples, which must not end in an empty piece. 100000 is 6 * 16384 = 98304 plus 1696.
  const FrameCase cases[] = {
      {0, {}},
      {1, {1}},
      {16383, {16383}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {3 * 16384, {16384, 16384, 16384}},
      {100000, {16384, 16384, 16384, 16384, 16384, 16384, 1696}},
  };
  for (const auto& c : cases) {
    // Made before anything is sent, and with room for far more than the 7 pieces and the marker of
    // the largest case. Each case gets a new queue.
    auto seen = webrtc::create_message_queue(remote, 1024);
    auto sent = co_await webrtc::send_framed(local, pattern(c.size));
    EXPECT_TRUE(sent) << sent.error().text();
    // The marker is the text "0". It lets the reader know where the pieces stop even when the
    // message was empty and no binary piece was sent.
    EXPECT_TRUE(webrtc::send_end_marker(local));
    auto messages = co_await take_through_text(seen);
    CO_ASSERT_TRUE(!messages.empty());
    EXPECT_TRUE(messages.back().is_text);
    EXPECT_EQ(messages.back().text(), "0");
    messages.pop_back();
    for (const auto& m : messages) EXPECT_FALSE(m.is_text);
    EXPECT_EQ(sizes_of(messages), c.pieces) << c.size;
    EXPECT_EQ(joined(messages), pattern(c.size));
  }
}

asio::awaitable<void> chunked_stream_pieces(DataChannel& local, DataChannel& remote) {
  // Chunk borders must not show in the pieces: small chunks are merged and large ones split. Three
  // chunks of 10000 make 30000 bytes, sent as 16384 and 13616; chunks of 0 bytes add no piece.
  const ChunkCase cases[] = {
      {{}, {}},
      {{0}, {}},
      {{0, 0, 5, 0}, {5}},
      {{16384}, {16384}},
      {{1, 16383}, {16384}},
      {{16383, 2}, {16384, 1}},
      {{10000, 10000, 10000}, {16384, 13616}},
      {{40000}, {16384, 16384, 7232}},
      {std::vector<std::size_t>(50, 1000), {16384, 16384, 16384, 848}},
      {{524288, 3}, full_pieces_then(32, 3)},
  };
  for (const auto& c : cases) {
    auto seen = webrtc::create_message_queue(remote, 1024);
    auto [tx, rx] = async::channel<model::ByteChunk>(64);
    std::size_t offset = 0;
    for (std::size_t size : c.chunks) {
      // Nothing reads the channel yet, so every chunk must fit its capacity of 64; the longest
      // case has 50. A new case with more chunks needs a larger channel.
      EXPECT_EQ(tx.try_send(model::ByteChunk(pattern(size, offset))), async::SendStatus::sent);
      offset += size;
    }
    // Closing marks the end of the stream; the chunks already queued are still received, and then
    // `send_chunked` can finish.
    tx.close();
    auto sent = co_await webrtc::send_chunked(local, std::move(rx));
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(webrtc::send_end_marker(local));
    auto messages = co_await take_through_text(seen);
    CO_ASSERT_TRUE(!messages.empty());
    messages.pop_back();
    EXPECT_EQ(sizes_of(messages), c.pieces);
    EXPECT_EQ(joined(messages), pattern(offset));
  }
}

asio::awaitable<void> inbound_queue_keeps_order(DataChannel& local, DataChannel& remote) {
  co_await order_one_way(local, remote);
  co_await order_one_way(remote, local);
}

asio::awaitable<void> remote_nonce_over_the_channel(DataChannel& local, DataChannel& remote) {
  auto queue = webrtc::create_message_queue(remote, 16);
  const std::string nonce = R"({"nonce":")" + crypto::encode_base64_url(pattern(32)) + "\"}";
  EXPECT_TRUE(local.send_text(nonce));
  // The same JSON bytes go out again as a binary message, so the second receive can fail only
  // because of the message kind.
  EXPECT_TRUE(local.send_binary(Bytes(nonce.begin(), nonce.end())));
  auto got = co_await webrtc::receive_remote_nonce(queue);
  CO_ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pattern(32));
  auto binary = co_await webrtc::receive_remote_nonce(queue);
  CO_ASSERT_TRUE(!binary.has_value());
  EXPECT_EQ(binary.error().text(), "Expected string message");
}

asio::awaitable<void> queue_ends_when_the_channel_closes(DataChannel& local, DataChannel& remote) {
  auto queue = webrtc::create_message_queue(remote, 16);
  EXPECT_TRUE(local.send_text("a"));
  EXPECT_TRUE(local.send_binary(pattern(5)));
  EXPECT_TRUE(local.send_text("b"));
  // Waits until the buffered messages have left before closing, so that the close cannot overtake
  // them.
  co_await webrtc::wait_buffer_drained(local);
  EXPECT_TRUE(local.close());
  auto messages = co_await take(queue, 3);
  CO_ASSERT_TRUE(messages.size() == 3u);
  EXPECT_EQ(messages[0].text(), "a");
  EXPECT_EQ(messages[1].bytes, pattern(5));
  EXPECT_EQ(messages[2].text(), "b");
  // After the three messages the queue has to report its end by itself; index 1 would mean that
  // the reader was left waiting until the deadline.
  auto got = co_await async::select(queue, async::Deadline::after(std::chrono::seconds(10)));
  CO_ASSERT_TRUE(got.index() == 0);
  EXPECT_FALSE(std::get<0>(got).has_value());  // ended: the channel released the handler
  EXPECT_FALSE(local.send_text("after close"));
}

}  // namespace quillvane::testing::transport
