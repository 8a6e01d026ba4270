// The data-channel transport over an in-memory data channel: how messages
// are cut into pieces, framed and read back, the inbound queue, the nonce
// read, and the bound on what a chunked send lets the channel buffer.
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/base64.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/async_support.hpp"
#include "support/memory_data_channel.hpp"
#include "support/transport_cases.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::memory_data_channel_pair;
using testing::MemoryDataChannel;
using testing::run_one;
using testing::yield_now;

using Bytes = std::vector<std::uint8_t>;

// Bytes that show where in a stream they came from.
Bytes pattern(std::size_t size, std::size_t offset = 0) {
  Bytes bytes(size);
  // The period is 251 and not 256 because 16384 is a multiple of 256, which would make all full
  // pieces look alike. Here the piece at offset 16384 starts with 69, so a lost or swapped piece
  // shows. Parts built with matching offsets join up: pattern(16384) followed by pattern(7, 16384)
  // equals pattern(16391).
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
  return bytes;
}

std::vector<std::size_t> sizes_of(const std::vector<InboundMessage>& messages) {
  std::vector<std::size_t> sizes;
  for (const auto& m : messages) sizes.push_back(m.bytes.size());
  return sizes;
}

// Every message `queue` holds once `count` have arrived.
asio::awaitable<std::vector<InboundMessage>> take(InboundQueue& queue, std::size_t count) {
  std::vector<InboundMessage> out;
  while (out.size() < count) {
    auto message = co_await queue.receive();
    // The queue has ended, so the caller gets fewer than `count` messages and has to check the
    // size.
    if (!message) break;
    out.push_back(std::move(*message));
  }
  co_return out;
}

