// The signaling connection over an in-memory pair of channels standing for
// the socket reader and writer: answers reach the callback of their session,
// every message is forwarded in order, and a full forwarding channel holds
// the dispatcher back.
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/signaling.hpp>
#include "support/async_support.hpp"

namespace quillvane::webrtc::signaling {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::run_one;
using testing::yield_now;

// Plays the socket's side of a signaling connection. connect() creates both channels and keeps the
// ends the socket would hold, so a test pushes WsServerMessages into incoming_tx and reads
// WsClientMessages from outgoing_rx. Between them the connection's dispatcher runs the matching
// callback and passes messages on to server_messages_rx, which forwarded() drains. recorder()
// leaves the answers in a shared Answers that the test can inspect. Order matters: an answer the
// dispatcher handles before its session is registered is forwarded and nothing more.
constexpr std::string_view kTarget = "quillvane::webrtc::signaling";

// string_generator throws on text that is no UUID. For kPeerId that would happen during static
// initialisation, before a test could report it.
Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }

// The log case spells this id out again inside its expected texts, so both must change together.
const Uuid kPeerId = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");

// Only the alias varies, so a test can rebuild an expected message from the alias and compare it
// with the one that arrived.
ClientInfo peer(const char* alias) {
  return ClientInfo{.id = kPeerId, .alias = alias, .version = "2.2", .fingerprint = "F"};
}

WsServerMessage answer(std::string session_id, std::string sdp) {
  return ServerAnswer{WsServerSdpMessage{peer("B"), std::move(session_id), std::move(sdp)}};
}

// Has the same payload type as answer(); the ServerOffer wrapper alone makes it a message that no
// callback receives.
WsServerMessage offer(std::string session_id) {
  return ServerOffer{WsServerSdpMessage{peer("B"), std::move(session_id), "eNo"}};
}

WsServerMessage join(const char* alias) { return ServerJoin{peer(alias)}; }

// The socket's two channels and the connection over them.
struct Wire {
  async::Sender<WsServerMessage> incoming_tx;
  async::Receiver<WsClientMessage> outgoing_rx;
  // Its lifetime bounds the dispatcher's: destroying it makes incoming_tx report closed.
  SignalingConnection connection;
};

Wire connect(const asio::any_io_executor& ex, std::size_t incoming_capacity = 64) {
  auto [in_tx, in_rx] = async::channel<WsServerMessage>(incoming_capacity);
  // Four slots leave room for the two messages that the offer-and-answer case sends before it
  // reads either.
  auto [out_tx, out_rx] = async::channel<WsClientMessage>(4);
  auto connection = new_signaling_connection(ex, peer("A"), std::move(out_tx), std::move(in_rx));
  return Wire{std::move(in_tx), std::move(out_rx), std::move(connection)};
}

// A callback that records each answer it is given.
struct Answers {
  std::vector<WsServerSdpMessage> got;
};

// The callback shares ownership of the record, so the answers stay readable after the connection
// has destroyed the callback.
AnswerCallback recorder(std::shared_ptr<Answers> answers) {
  return [answers](WsServerSdpMessage message) { answers->got.push_back(std::move(message)); };
}

// Returns fewer than `count` messages if the channel ends first, so callers check the size or the
// contents. While the channel stays open it keeps waiting for the missing ones.
asio::awaitable<std::vector<WsServerMessage>> forwarded(SignalingConnection& connection, std::size_t count) {
  std::vector<WsServerMessage> out;
  while (out.size() < count) {
    auto message = co_await connection.server_messages_rx.receive();
    if (!message) break;
    out.push_back(std::move(*message));
  }
  co_return out;
}

