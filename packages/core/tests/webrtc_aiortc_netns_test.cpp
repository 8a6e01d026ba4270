// Interoperability with another WebRTC stack: Debian's aiortc on a second
// test host opens a data channel with ours, offering or answering, with the
// descriptions in the compact form both ways. It greets, echoes text and
// binary messages, and its close is a loss on our side.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/async/select.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/sdp.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/async_support.hpp"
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

// The role is the one aiortc plays, so it is the opposite of ours: "answer" goes with offer_to()
// and "offer" with answer_to().
std::vector<std::string> aiortc(const std::string& role) { return {"/usr/bin/python3", WEBRTC_AIORTC_PEER, role}; }

// Holds the setup next to the channel so that the connection and its loss receiver live as long as
// the channel is in use. remote_sdp is the decoded description, kept for check_candidates().
struct Opened {
  PeerConnectionSetup setup;
  std::shared_ptr<DataChannel> channel;
  std::string remote_sdp;
};

asio::awaitable<Result<Opened>> offer_to(PeerProcess& peer) {
  auto setup = co_await create_peer_connection({});
  if (!setup) co_return fail(setup.error());
  // The channel has to exist before the offer is made, since a description without one would have
  // no data section to negotiate.
  auto channel = setup->peer_connection->create_data_channel(std::string(kDataChannelLabel), {});
  if (!channel) co_return fail(channel.error());
  // Set up before the descriptions are exchanged, so that an opening which comes quickly is not
  // missed.
  auto opened = testing::open_signal(**channel);
  auto offer = co_await testing::compact_offer(*setup->peer_connection);
  if (!offer) co_return fail(offer.error());
  if (!peer.write_line("offer " + *offer)) co_return fail("aiortc took no offer");
  // This is not awaited: it holds up the calling thread until the line arrives or 30 seconds have
  // passed.
  auto answer = peer.read_line_starting("answer ", 30s);
  if (!answer) co_return fail("aiortc gave no answer");
  auto remote = decode_sdp(*answer);
  if (!remote) co_return fail(remote.error());
  auto applied = co_await testing::apply_compact_answer(*setup->peer_connection, *answer);
  if (!applied) co_return fail(applied.error());
  // Two results need checking: an error, and a plain false, which means that the channel closed
  // without having opened.
  auto open = co_await wait_channel_open(opened);
  if (!open) co_return fail(open.error());
  if (!*open) co_return fail("closed before it opened");
  co_return Opened{std::move(*setup), std::move(*channel), std::move(*remote)};
}

asio::awaitable<Result<Opened>> answer_to(PeerProcess& peer) {
  auto setup = co_await create_peer_connection({});
  if (!setup) co_return fail(setup.error());
  // Here aiortc creates the channel. The acceptor is in place before the offer is even read, and
  // waiting on it further down yields the channel itself instead of a flag.
  auto accepted = testing::accept_data_channel(*setup->peer_connection);
  auto offer = peer.read_line_starting("offer ", 30s);
  if (!offer) co_return fail("aiortc gave no offer");
  auto remote = decode_sdp(*offer);
  if (!remote) co_return fail(remote.error());
  auto answer = co_await testing::compact_answer(*setup->peer_connection, *offer);
  if (!answer) co_return fail(answer.error());
  if (!peer.write_line("answer " + *answer)) co_return fail("aiortc took no answer");
  auto open = co_await wait_channel_open(accepted);
  if (!open) co_return fail(open.error());
  if (!*open) co_return fail("closed before it opened");
  co_return Opened{std::move(*setup), std::move(**open), std::move(*remote)};
}