// The slot stays empty until the task has finished, so has_value() doubles as the sign of
// completion.
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` beside the test; its result appears in the returned slot.
template <class T>
std::shared_ptr<std::optional<T>> start(async::TaskTracker& tasks, const asio::any_io_executor& ex,
                                        asio::awaitable<T> task) {
  // Shared between the caller and the spawned coroutine, so the slot remains valid whichever of
  // them ends first.
  auto out = std::make_shared<std::optional<T>>();
  tasks.spawn(ex, keep_result(std::move(task), out));
  return out;
}

// ---- pieces ----

// The piece tables, shared with the real channel between two test hosts
// (webrtc_channel_netns_test.cpp).

TEST(Transport, FramedMessageGoesInFullPiecesThenTheMarker) {
  run_one([]() -> asio::awaitable<void> {
    // The pair lives in this coroutine's frame, so both channels outlast the shared case, which
    // takes them by reference.
    auto pair = memory_data_channel_pair(co_await asio::this_coro::executor);
    co_await testing::transport::framed_message_pieces(*pair.local, *pair.remote);
  }());
}

TEST(Transport, ChunkedStreamIsCutIntoFullPiecesWhateverTheChunkSizes) {
  run_one([]() -> asio::awaitable<void> {
    auto pair = memory_data_channel_pair(co_await asio::this_coro::executor);
    co_await testing::transport::chunked_stream_pieces(*pair.local, *pair.remote);
  }());
}

TEST(Transport, QueueEndsAfterEveryMessageSentBeforeTheClose) {
  run_one([]() -> asio::awaitable<void> {
    auto pair = memory_data_channel_pair(co_await asio::this_coro::executor);
    co_await testing::transport::queue_ends_when_the_channel_closes(*pair.local, *pair.remote);
  }());
}

// A full piece goes out as soon as the stream has its bytes, not at the end.
TEST(Transport, ChunkedSendPassesOnEachFullPieceAtOnce) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = memory_data_channel_pair(ex);
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker tasks;
    auto result = start(tasks, ex, send_chunked(*pair.local, std::move(rx)));
    co_await tx.send(model::ByteChunk(pattern(10000)));
    // 10000 bytes are less than a full piece of 16384, so nothing may go out yet.
    co_await yield_now();
    EXPECT_EQ(pair.local->sent_messages(), 0u);
    // Now 20000 bytes have come in: one piece of 16384 leaves and 3616 stay behind.
    co_await tx.send(model::ByteChunk(pattern(10000, 10000)));
    EXPECT_TRUE(co_await eventually([&] { return pair.local->sent_messages() == 1; }));
    co_await tx.send(model::ByteChunk(pattern(10000, 20000)));
    for (int i = 0; i < 10; ++i) co_await yield_now();
    EXPECT_EQ(pair.local->sent_messages(), 1u);  // 13616 bytes wait for more or the end
    // Closing the stream is what releases the unfinished piece, the second and last message.
    tx.close();
    EXPECT_TRUE(co_await eventually([&] { return result->has_value(); }));
    // The first star reaches through the shared pointer to the optional, the second to the Result,
    // whose truth means success.
    EXPECT_TRUE(**result);
    EXPECT_EQ(pair.local->sent_messages(), 2u);
    tasks.close();
    // The spawned send uses *pair.local by reference, so it must have ended before this coroutine
    // destroys the pair.
    co_await tasks.wait();
  }());
}

TEST(Transport, ChunkedSendStopsAtTheFirstFailedSend) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = memory_data_channel_pair(ex);
    auto seen = create_message_queue(*pair.remote, 1024);
    // Lets one message through and fails those after it. The 40000 bytes would make three pieces
    // (16384, 16384 and 7232), so the failure strikes at the second.
    pair.local->fail_sends_after(1, Error("SCTP send failed"));
    auto [tx, rx] = async::channel<model::ByteChunk>(8);
    EXPECT_EQ(tx.try_send(model::ByteChunk(pattern(40000))), async::SendStatus::sent);
    // The sender's end is still open here, so send_chunked can return only because of the error,
    // not because the stream ended.
    auto sent = co_await send_chunked(*pair.local, std::move(rx));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().text(), "SCTP send failed");
    EXPECT_TRUE(tx.is_closed());  // the rest of the stream is abandoned
    auto framed = co_await send_framed(*pair.local, pattern(10));
    CO_ASSERT_TRUE(!framed);
    EXPECT_EQ(framed.error().text(), "SCTP send failed");
    // Still one: neither the failed piece nor the failed framed message is counted as sent.
    EXPECT_EQ(pair.local->sent_messages(), 1u);
    auto messages = co_await take(seen, 1);
    EXPECT_EQ(sizes_of(messages), std::vector<std::size_t>{16384});
  }());
}

// The buffered amount never passes the high-water mark, and the stream's
// producer is held back meanwhile rather than queued in memory.
TEST(Transport, ChunkedSendWaitsWhileTheChannelBuffersTooMuch) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = memory_data_channel_pair(ex);
    auto seen = create_message_queue(*pair.remote, kInboundQueueCapacity);
    pair.local->hold_delivery();  // the network takes nothing for now

    constexpr std::size_t kChunk = 524288;
    // The total has to lie well above kBufferedHighWater, or the send would finish without ever
    // stalling.
    constexpr std::size_t kChunks = 16;  // 8 MiB
    // A capacity of one keeps the producer close behind the sender, which the bound on *produced
    // below depends on.
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker tasks;
    auto result = start(tasks, ex, send_chunked(*pair.local, std::move(rx)));
    auto produced = std::make_shared<std::size_t>(0);
    // The sender and the counter are parameters, not captures: parameters are kept in the
    // coroutine's frame, whereas the lambda object and its captures are gone at the end of this
    // statement.
    tasks.spawn(ex, [](async::Sender<model::ByteChunk> tx, std::shared_ptr<std::size_t> produced) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kChunks; ++i) {
        // A failed send means that the receiving end is gone, so the producer gives up. After the
        // last chunk nothing calls close(); the stream ends when tx is destroyed with this
        // coroutine.
        if (!co_await tx.send(model::ByteChunk(pattern(kChunk, i * kChunk)))) co_return;
        ++*produced;
      }
    }(std::move(tx), produced));

    // Stalled: the channel holds at most the high-water mark, and the
    // producer is a chunk or two ahead of it.
    EXPECT_TRUE(co_await eventually([&] { return pair.local->buffered_amount() + kDataChunkSize > kBufferedHighWater; }));
    const std::size_t stalled_at = pair.local->sent_messages();
    // If the sender were not really held back, these turns would let it send more and move the
    // count.
    for (int i = 0; i < 50; ++i) co_await yield_now();
    EXPECT_EQ(pair.local->sent_messages(), stalled_at);
    EXPECT_LE(pair.local->peak_buffered_amount(), kBufferedHighWater);
    // Chunks that fit under the mark, plus one partly cut up by the sender and one waiting in the
    // channel's single slot.
    EXPECT_LE(*produced, kBufferedHighWater / kChunk + 2);
    EXPECT_FALSE(result->has_value());

    pair.local->resume_delivery();
    Bytes received;
    // Counts bytes and not messages, since the cuts between pieces do not matter in this case.
    while (received.size() < kChunk * kChunks) {
      auto message = co_await seen.receive();
      if (!message) break;
      received.insert(received.end(), message->bytes.begin(), message->bytes.end());
    }
    // The chunks were built with offsets i * kChunk, so they match one continuous pattern only if
    // they arrive complete and in order.
    EXPECT_TRUE(received == pattern(kChunk * kChunks));
    EXPECT_TRUE(co_await eventually([&] { return result->has_value(); }));
    EXPECT_TRUE(**result);
    // Checked again because the buffer was refilled many times while it drained, and the mark must
    // hold then too.
    EXPECT_LE(pair.local->peak_buffered_amount(), kBufferedHighWater);
    EXPECT_EQ(*produced, kChunks);
    tasks.close();
    co_await tasks.wait();
  }());
}

// ---- receiving ----

asio::awaitable<Result<Bytes>> read_frame_of(std::vector<InboundMessage> messages, bool end_queue) {
  // One slot more than needed keeps the capacity above zero for an empty list and makes sure that
  // no try_send is refused.
  auto [tx, rx] = async::channel<InboundMessage>(messages.size() + 1);
  for (auto& m : messages) EXPECT_EQ(tx.try_send(std::move(m)), async::SendStatus::sent);
  // With end_queue false the queue stays open, so receive_framed has to return on the marker
  // alone.
  if (end_queue) tx.close();
  auto frame = co_await receive_framed(rx);
  co_return frame;
}

TEST(Transport, ReceiveFramedGathersBinaryUpToAnyTextMessage) {
  run_one([]() -> asio::awaitable<void> {
    const Bytes a = pattern(16384), b = pattern(7, 16384);
    // Whatever its length, a text message ends the frame, even "not a marker", which is_end_marker
    // would turn down for being longer than one byte.
    const char* const markers[] = {"0", "x", "", "not a marker"};
    for (const char* marker : markers) {
      auto [tx, rx] = async::channel<InboundMessage>(8);
      (void)tx.try_send(InboundMessage::from_binary(a));
      (void)tx.try_send(InboundMessage::from_binary(b));
      (void)tx.try_send(InboundMessage::from_text(marker));
      (void)tx.try_send(InboundMessage::from_text("next"));
      auto frame = co_await receive_framed(rx);
      CO_ASSERT_TRUE(frame);
      EXPECT_EQ(*frame, pattern(16391));
      auto after = co_await rx.receive();  // the marker was consumed
      CO_ASSERT_TRUE(after);
      EXPECT_EQ(after->text(), "next");
    }
    // Named first: g++ 12 mishandles temporary aggregates inside co_await.
    std::vector<InboundMessage> none, short_frame, marker_alone;
    short_frame.push_back(InboundMessage::from_binary(pattern(5)));
    marker_alone.push_back(InboundMessage::from_text("0"));
    // A queue that ends before anything arrived gives an empty frame and no error.
    auto empty = co_await read_frame_of(std::move(none), true);
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A queue that ends without a marker still counts as success and hands over the five bytes
    // gathered, so a caller cannot tell this from a complete frame by the result.
    auto cut_short = co_await read_frame_of(std::move(short_frame), true);
    CO_ASSERT_TRUE(cut_short);
    EXPECT_EQ(*cut_short, pattern(5));
    auto marker_only = co_await read_frame_of(std::move(marker_alone), false);
    CO_ASSERT_TRUE(marker_only);
    EXPECT_TRUE(marker_only->empty());
  }());
}

// A peer that sends binary pieces past the bound without a marker gets an
// error at the first piece too many, and nothing after it is read.
TEST(Transport, ReceiveFramedRefusesAFrameLongerThanTheBound) {
  run_one([]() -> asio::awaitable<void> {
    // 67108864 bytes in pieces of 16384 make 4096 pieces, which reach the bound exactly.
    constexpr std::size_t kPieces = kMaxFramedMessage / kDataChunkSize;
    const Bytes piece = pattern(kDataChunkSize);
    // Nothing reads while the test fills the queue, so it must hold all the pieces and the
    // messages that follow them.
    auto [tx, rx] = async::channel<InboundMessage>(kPieces + 8);
    for (std::size_t i = 0; i < kPieces; ++i) (void)tx.try_send(InboundMessage::from_binary(piece));
    (void)tx.try_send(InboundMessage::from_text("0"));
    auto at_bound = co_await receive_framed(rx);
    CO_ASSERT_TRUE(at_bound);
    // A frame of exactly the maximum length is accepted; the bound itself is still allowed.
    EXPECT_EQ(at_bound->size(), kMaxFramedMessage);

    // Again filled to the bound, so that the one-byte piece that follows is the one too many.
    for (std::size_t i = 0; i < kPieces; ++i) (void)tx.try_send(InboundMessage::from_binary(piece));
    (void)tx.try_send(InboundMessage::from_binary(pattern(1)));
    (void)tx.try_send(InboundMessage::from_binary(pattern(2)));
    auto past = co_await receive_framed(rx);
    CO_ASSERT_TRUE(!past);
    EXPECT_EQ(past.error().text(), "Framed message is longer than 67108864 bytes");
    // Finding the two-byte piece next shows that the failed read took the one-byte piece and
    // stopped there.
    auto next = co_await rx.receive();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes.size(), 2u);
  }());
}

// Both kind and length count: "00" is text but too long, and a binary message is no marker even
// when it is empty or holds the byte '0'.
TEST(Transport, EndMarkerIsAnyTextOfAtMostOneByte) {
  EXPECT_TRUE(is_end_marker(InboundMessage::from_text("0")));
  EXPECT_TRUE(is_end_marker(InboundMessage::from_text("x")));
  EXPECT_TRUE(is_end_marker(InboundMessage::from_text("")));
  EXPECT_FALSE(is_end_marker(InboundMessage::from_text("00")));
  EXPECT_FALSE(is_end_marker(InboundMessage::from_binary(Bytes{})));
  EXPECT_FALSE(is_end_marker(InboundMessage::from_binary(Bytes{'0'})));
}

struct NonceCase {
  std::optional<InboundMessage> message;  // none: the queue ends
  std::string expected;                   // "ok N" for N decoded bytes, or the error
};

// Uses the URL alphabet without padding, the form the reader accepts: 32 bytes become 43 symbols.
std::string nonce_json(const Bytes& nonce) {
  return R"({"nonce":")" + crypto::encode_base64_url(nonce) + "\"}";
}

TEST(Transport, RemoteNonceIsCheckedForKindFormAndLength) {
  // Valid JSON with a valid nonce, sent as binary in one row, so that the kind of message is the
  // sole reason for the refusal there.
  const std::string nonce = nonce_json(pattern(32));
  // Lengths are tried on both sides of each limit: 15 and 16, 128 and 129. The array row shows
  // that the nonce is also read by position; its 22 symbols carry 132 bits, which is 16 bytes and
  // 4 spare bits. Standard base64 of 32 bytes has 44 characters, so its padding sits at offset 43.
  const NonceCase cases[] = {
      {InboundMessage::from_text(nonce_json(pattern(32))), "ok 32"},
      {InboundMessage::from_text(nonce_json(pattern(16))), "ok 16"},
      {InboundMessage::from_text(nonce_json(pattern(128))), "ok 128"},
      {InboundMessage::from_text(R"(["AAAAAAAAAAAAAAAAAAAAAA"])"), "ok 16"},
      {InboundMessage::from_text(nonce_json(pattern(15))), "Invalid remote nonce"},
      {InboundMessage::from_text(nonce_json(pattern(129))), "Invalid remote nonce"},
      {InboundMessage::from_text(R"({"nonce":""})"), "Invalid remote nonce"},
      {InboundMessage::from_text(R"({"nonce":")" + crypto::encode_base64(pattern(32)) + "\"}"),
       "Failed to decode remote nonce: Invalid base64 padding at offset 43"},
      {InboundMessage::from_text(R"({"nonce":"AAAA+AAAAAAAAAAAAAAAAA"})"),
       "Failed to decode remote nonce: Invalid base64 symbol '+' at offset 4"},
      {InboundMessage::from_text(R"({"nonce":"AAAAAAAAAAAAAAAAAAAAA/"})"),
       "Failed to decode remote nonce: Invalid base64 symbol '/' at offset 21"},
      {InboundMessage::from_binary(Bytes(nonce.begin(), nonce.end())), "Expected string message"},
      {InboundMessage::from_text(R"({"Nonce":"AAAAAAAAAAAAAAAAAAAAAA"})"), "missing field `nonce`"},
      {InboundMessage::from_text(R"({"nonce":16})"), "invalid type: integer `16`, expected a string"},
      {std::nullopt, "Failed to receive nonce"},
  };
  for (const auto& c : cases) {
    auto got = run_one([](const NonceCase& c) -> asio::awaitable<std::string> {
      auto [tx, rx] = async::channel<InboundMessage>(2);
      // Sends a copy, since the table is const and the original is still needed for the failure
      // message below.
      if (c.message) (void)tx.try_send(InboundMessage(*c.message));
      // For the row without a message this makes the queue end at once instead of leaving the read
      // waiting.
      tx.close();
      auto nonce = co_await receive_remote_nonce(rx);
      // Turns success and failure alike into text, so that one comparison covers both outcomes.
      if (!nonce) co_return nonce.error().text();
      co_return "ok " + std::to_string(nonce->size());
    }(c));
    EXPECT_EQ(got, c.expected) << (c.message ? std::string(c.message->text()) : "(end)");
  }
  // Two JSON values in one message: the JSON reader's own error.
  auto two = run_one([]() -> asio::awaitable<Result<Bytes>> {
    auto [tx, rx] = async::channel<InboundMessage>(2);
    (void)tx.try_send(InboundMessage::from_text(nonce_json(pattern(32)) + nonce_json(pattern(32))));
    co_return co_await receive_remote_nonce(rx);
  }());
  // Checks only that the read fails; the wording is left open here.
  EXPECT_FALSE(two);
}

// ---- the inbound queue ----

TEST(Transport, InboundQueueKeepsOrderHoldsTheChannelWhenFullAndEndsWithIt) {
  run_one([]() -> asio::awaitable<void> {
    auto pair = memory_data_channel_pair(co_await asio::this_coro::executor);
    // Two slots against six messages force the queue to fill while the sender still has some left.
    auto queue = create_message_queue(*pair.local, 2);
    for (int i = 0; i < 6; ++i) {
      if (i % 2 == 0) {
        EXPECT_TRUE(pair.remote->send_text(std::to_string(i)));
      } else {
        // The offset differs per message, so a mix-up in the order shows in the contents as well
        // as in the kind.
        EXPECT_TRUE(pair.remote->send_binary(pattern(10, static_cast<std::size_t>(i))));
      }
    }
    // Two wait in the queue, one in the handler; the other three stay with
    // the sender.
    EXPECT_TRUE(co_await eventually([&] { return pair.remote->buffered_amount() == 10 + 1 + 10; }));
    auto messages = co_await take(queue, 6);
    CO_ASSERT_TRUE(messages.size() == 6u);
    // Even numbers went out as one-byte text and odd ones as ten binary bytes, so kind and
    // contents both give away a message's place.
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(messages[i].is_text, i % 2 == 0);
      if (i % 2 == 0) {
        EXPECT_EQ(messages[i].text(), std::to_string(i));
      } else {
        EXPECT_EQ(messages[i].bytes, pattern(10, static_cast<std::size_t>(i)));
      }
    }
    EXPECT_TRUE(pair.remote->close());
    EXPECT_FALSE(co_await queue.receive());  // the channel released the handler
  }());
}

TEST(Transport, MessageForADroppedQueueIsDiscarded) {
  run_one([]() -> asio::awaitable<void> {
    auto pair = memory_data_channel_pair(co_await asio::this_coro::executor);
    // Optional so that the queue can be destroyed early while the channel it listens to lives on.
    std::optional<InboundQueue> queue = create_message_queue(*pair.local, 1);
    queue.reset();
    EXPECT_TRUE(pair.remote->send_text("lost"));
    // An empty buffer on the sender's side shows that "lost" was taken off the channel even though
    // no queue was there for it.
    EXPECT_TRUE(co_await eventually([&] { return pair.remote->buffered_amount() == 0; }));
    auto next = create_message_queue(*pair.local, 1);  // delivery was not held up
    EXPECT_TRUE(pair.remote->send_text("kept"));
    // Receiving "kept" first shows that the earlier message did not linger for the new queue.
    auto message = co_await next.receive();
    CO_ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "kept");
  }());
}

// ---- draining ----

TEST(Transport, WaitBufferDrainedReadsAtOnceThenPolls) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = memory_data_channel_pair(ex);
    auto queue = create_message_queue(*pair.remote, 16);
    // The test counts how often the buffered amount is read, which tells an immediate return from
    // polling without measuring time.
    const std::size_t before = pair.local->buffered_amount_reads();
    co_await wait_buffer_drained(*pair.local);
    EXPECT_EQ(pair.local->buffered_amount_reads(), before + 1);  // idle: one reading, no sleep

    pair.local->hold_delivery();
    EXPECT_TRUE(pair.local->send_text("pending"));
    async::TaskTracker tasks;
    auto done = std::make_shared<bool>(false);
    // The coroutine gets its own shared pointers as parameters, because captures would be gone
    // with the lambda object before it resumes.
    tasks.spawn(ex, [](std::shared_ptr<MemoryDataChannel> channel, std::shared_ptr<bool> done) -> asio::awaitable<void> {
      co_await wait_buffer_drained(*channel);
      *done = true;
    }(pair.local, done));
    const std::size_t start_reads = pair.local->buffered_amount_reads();
    // Three further readings show repeated polling; a single check followed by one long wait would
    // not get this far.
    EXPECT_TRUE(co_await eventually([&] { return pair.local->buffered_amount_reads() >= start_reads + 3; }));
    EXPECT_FALSE(*done);
    pair.local->resume_delivery();
    EXPECT_TRUE(co_await eventually([&] { return *done; }));
    tasks.close();
    co_await tasks.wait();
  }());
}

}  // namespace
}  // namespace quillvane::webrtc