TEST(SignalingConnection, AnswerReachesItsCallbackOnceAndEveryMessageIsForwarded) {
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    auto answers = std::make_shared<Answers>();
    auto other = std::make_shared<Answers>();
    co_await register_pending_answer(wire.connection, "s1", recorder(answers));
    co_await register_pending_answer(wire.connection, "s9", recorder(other));
    // s1 is answered twice to show that the first answer uses up the registration. The offer names
    // s9, a registered session, to show that the kind of message counts and not just the session.
    const std::vector<WsServerMessage> sent = {join("C"), answer("s1", "first"), offer("s9"), answer("s1", "second"),
                                               ServerLeft{kPeerId}, ServerError{404}};
    for (const auto& m : sent) EXPECT_EQ(wire.incoming_tx.try_send(m), async::SendStatus::sent);

    auto got = co_await forwarded(wire.connection, sent.size());
    EXPECT_EQ(got, sent);
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have. This one stops
    // the test before got[0] is read from an empty vector.
    CO_ASSERT_TRUE(answers->got.size() == 1u);
    EXPECT_EQ(answers->got[0].sdp, "first");
    EXPECT_EQ(answers->got[0].peer.id, kPeerId);
    EXPECT_TRUE(other->got.empty());  // an offer never goes to a callback
  }());
}

TEST(SignalingConnection, AnswerBeforeItsRegistrationIsOnlyForwarded) {
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    EXPECT_EQ(wire.incoming_tx.try_send(answer("s2", "early")), async::SendStatus::sent);
    // Reading the forwarded copy proves that the dispatcher is past the answer; without this wait
    // the registration below could come first.
    auto early = co_await forwarded(wire.connection, 1);
    auto answers = std::make_shared<Answers>();
    co_await register_pending_answer(wire.connection, "s2", recorder(answers));
    // One more message through the dispatcher gives a kept-back early answer the chance to show up
    // wrongly.
    EXPECT_EQ(wire.incoming_tx.try_send(join("C")), async::SendStatus::sent);
    auto later = co_await forwarded(wire.connection, 1);
    EXPECT_EQ(early.size() + later.size(), 2u);
    EXPECT_TRUE(answers->got.empty());
  }());
}

TEST(SignalingConnection, SecondRegistrationReplacesTheFirst) {
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    auto [first_tx, first_rx] = async::oneshot<std::string>();
    // The callback owns the sender, so destroying the callback uncalled ends first_rx without a
    // value.
    AnswerCallback first = [tx = std::make_shared<async::OneshotSender<std::string>>(std::move(first_tx))](
                               WsServerSdpMessage m) { tx->send(m.sdp); };
    auto answers = std::make_shared<Answers>();
    // Moved, because a copy left in this coroutine would keep the sender alive and the wait on
    // first_rx would not end.
    co_await register_pending_answer(wire.connection, "s4", std::move(first));
    co_await register_pending_answer(wire.connection, "s4", recorder(answers));
    auto dropped = co_await first_rx.receive();
    EXPECT_FALSE(dropped);  // the first callback went uncalled
    EXPECT_EQ(wire.incoming_tx.try_send(answer("s4", "x")), async::SendStatus::sent);
    (void)co_await forwarded(wire.connection, 1);
    // Checked straight after the forwarded copy, so this relies on the callback having run before
    // that copy could be read.
    EXPECT_EQ(answers->got.size(), 1u);
  }());
}

// While 16 forwarded messages wait unread, the dispatcher reads nothing
// more, so a later answer does not reach its callback either.
TEST(SignalingConnection, FullForwardingChannelHoldsTheDispatcher) {
  run_one([]() -> asio::awaitable<void> {
    // With a single incoming slot, one message left untaken is enough for try_send to report full.
    auto wire = connect(co_await asio::this_coro::executor, 1);
    auto answers = std::make_shared<Answers>();
    co_await register_pending_answer(wire.connection, "s5", recorder(answers));
    // The bound is inclusive: 17 joins, of which 16 fill the forwarding channel and the last is
    // stuck in the dispatcher's hands.
    for (std::size_t i = 0; i <= kSignalingForwardCapacity; ++i) {
      WsServerMessage message = join("C");
      const bool sent = co_await wire.incoming_tx.send(std::move(message));
      EXPECT_TRUE(sent);
    }
    // The 17th is with the dispatcher once there is room for the answer.
    WsServerMessage late = answer("s5", "late");
    const bool sent = co_await wire.incoming_tx.send(std::move(late));
    EXPECT_TRUE(sent);
    // Something that must not happen cannot be awaited, so the dispatcher gets 20 turns in which
    // it could wrongly take the answer.
    for (int i = 0; i < 20; ++i) co_await yield_now();
    EXPECT_EQ(wire.incoming_tx.try_send(join("D")), async::SendStatus::full);  // the answer is not taken
    EXPECT_TRUE(answers->got.empty());

    auto first = co_await forwarded(wire.connection, 1);
    // Reading one message lets the 17th join in, which fills the channel again. The callback must
    // therefore run before the answer itself finds room to be forwarded.
    EXPECT_TRUE(co_await eventually([&] { return answers->got.size() == 1; }));
    // 17 remain: the other 16 joins and then the answer, which makes 18 with the first.
    auto rest = co_await forwarded(wire.connection, kSignalingForwardCapacity + 1);
    EXPECT_EQ(first.size() + rest.size(), kSignalingForwardCapacity + 2);
    EXPECT_EQ(rest.back(), answer("s5", "late"));
  }());
}

