// A real data channel to a peer in a process of its own on another test
// host: 100 MiB through the chunked send with the buffered amount held under
// its high-water mark (figures in the log), and the loss of a peer whose
// process is killed mid-transfer, seen within a bound.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/async_support.hpp"
#include "support/measured_channel.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/transport_cases.hpp"
#include "support/webrtc_link.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NetnsHosts;
using testing::PeerProcess;

// What connect_to hands to a test. The setup is kept beside the channel because the tests still
// need its peer_connection to close and its connection_loss_rx to watch.
struct Connected {
  PeerConnectionSetup setup;
  std::shared_ptr<DataChannel> channel;
};

// Offers a channel "data" to the peer process and waits until it is open.
asio::awaitable<Result<Connected>> connect_to(PeerProcess& peer) {
  auto setup = co_await create_peer_connection({});
  if (!setup) co_return fail(setup.error());
  // The channel is created before the offer is made, so that the offer has a data section for the
  // peer to answer.
  auto channel = setup->peer_connection->create_data_channel(std::string(kDataChannelLabel), {});
  if (!channel) co_return fail(channel.error());
  // Taken before the offer leaves, so an open that comes early is not missed.
  auto opened = testing::open_signal(**channel);
  auto offer = co_await testing::compact_offer(*setup->peer_connection);
  if (!offer) co_return fail(offer.error());
  if (!peer.write_line("offer " + *offer)) co_return fail("the peer took no offer");
  auto answer = peer.read_line_starting("answer ", 20s);  // blocks this runtime thread: a test
  if (!answer) co_return fail("the peer gave no answer");
  auto applied = co_await testing::apply_compact_answer(*setup->peer_connection, *answer);
  if (!applied) co_return fail(applied.error());
  auto open = co_await wait_channel_open(opened);
  if (!open) co_return fail(open.error());
  if (!*open) co_return fail("the channel closed before it opened");
  co_return Connected{std::move(*setup), std::move(*channel)};
}

// This process works on host 1, the peer processes on hosts 2 and 3. Members are destroyed in
// reverse order, so the runtime's threads go before the hosts they run on: keep runtime declared
// last.
struct Hosts {
  NetnsHosts hosts{3};
  std::unique_ptr<async::Runtime> runtime;  // its threads on host 1
  Hosts() {
    // On Linux a new thread starts in the network namespace of the thread that creates it, so the
    // runtime has to be built inside run_in. If the hosts could not be set up, runtime stays null
    // and MAKE_HOSTS stops the test before it is used.
    if (hosts.ok()) hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(3); });
  }
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in, which
// here must be the test itself.
#define MAKE_HOSTS(h)          \
  SKIP_UNLESS_NAMESPACES();    \
  Hosts h;                     \
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error()

// Reads the integer right behind key: for "x peak-buffered 42 y" and the key "peak-buffered " it
// gives 42. A line without the key gives -1; a key with no number behind it makes std::stol throw.
long number_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size()));
}

TEST(WebRtcProcess, HundredMebibytesGoThroughUnderTheHighWaterMark) {
  MAKE_HOSTS(h);
  constexpr std::uint64_t kBytes = 100ull * 1024 * 1024;
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "sink"});
  ASSERT_TRUE(peer.started());
  auto connected = h.runtime->block_on(connect_to(peer));
  ASSERT_TRUE(connected) << connected.error().text();
  PeerConnection& connection = *connected->setup.peer_connection;
  testing::MeasuredChannel measured(*connected->channel);

  const auto start = std::chrono::steady_clock::now();
  // The mark bounds the file's pieces; the one-byte end marker that follows
  // them is not held back, so the peak is taken before it.
  std::uint64_t peak_of_pieces = 0;
  auto sent = h.runtime->block_on([](testing::MeasuredChannel& channel, std::uint64_t bytes,
                                     std::uint64_t& peak) -> asio::awaitable<Result<void>> {
    // Room for one chunk: the producer waits for the sender, so the 100 MiB do not pile up in this
    // queue.
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker producer;
    producer.spawn(co_await asio::this_coro::executor, testing::transport::produce_stream(std::move(tx), bytes));
    producer.close();
    auto done = co_await send_chunked(channel, std::move(rx));
    peak = channel.peak_buffered_amount();
    if (done) done = send_end_marker(channel);
    co_await producer.wait();
    co_return done;
  }(measured, kBytes, peak_of_pieces));
  ASSERT_TRUE(sent) << sent.error().text();
  auto received = peer.read_line_starting("received ", 120s);
  // Time stops at the peer's report, not when the send returns, since pieces may still be on their
  // way then.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(received) << "the peer did not report what it received";
  // Count and hash in one string: "104857600 " and the SHA-256 of the same generated stream, so a
  // swapped or damaged piece shows even when the count agrees.
  EXPECT_EQ(*received, std::to_string(kBytes) + " " + testing::transport::stream_sha256(kBytes));
  auto peer_rss = peer.read_line_starting("peak-rss-kib ", 10s);

  EXPECT_EQ(measured.bytes_sent(), kBytes + 1);
  EXPECT_LE(peak_of_pieces, kBufferedHighWater);
  // MB here is 10^6 bytes: 104857600 bytes in 10 s would print 10.5 MB/s. A peer that gives no RSS
  // line prints "?" and does not fail the test.
  std::printf("100 MiB sent in %.2f s (%.1f MB/s); peak buffered amount %llu bytes (high-water mark %llu); "
              "peak RSS: sender %ld KiB, receiver %s KiB\n",
              seconds, kBytes / seconds / 1e6, static_cast<unsigned long long>(peak_of_pieces),
              static_cast<unsigned long long>(kBufferedHighWater), testing::peak_rss_kib(),
              peer_rss ? peer_rss->c_str() : "?");
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_buffered", std::to_string(peak_of_pieces));
  peer.close_input();
  EXPECT_EQ(peer.wait(20s), 0);
  (void)h.runtime->block_on(connection.close());
}

