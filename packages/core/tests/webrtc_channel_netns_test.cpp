// A real data channel between two test hosts joined by veth: the GStreamer
// adapter opens it with host candidates only, carries text and binary both
// ways, runs the transport's cases, and reports the peer's close as a loss.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/async/select.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/async_support.hpp"
#include "support/transport_cases.hpp"
#include "support/webrtc_link.hpp"
#include "webrtc/gst/inbound_limit.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using testing::WebRtcLink;
using testing::transport::pattern;

#define OPEN_LINK(link)                   \
  SKIP_UNLESS_NAMESPACES();               \
  WebRtcLink link;                        \
  ASSERT_TRUE(link.ok()) << link.error()

std::vector<std::string> candidates_of(const std::string& sdp) {
  std::vector<std::string> out;
  const std::regex candidate("a=candidate:[^\r\n]*");
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), candidate); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(WebRtcChannel, OpensBetweenTwoHostsWithTheirHostCandidatesOnly) {
  OPEN_LINK(link);
  const std::pair<const std::string*, std::string> sides[] = {{&link.offer_sdp, "198.18.0.11"},
                                                              {&link.answer_sdp, "198.18.0.12"}};
  for (const auto& [sdp, address] : sides) {
    const auto candidates = candidates_of(*sdp);
    ASSERT_FALSE(candidates.empty()) << *sdp;
    bool has_address = false;
    for (const auto& c : candidates) {
      EXPECT_NE(c.find(" typ host"), std::string::npos) << c;  // no STUN, no relay
      EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << c;
      has_address = has_address || c.find(" " + address + " ") != std::string::npos;
    }
    EXPECT_TRUE(has_address) << address << " not among\n" << *sdp;
  }
  EXPECT_EQ(link.offerer_channel->label(), "data");
  EXPECT_EQ(link.answerer_channel->label(), "data");
}

TEST(WebRtcChannel, CarriesTextAndBinaryBothWays) {
  OPEN_LINK(link);
  link.run([](DataChannel& a, DataChannel& b) -> asio::awaitable<void> {
    auto at_a = create_message_queue(a, 16);
    auto at_b = create_message_queue(b, 16);
    const std::string text = "grüße ✓ {\"json\":true}";
    EXPECT_TRUE(a.send_text(text));
    EXPECT_TRUE(a.send_binary(pattern(40000)));
    EXPECT_TRUE(b.send_binary(pattern(3, 7)));
    EXPECT_TRUE(b.send_text("0"));
    // The stack cannot carry empty messages (an empty text would end the
    // channel): refused before they reach it, and the channel goes on.
    for (auto sent : {b.send_text(""), b.send_binary({})}) {
      CO_ASSERT_TRUE(!sent);
      EXPECT_EQ(sent.error().text(), "The WebRTC stack cannot send an empty message");
    }
    EXPECT_TRUE(b.send_binary(pattern(1)));
    const InboundMessage to_b[] = {InboundMessage::from_text(text), InboundMessage::from_binary(pattern(40000))};
    const InboundMessage to_a[] = {InboundMessage::from_binary(pattern(3, 7)), InboundMessage::from_text("0"),
                                   InboundMessage::from_binary(pattern(1))};
    for (const auto& expected : to_b) {
      auto got = co_await async::select(at_b, async::Deadline::after(std::chrono::seconds(10)));
      CO_ASSERT_TRUE(got.index() == 0 && std::get<0>(got).has_value());
      EXPECT_TRUE(*std::get<0>(got) == expected);
    }
    for (const auto& expected : to_a) {
      auto got = co_await async::select(at_a, async::Deadline::after(std::chrono::seconds(10)));
      CO_ASSERT_TRUE(got.index() == 0);
      CO_ASSERT_TRUE(std::get<0>(got).has_value());
      EXPECT_EQ(std::get<0>(got)->is_text, expected.is_text);
      EXPECT_EQ(std::get<0>(got)->bytes, expected.bytes);
    }
    EXPECT_FALSE(a.send_text(std::string("nul\0inside", 10)));  // the stack takes C strings
  }(*link.offerer_channel, *link.answerer_channel));
}