TEST(SignalingConnection, ClosedIncomingChannelEndsTheDispatcherAfterTheBufferedMessages) {
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    const char* const aliases[] = {"C", "D", "E"};
    for (const char* alias : aliases) EXPECT_EQ(wire.incoming_tx.try_send(join(alias)), async::SendStatus::sent);
    wire.incoming_tx.close();
    // Nothing has been read yet; the dispatcher can finish because three messages fit into the
    // forwarding channel.
    co_await wire.connection.dispatcher_ended();
    // Asks for more than the three sent, so the call returns only if the forwarding channel ends
    // too.
    auto got = co_await forwarded(wire.connection, 10);
    EXPECT_EQ(got, (std::vector<WsServerMessage>{join("C"), join("D"), join("E")}));
  }());
}

TEST(SignalingConnection, DroppingTheConnectionStopsTheDispatcher) {
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    // Gives the dispatcher turns to start and wait on the empty channel, so that the drop meets it
    // running.
    for (int i = 0; i < 5; ++i) co_await yield_now();
    EXPECT_FALSE(wire.incoming_tx.is_closed());
    { SignalingConnection gone = std::move(wire.connection); }
    EXPECT_TRUE(co_await eventually([&] { return wire.incoming_tx.is_closed(); }));
  }());
}

TEST(SignalingConnection, OfferAndAnswerGoToTheSocketWriterAndAreLogged) {
  log::Capture capture;
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    auto sent = co_await send_offer(wire.connection, "s6", kPeerId, "eNoOffer");
    EXPECT_TRUE(sent);
    sent = co_await send_answer(wire.connection, "s7", kPeerId, "eNoAnswer");
    EXPECT_TRUE(sent);
    auto first = co_await wire.outgoing_rx.receive();
    auto second = co_await wire.outgoing_rx.receive();
    EXPECT_EQ(first, WsClientMessage(ClientOffer{WsClientSdpMessage{kPeerId, "s6", "eNoOffer"}}));
    EXPECT_EQ(second, WsClientMessage(ClientAnswer{WsClientSdpMessage{kPeerId, "s7", "eNoAnswer"}}));
  }());
  // Comparing the whole list also shows that nothing else is logged under this target, the SDP
  // text included.
  EXPECT_EQ(capture.of_target(kTarget),
            (std::vector<log::Record>{
                {log::Level::Debug, std::string(kTarget),
                 "Sent offer to 0f8fad5b-d9cb-469f-a165-70867728950e with session ID s6"},
                {log::Level::Debug, std::string(kTarget),
                 "Sent answer to 0f8fad5b-d9cb-469f-a165-70867728950e with session ID s7"},
            }));
}

TEST(SignalingConnection, SendingWithTheWriterGoneFailsWithoutALogEvent) {
  log::Capture capture;
  run_one([]() -> asio::awaitable<void> {
    auto wire = connect(co_await asio::this_coro::executor);
    wire.outgoing_rx.close();
    auto offered = co_await send_offer(wire.connection, "s8", kPeerId, "eNo");
    CO_ASSERT_TRUE(!offered);
    EXPECT_EQ(offered.error().text(), "channel closed");
    auto answered = co_await send_answer(wire.connection, "s8", kPeerId, "eNo");
    CO_ASSERT_TRUE(!answered);
    EXPECT_EQ(answered.error().text(), "channel closed");
  }());
  // The "Sent" record must depend on the send having succeeded.
  EXPECT_TRUE(capture.of_target(kTarget).empty());
}

}  // namespace
}  // namespace quillvane::webrtc::signaling