// The reverse direction: the peer sends and measures its own buffer, so the mark is checked on the
// number in its "sent" line, while this side counts and hashes what arrives.
TEST(WebRtcProcess, PeerSendingHundredMebibytesKeepsItsBufferUnderTheMark) {
  MAKE_HOSTS(h);
  constexpr std::uint64_t kBytes = 100ull * 1024 * 1024;
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "source", std::to_string(kBytes)});
  ASSERT_TRUE(peer.started());
  auto connected = h.runtime->block_on(connect_to(peer));
  ASSERT_TRUE(connected) << connected.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto digest = h.runtime->block_on([](DataChannel& channel) -> asio::awaitable<std::string> {
    auto queue = create_message_queue(channel, kInboundQueueCapacity);
    crypto::Sha256Hasher hasher;
    std::uint64_t received = 0;
    for (;;) {
      // The deadline is made anew in every round, so 30 s bounds the wait for one message, not the
      // whole transfer.
      auto got = co_await async::select(queue, async::Deadline::after(30s));
      // The index is tested first, as std::get<0> throws when the deadline won. Besides the
      // deadline, a closed channel (an empty result) and a text message, which is how the end
      // marker arrives, end the loop. A stream cut short gives a smaller count, which the
      // comparison below catches.
      if (got.index() == 1 || !std::get<0>(got) || std::get<0>(got)->is_text) break;
      hasher.update(std::get<0>(got)->bytes);
      received += std::get<0>(got)->bytes.size();
    }
    co_return std::to_string(received) + " " + crypto::write_lower_hex(hasher.finish());
  }(*connected->channel));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(digest, std::to_string(kBytes) + " " + testing::transport::stream_sha256(kBytes));
  auto sent = peer.read_line_starting("sent ", 20s);
  auto peer_rss = peer.read_line_starting("peak-rss-kib ", 10s);
  ASSERT_TRUE(sent);
  EXPECT_LE(number_after(*sent, "peak-buffered "), static_cast<long>(kBufferedHighWater));
  std::printf("100 MiB received in %.2f s (%.1f MB/s); sender's peak buffered amount %ld bytes; "
              "peak RSS: sender %s KiB, receiver %ld KiB\n",
              seconds, kBytes / seconds / 1e6, number_after(*sent, "peak-buffered "),
              peer_rss ? peer_rss->c_str() : "?", testing::peak_rss_kib());
  peer.close_input();
  EXPECT_EQ(peer.wait(20s), 0);
  (void)h.runtime->block_on(connected->setup.peer_connection->close());
}

// A send waiting for a peer that vanished must not hold up the close of the
// connection (the stack would wait for SCTP to give up, minutes later).
TEST(WebRtcProcess, ClosingRightAfterThePeerVanishedIsQuick) {
  MAKE_HOSTS(h);
  PeerProcess sink(h.hosts.host(2), {WEBRTC_TEST_PEER, "sink"});
  ASSERT_TRUE(sink.started());
  auto connected = h.runtime->block_on(connect_to(sink));
  ASSERT_TRUE(connected) << connected.error().text();
  // The coroutine runs on after this statement, when the lambda object is already gone, so it has
  // no captures: what it needs comes as a parameter, kept in the coroutine's frame. The channel
  // goes in by reference and is kept alive by connected.
  auto sending = asio::co_spawn(h.runtime->executor(), [](DataChannel& channel) -> asio::awaitable<Result<void>> {
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker producer;
    // Size 0 asks for a stream without end; the producer is therefore aborted below.
    producer.spawn(co_await asio::this_coro::executor, testing::transport::produce_stream(std::move(tx), 0));
    producer.close();
    auto done = co_await send_chunked(channel, std::move(rx));
    producer.abort();
    co_await producer.wait();
    co_return done;
  }(*connected->channel), asio::use_future);
  std::this_thread::sleep_for(1s);  // traffic flowing
  sink.kill();
  std::this_thread::sleep_for(2s);  // the stack's buffers fill up
  const auto start = std::chrono::steady_clock::now();
  auto closed = h.runtime->block_on(connected->setup.peer_connection->close());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_LT(seconds, 5.0);
  // Readiness is asserted before get(), which would block without limit if the send were still
  // waiting.
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sending.get());  // the send ends with the closed channel's error
}