// The transport's cases of webrtc_transport_test.cpp over the real channel.
TEST(WebRtcChannel, TransportCasesHoldOverTheRealChannel) {
  OPEN_LINK(link);
  link.run(testing::transport::framed_message_pieces(*link.offerer_channel, *link.answerer_channel));
  link.run(testing::transport::framed_message_pieces(*link.answerer_channel, *link.offerer_channel));
  link.run(testing::transport::chunked_stream_pieces(*link.offerer_channel, *link.answerer_channel));
  link.run(testing::transport::inbound_queue_keeps_order(*link.offerer_channel, *link.answerer_channel));
  link.run(testing::transport::remote_nonce_over_the_channel(*link.answerer_channel, *link.offerer_channel));
  link.run([](DataChannel& channel) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await wait_buffer_drained(channel);  // idle: no sleep
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDrainPollInterval);
  }(*link.offerer_channel));
  link.run(testing::transport::queue_ends_when_the_channel_closes(*link.offerer_channel, *link.answerer_channel));
}

// The peer closing the channel is a loss on this side within moments (the
// stack never reports "disconnected" for it); closing the connection ends
// the other side's inbound queue too.
TEST(WebRtcChannel, PeerClosingTheChannelIsALoss) {
  OPEN_LINK(link);
  auto queue = link.run([](DataChannel& channel) -> asio::awaitable<InboundQueue> {
    co_return create_message_queue(channel, 16);
  }(*link.offerer_channel));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(link.answerer_channel->close());
  auto loss = link.run([](async::Receiver<ConnectionLoss>& loss_rx) -> asio::awaitable<bool> {
    auto got = co_await async::select(loss_rx, async::Deadline::after(std::chrono::seconds(10)));
    co_return got.index() == 0 && std::get<0>(got).has_value();
  }(link.offerer.connection_loss_rx));
  EXPECT_TRUE(loss);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto ended = link.run([](InboundQueue& queue) -> asio::awaitable<bool> {
    auto got = co_await async::select(queue, async::Deadline::after(std::chrono::seconds(10)));
    co_return got.index() == 0 && !std::get<0>(got).has_value();
  }(queue));
  EXPECT_TRUE(ended);
}

// The browser form of ICE server URLs reaches webrtcbin in the form it takes:
// only what it cannot use at all is left out, and gathering with a STUN server that never answers
// still completes within its bound.
TEST(WebRtcChannel, BrowserFormIceServersAreTakenByTheStack) {
  SKIP_UNLESS_NAMESPACES();
  testing::NetnsHosts hosts(1);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  std::unique_ptr<async::Runtime> runtime;
  hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(2); });
  log::Capture capture;
  const std::vector<std::string> urls = {"stun:198.18.0.99:3478", "turn:198.18.0.99:3478",
                                         "turn:198.18.0.99:3478?transport=tcp", "stuns:198.18.0.99"};
  auto result = runtime->block_on([](std::vector<std::string> urls) -> asio::awaitable<Result<std::string>> {
    auto setup = co_await create_peer_connection(std::move(urls));
    if (!setup) co_return fail(setup.error());
    auto& connection = *setup->peer_connection;
    auto channel = connection.create_data_channel("data", {});
    if (!channel) co_return fail(channel.error());
    auto offer = co_await connection.create_offer();
    if (!offer) co_return fail(offer.error());
    auto gathered = connection.ice_gathering_complete();
    auto set = co_await connection.set_local_description(std::move(*offer));
    if (!set) co_return fail(set.error());
    auto done = co_await wait_ice_gathering(gathered);
    auto closed = co_await connection.close();
    if (!done) co_return fail(done.error());
    if (!closed) co_return fail(closed.error());
    co_return connection.local_description() ? std::string("described") : std::string("none");
  }(urls));
  ASSERT_TRUE(result) << result.error().text();
  std::vector<std::string> refused;
  for (const auto& record : capture.of_target("quillvane::webrtc::webrtc")) {
    if (record.message.starts_with("ICE server not used")) refused.push_back(record.message);
  }
  // Only the one the stack cannot use at all, said before it starts.
  EXPECT_EQ(refused, std::vector<std::string>{"ICE server not used: STUN over TLS is not supported by the WebRTC "
                                              "stack: stuns:198.18.0.99"});
}