asio::awaitable<std::optional<InboundMessage>> next(InboundQueue& queue) {
  // Index 0 is a message and index 1 the deadline, so a lost message fails the test after 10
  // seconds instead of hanging it.
  auto got = co_await async::select(queue, async::Deadline::after(10s));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// The greeting, then our messages echoed in order, then aiortc's close as
// a loss.
asio::awaitable<void> converse(DataChannel& channel, async::Receiver<ConnectionLoss>& loss) {
  auto queue = create_message_queue(channel, kInboundQueueCapacity);
  std::vector<std::uint8_t> greeting_bytes;
  // 64 rounds of 256 values make 16384 bytes in which each byte value occurs, so a binary message
  // treated as text would not come through intact.
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 256; ++b) greeting_bytes.push_back(static_cast<std::uint8_t>(b));
  }
  const InboundMessage greeting[] = {InboundMessage::from_text("hello from aiortc"),
                                     InboundMessage::from_binary(greeting_bytes)};
  for (const auto& expected : greeting) {
    auto got = co_await next(queue);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == expected) << got->bytes.size();
  }
  // Mixes text and binary of different sizes, with characters of several UTF-8 bytes and the frame
  // end marker among them. They are sent in one go before an echo is read, so the replies also
  // prove that order and the text or binary kind are kept.
  const InboundMessage ours[] = {
      InboundMessage::from_text(R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA"})"),
      InboundMessage::from_binary(testing::transport::pattern(kDataChunkSize)),
      InboundMessage::from_text("grüße ✓"),
      InboundMessage::from_binary(testing::transport::pattern(7, 3)),
      InboundMessage::from_text(std::string(kFrameEndMarker)),
  };
  for (const auto& m : ours) {
    auto sent = m.is_text ? channel.send_text(m.text()) : channel.send_binary(m.bytes);
    EXPECT_TRUE(sent) << sent.error().text();
  }
  for (const auto& expected : ours) {
    auto got = co_await next(queue);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == expected) << (expected.is_text ? std::string(expected.text()) : "binary");
  }
  // Asks aiortc to close. The close must then arrive as a loss: index 0 below is the loss
  // receiver, index 1 would be the deadline.
  EXPECT_TRUE(channel.send_text("bye"));
  auto lost = co_await async::select(loss, async::Deadline::after(30s));
  EXPECT_EQ(lost.index(), 0u) << "aiortc's close was not seen as a loss";
}

// The peer must offer its own host address. "srflx" and "relay" candidates come from STUN and TURN
// servers, which have no part in this two-host setup.
void check_candidates(const std::string& sdp, const std::string& address) {
  EXPECT_NE(sdp.find(address), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("typ srflx"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("typ relay"), std::string::npos) << sdp;
}

struct Hosts {
  NetnsHosts hosts{2};
  std::unique_ptr<async::Runtime> runtime;
  Hosts() {
    // The runtime is created while inside host 1, because a Linux thread inherits the network
    // namespace of the thread that starts it. Its sockets then belong to that host. If the hosts
    // could not be set up, runtime stays null, so the tests check ok() before they use it.
    if (hosts.ok()) hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(2); });
  }
};

TEST(WebRtcAiortc, AnswersOurOffer) {
  SKIP_UNLESS_NAMESPACES();
  Hosts h;
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error();
  PeerProcess peer(h.hosts.host(2), aiortc("answer"));
  ASSERT_TRUE(peer.started());
  auto opened = h.runtime->block_on(offer_to(peer));
  ASSERT_TRUE(opened) << opened.error().text();
  check_candidates(opened->remote_sdp, testing::NetnsHosts::ipv4(2));
  h.runtime->block_on(converse(*opened->channel, opened->setup.connection_loss_rx));
  // The peer's own "bye" line and exit code 0 show that it ended in good order, not by a crash
  // that would look like a loss on our side too.
  EXPECT_TRUE(peer.read_line_starting("bye", 10s));
  EXPECT_EQ(peer.wait(20s), 0);
  (void)h.runtime->block_on(opened->setup.peer_connection->close());
}

TEST(WebRtcAiortc, OffersAndWeAnswer) {
  SKIP_UNLESS_NAMESPACES();
  Hosts h;
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error();
  PeerProcess peer(h.hosts.host(2), aiortc("offer"));
  ASSERT_TRUE(peer.started());
  auto opened = h.runtime->block_on(answer_to(peer));
  ASSERT_TRUE(opened) << opened.error().text();
  check_candidates(opened->remote_sdp, testing::NetnsHosts::ipv4(2));
  // The label was chosen by aiortc and reached us with the channel, which offer_to() cannot show
  // because there we name it ourselves.
  EXPECT_EQ(opened->channel->label(), "data");
  h.runtime->block_on(converse(*opened->channel, opened->setup.connection_loss_rx));
  EXPECT_TRUE(peer.read_line_starting("bye", 10s));
  EXPECT_EQ(peer.wait(20s), 0);
  (void)h.runtime->block_on(opened->setup.peer_connection->close());
}

}  // namespace
}  // namespace quillvane::webrtc