// The stack never reports "disconnected" for a vanished peer, and nothing
// closes the channel: the ICE checks fail it (about 50 s), a loss all the
// same. Both directions at once: one peer receiving, one sending.
TEST(WebRtcProcess, PeerKilledMidTransferIsSeenAsALossWithinABound) {
  MAKE_HOSTS(h);
  PeerProcess sink(h.hosts.host(2), {WEBRTC_TEST_PEER, "sink"});
  PeerProcess source(h.hosts.host(3), {WEBRTC_TEST_PEER, "source", "0"});
  ASSERT_TRUE(sink.started() && source.started());
  auto to_sink = h.runtime->block_on(connect_to(sink));
  ASSERT_TRUE(to_sink) << to_sink.error().text();
  auto from_source = h.runtime->block_on(connect_to(source));
  ASSERT_TRUE(from_source) << from_source.error().text();

  // Endless traffic both ways, in tasks of this test.
  auto ex = h.runtime->executor();
  auto sending = asio::co_spawn(ex, [](DataChannel& channel) -> asio::awaitable<Result<void>> {
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker producer;
    producer.spawn(co_await asio::this_coro::executor, testing::transport::produce_stream(std::move(tx), 0));
    producer.close();
    auto done = co_await send_chunked(channel, std::move(rx));
    producer.abort();
    co_await producer.wait();
    co_return done;
  }(*to_sink->channel), asio::use_future);
  // Atomic, as runtime threads add to it while the test thread polls; shared, so the reading task
  // still has a valid counter if an assertion ends the test early.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto receiving = asio::co_spawn(ex, [](DataChannel& channel, std::shared_ptr<std::atomic<std::uint64_t>> count)
                                          -> asio::awaitable<void> {
    auto queue = create_message_queue(channel, kInboundQueueCapacity);
    while (auto message = co_await queue.receive()) *count += message->bytes.size();
  }(*from_source->channel, received), asio::use_future);

  // Nothing is killed until 8 MiB (8388608 bytes) have come in, which puts the kill in the middle
  // of live traffic. The 30 s limit turns a stalled transfer into a failed assertion below, not an
  // endless loop.
  const auto moving = std::chrono::steady_clock::now() + 30s;
  while (*received < 8u * 1024 * 1024 && std::chrono::steady_clock::now() < moving) std::this_thread::sleep_for(10ms);
  ASSERT_GE(*received, 8u * 1024 * 1024) << "no traffic from the source peer";
  sink.kill();
  source.kill();
  const auto killed = std::chrono::steady_clock::now();

  constexpr auto kBound = 90s;
  auto wait_loss = [&](async::Receiver<ConnectionLoss>& loss) {
    return h.runtime->block_on([](async::Receiver<ConnectionLoss>& rx, std::chrono::seconds bound)
                                   -> asio::awaitable<bool> {
      auto got = co_await async::select(rx, async::Deadline::after(bound));
      co_return got.index() == 0;
    }(loss, kBound));
  };
  // The two waits run one after the other but are timed from one start. If the sending side sees
  // its loss at 50 s and the receiving side saw its own at 48 s, the second figure still reads
  // about 50 s.
  EXPECT_TRUE(wait_loss(to_sink->setup.connection_loss_rx)) << "sending side: no loss within 90 s";
  const double sink_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_TRUE(wait_loss(from_source->setup.connection_loss_rx)) << "receiving side: no loss within 90 s";
  const double source_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("loss seen %.1f s (sending side) and %.1f s (receiving side) after the peers were killed\n",
              sink_seconds, source_seconds);
  // Flushed here so that the figures are in the log even if a close below hangs.
  std::fflush(stdout);

  // Closing after the loss ends both transfers: the chunked send stops
  // waiting for a buffer that will never drain, the reader's queue ends.
  const auto closing = std::chrono::steady_clock::now();
  (void)h.runtime->block_on(to_sink->setup.peer_connection->close());
  const double close1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
  (void)h.runtime->block_on(from_source->setup.peer_connection->close());
  // Timed from the same start as close1, so it includes the first close.
  const double close2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
  std::printf("closed after %.1f s and %.1f s\n", close1, close2);
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sending.get());
  // The task returns nothing, so that it ended is the whole check: its loop leaves once the queue
  // gives no more messages.
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quillvane::webrtc