// A peer that sends far ahead of a reader that does not read gets its
// channel closed, so that this side's memory stays bounded; what came before
// is still delivered, and the peer sees the close.
TEST(WebRtcChannel, PeerRunningFarAheadOfTheReaderIsCutOff) {
  OPEN_LINK(link);
  log::Capture capture;
  auto stalled = link.run([](DataChannel& channel) -> asio::awaitable<InboundQueue> {
    co_return create_message_queue(channel, 1);  // never read until the flood is over
  }(*link.offerer_channel));
  const auto piece = pattern(kDataChunkSize);
  std::size_t sent = 0;
  while (sent < gst::kMaxQueuedInbound + 8 * kDataChunkSize) {
    ASSERT_TRUE(link.answerer_channel->send_binary(piece));
    sent += piece.size();
  }
  auto lost = link.run([](async::Receiver<ConnectionLoss>& loss) -> asio::awaitable<bool> {
    auto got = co_await async::select(loss, async::Deadline::after(std::chrono::seconds(30)));
    co_return got.index() == 0;
  }(link.answerer.connection_loss_rx));
  EXPECT_TRUE(lost) << "the flooding peer's channel was not closed";
  auto delivered = link.run([](InboundQueue& queue) -> asio::awaitable<std::size_t> {
    std::size_t bytes = 0;
    for (;;) {
      auto got = co_await async::select(queue, async::Deadline::after(std::chrono::seconds(10)));
      if (got.index() == 1 || !std::get<0>(got)) break;
      bytes += std::get<0>(got)->bytes.size();
    }
    co_return bytes;
  }(stalled));
  EXPECT_GT(delivered, 0u);
  EXPECT_LE(delivered, gst::kMaxQueuedInbound + 2 * kDataChunkSize);  // + the queue's one and the handler's
  EXPECT_EQ(capture.count(fmt::format("Closing data channel data: the peer sent more than {} bytes ahead of the reader",
                                   gst::kMaxQueuedInbound)),
            1u);
}

// Gathering, opening and draining are bounded and say so.
TEST(WebRtcChannel, BoundedWaitsFailWithAClearText) {
  OPEN_LINK(link);
  link.run([](PeerConnection& connection, DataChannel& channel) -> asio::awaitable<void> {
    auto [tx, never] = async::channel<IceGatheringComplete>(1);
    auto gathering = co_await wait_ice_gathering(never, std::chrono::milliseconds(50));
    CO_ASSERT_TRUE(!gathering);
    EXPECT_EQ(gathering.error().text(), "ICE gathering did not complete within 0 s (no usable network interface?)");
    auto done = connection.ice_gathering_complete();  // complete long ago: ready at once
    EXPECT_TRUE(co_await wait_ice_gathering(done, std::chrono::milliseconds(50)));

    auto [open_tx, open_rx] = async::channel<int>(1);
    auto opened = co_await wait_channel_open(open_rx, std::chrono::seconds(1));
    CO_ASSERT_TRUE(!opened);
    EXPECT_EQ(opened.error().text(), "The data channel did not open within 1 s");
    open_tx.close();
    auto closed = co_await wait_channel_open(open_rx, std::chrono::seconds(1));
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());

    EXPECT_TRUE(co_await drain_buffer(channel, std::chrono::seconds(1)));
  }(*link.offerer.peer_connection, *link.offerer_channel));
}

}  // namespace
}  // namespace quillvane::webrtc
