// The two entries over a peer connection without a network: descriptions
// are taken as given, gathering completes at once, the data channel is an
// in-memory pair whose other end the test scripts as the peer, and the
// connection's state and its close are the test's. What they show: the
// close error comes first when the application has dropped the status
// receiver, and a session waiting for the application when the connection
// is lost runs on.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/base64.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/webrtc/messages.hpp>
#include <quillvane/webrtc/sdp.hpp>
#include "http/server/v3/v3.hpp"
#include "support/async_support.hpp"
#include "support/memory_data_channel.hpp"
#include "support/webrtc_peer_entries.hpp"
#include "support/webrtc_transfer.hpp"
#include "webrtc/entry_support.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The application side of a test drives this object while an entry uses it through the
// PeerConnection interface, possibly on the runtime's other thread. Handlers, the local
// description and the peer's channel end are therefore kept under one mutex, and handlers are
// called only after it is released. Nothing here negotiates: the outcomes an entry sees come from
// the stored close error, change_state and open_remote_channel.
class FakeConnection final : public PeerConnection {
 public:
  FakeConnection(asio::any_io_executor executor, std::optional<std::string> close_error)
      : executor_(std::move(executor)), close_error_(std::move(close_error)) {}

  void on_state_change(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    state_handler_ = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(mutex_);
    channel_handler_ = std::move(handler);
  }
  void on_data_channel_closed(ChannelClosedHandler handler) override {
    std::lock_guard lock(mutex_);
    closed_handler_ = std::move(handler);
  }
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelInit&) override {
    // For the offering side: the caller gets the local end, and the remote end is kept so that the
    // test can fetch it with peer_end() and write to it as the peer.
    auto pair = testing::memory_data_channel_pair(executor_, label);
    std::lock_guard lock(mutex_);
    peer_end_ = pair.remote;
    return std::shared_ptr<DataChannel>(pair.local);
  }
  asio::awaitable<Result<SessionDescription>> create_offer() override {
    co_return SessionDescription{SdpType::Offer, "v=0\r\n"};
  }
  asio::awaitable<Result<SessionDescription>> create_answer() override {
    co_return SessionDescription{SdpType::Answer, "v=0\r\n"};
  }
  asio::awaitable<Result<void>> set_local_description(SessionDescription description) override {
    // The guard lives to the end of the coroutine, which is fine only because nothing is awaited
    // under it. A suspension here could resume on another thread, and a std::mutex must be
    // unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    local_ = std::move(description);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> set_remote_description(SessionDescription) override { co_return Result<void>{}; }
  std::optional<SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  async::Receiver<IceGatheringComplete> ice_gathering_complete() override {
    // A new channel for each call, its single slot filled before the receiver is handed out, so a
    // wait for gathering finds its value already there.
    auto [tx, rx] = async::channel<IceGatheringComplete>(1);
    (void)tx.try_send(IceGatheringComplete{});
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
  }
  asio::awaitable<Result<void>> close() override {
    // Declared outside the locked block, so the handlers and whatever they captured are destroyed
    // when the coroutine ends, with the mutex already free. Destroyed under the lock, a capture
    // that calls back into this object would deadlock.
    StateHandler state;
    DataChannelHandler channel;
    ChannelClosedHandler closed;
    {
      std::lock_guard lock(mutex_);
      ++closes_;
      state = std::move(state_handler_);
      channel = std::move(channel_handler_);
      closed = std::move(closed_handler_);
    }
    // The error comes last: a failing close has still been counted and has still let go of the
    // handlers. Repeated calls give the same error again.
    if (close_error_) co_return fail(*close_error_);
    co_return Result<void>{};
  }

  // The test's side.
  void change_state(PeerConnectionState to) {
    // A copy is taken, so the registered handler stays in place for further state changes.
    StateHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = state_handler_;
    }
    // Called without the lock, since a handler may come back into this object, for example to
    // close it, and the mutex is not recursive.
    if (handler) handler(to);
  }
  // The remote peer opens a channel; the peer's end of it.
  std::shared_ptr<testing::MemoryDataChannel> open_remote_channel(const std::string& label) {
    auto pair = testing::memory_data_channel_pair(executor_, label);
    DataChannelHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = channel_handler_;
      peer_end_ = pair.remote;
    }
    // The handler must have been registered by now. With none, the local end is given to nobody,
    // and it is not offered again to a handler registered later.
    if (handler) handler(pair.local);
    return pair.remote;
  }
  std::shared_ptr<testing::MemoryDataChannel> peer_end() const {
    // Null until create_data_channel or open_remote_channel has made a pair; the later pair
    // replaces the earlier one.
    std::lock_guard lock(mutex_);
    return peer_end_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  asio::any_io_executor executor_;
  std::optional<std::string> close_error_;
  // Guards the fields below it. The executor and the close error are set in the constructor and
  // not changed afterwards, so they are read without it.
  mutable std::mutex mutex_;
  StateHandler state_handler_;
  DataChannelHandler channel_handler_;
  ChannelClosedHandler closed_handler_;
  std::optional<SessionDescription> local_;
  std::shared_ptr<testing::MemoryDataChannel> peer_end_;
  int closes_ = 0;
};

// A free coroutine taking the pointer by value, so that its frame owns a reference to the fake for
// as long as it runs.
asio::awaitable<Result<PeerConnectionSetup>> use_connection(std::shared_ptr<FakeConnection> fake) {
  co_return watch_connection_loss(std::move(fake));
}

detail::EntryOptions options_with(std::shared_ptr<FakeConnection> fake) {
  detail::EntryOptions options;
  // The server URLs are ignored, and every call gives the same fake, which is how the test can
  // steer and inspect the connection the entry uses. The lambda is not a coroutine itself: it
  // passes its capture on as an argument, so nothing in the coroutine depends on the lambda's
  // lifetime.
  options.make_connection = [fake](std::vector<std::string>) { return use_connection(fake); };
  // Short bounds, so that waits which run to their limit still end within the 10 s the tests
  // allow: even one after another, these and the loss grace come to 3.1 s.
  options.session = SessionLimits{.drain = 300ms, .peer_close = 300ms, .file_results = 2s, .last_pin_verdict = 300ms};
  options.loss_grace = 200ms;
  return options;
}

// The signaling service as the test plays it.
struct Service {
  async::Receiver<signaling::WsClientMessage> outgoing_rx;
  async::Sender<signaling::WsServerMessage> incoming_tx;
  signaling::SignalingConnection connection;

  // Two channels laid crosswise: the connection gets the sender of the outgoing one and the
  // receiver of the incoming one, and the test keeps the opposite ends.
  explicit Service(const asio::any_io_executor& executor) {
    auto [outgoing_tx, outgoing] = async::channel<signaling::WsClientMessage>(8);
    auto [incoming, incoming_rx] = async::channel<signaling::WsServerMessage>(16);
    outgoing_rx = std::move(outgoing);
    incoming_tx = std::move(incoming);
    connection = signaling::new_signaling_connection(executor, signaling::ClientInfo{.alias = "test"},
                                                     std::move(outgoing_tx), std::move(incoming_rx));
  }

  // Answers the next offer the sending entry makes.
  asio::awaitable<bool> answer_the_offer() {
    auto got = co_await async::select(outgoing_rx, async::Deadline::after(10s));
    // The index is checked first, because after a timeout the variant holds the deadline's
    // alternative and std::get<0> would throw. An ended channel also counts as no offer.
    if (got.index() == 1 || !std::get<0>(got)) co_return false;
    // Points into `got`, which must stay alive until the answer has been built.
    const auto* offer = std::get_if<signaling::ClientOffer>(&*std::get<0>(got));
    if (offer == nullptr) co_return false;
    // The session id is taken from the offer, so that the answer belongs to the same session. The
    // description can be a bare version line because FakeConnection ignores its content.
    signaling::WsServerMessage answer =
        signaling::ServerAnswer{signaling::WsServerSdpMessage{{}, offer->message.session_id, encode_sdp("v=0\r\n")}};
    co_return co_await incoming_tx.send(std::move(answer));
  }
};

signaling::WsServerSdpMessage an_offer() { return {{}, "session", encode_sdp("v=0\r\n")}; }

// The id "a" is used again in the token map and the OutgoingFile below, which must name this same
// file.
model::FileDto one_file() { return testing::offered_file("a", 5); }

std::string nonce_message() {
  return json::write_record(RTCNonceMessage{crypto::encode_base64_url(http::server::v3::generate_nonce())});
}

// Both arguments are references held across suspensions, so callers pass named objects and await
// the call at once. The end marker follows the framed pieces and closes the record.
asio::awaitable<void> send_framed_record(DataChannel& channel, const std::string& json) {
  EXPECT_TRUE(co_await send_framed(channel, std::vector<std::uint8_t>(json.begin(), json.end())));
  EXPECT_TRUE(send_end_marker(channel));
}

// The ends of the channels: the entry's, and those the application keeps;
// `status_rx` is dropped at once when the application is to have dropped
// its status receiver.
struct SenderApp {
  // Moved into the entry by run_sending_entry, so one SenderApp serves one run.
  detail::SenderChannels channels;
  async::Receiver<WebRtcStatus> status_rx;
  async::OneshotReceiver<Selection> selection_rx;
  async::Receiver<FileEvent> file_event_rx;
  async::Sender<OutgoingFile> send_files_tx;
  SenderApp() {
    std::tie(channels.status_tx, status_rx) = async::channel<WebRtcStatus>(16);
    std::tie(channels.selection_tx, selection_rx) = async::oneshot<Selection>();
    std::tie(channels.file_event_tx, file_event_rx) = async::channel<FileEvent>(16);
    // Only the sender is kept; the receiver dies with the temporary, so nobody listens for PIN or
    // pairing requests. The scripted exchanges do not need either.
    channels.pin_request_tx = std::get<0>(async::channel<PinRequest>(1));
    channels.pair_request_tx = std::get<0>(async::oneshot<PairRequest>());
    std::tie(send_files_tx, channels.send_files_rx) = async::channel<OutgoingFile>(1);
  }
};

struct ReceiverApp {
  detail::ReceiverChannels channels;
  async::Receiver<WebRtcStatus> status_rx;
  async::OneshotReceiver<std::vector<model::FileDto>> file_list_rx;
  async::OneshotSender<std::optional<Selection>> answer_tx;
  async::Receiver<FileEvent> file_event_rx;
  ReceiverApp() {
    std::tie(channels.status_tx, status_rx) = async::channel<WebRtcStatus>(16);
    std::tie(channels.file_list_tx, file_list_rx) = async::oneshot<std::vector<model::FileDto>>();
    std::tie(answer_tx, channels.file_list_answer_rx) = async::oneshot<std::optional<Selection>>();
    std::tie(channels.file_event_tx, file_event_rx) = async::channel<FileEvent>(16);
    // As in SenderApp, the opposite ends of these three are gone from the start: no PIN is asked
    // for, no incoming file is taken and no file result will come. That is enough here, since the
    // tests never accept a file.
    channels.pin_request_tx = std::get<0>(async::channel<PinRequest>(1));
    channels.incoming_file_tx = std::get<0>(async::channel<IncomingFile>(1));
    channels.file_result_rx = std::get<1>(async::channel<FileResult>(1));
  }
};

// `service` and `app` are borrowed and must outlive the task. The result text is shared instead,
// so there is still a place to write it if the test's coroutine has given up early.
asio::awaitable<void> run_sending_entry(detail::EntryOptions options, Service& service, SenderApp& app,
                                        std::shared_ptr<std::string> out) {
  // Named, not written in the co_await: g++ 12 mishandles such temporaries.
  std::vector<model::FileDto> offered{one_file()};
  detail::SendTransfer transfer{.signaling_connection = service.connection,
                                .target_id = signaling::Uuid{},
                                .identity_key = testing::new_token_key(),
                                .offered_files = std::move(offered)};
  auto result =
      co_await detail::send_session_with(std::move(options), std::move(transfer), std::move(app.channels));
  *out = testing::result_text(result);
}

asio::awaitable<void> run_receiving_entry(detail::EntryOptions options, Service& service, ReceiverApp& app,
                                          std::shared_ptr<std::string> out) {
  // The offer is passed in directly, so unlike the sending entry this one needs no scripted step
  // from the service. Nobody reads what it sends out; the outgoing channel has room for 8
  // messages.
  detail::ReceiveTransfer transfer{.signaling_connection = service.connection,
                                   .received_offer = an_offer(),
                                   .identity_key = testing::new_token_key()};
  auto result =
      co_await detail::receive_session_with(std::move(options), std::move(transfer), std::move(app.channels));
  *out = testing::result_text(result);
}

// Every sender of the status channel gone: the entry and its session have let go.
asio::awaitable<bool> statuses_end(async::Receiver<WebRtcStatus>& statuses) {
  // Drops whatever statuses are still queued and waits for the end of the channel. The 10 s start
  // anew with each status, so they bound the silence between two, not the whole wait.
  for (;;) {
    auto got = co_await async::select(statuses, async::Deadline::after(10s));
    if (got.index() == 1) co_return false;
    if (!std::get<0>(got)) co_return true;
  }
}

// `close_error` is what FakeConnection::close returns, with nullopt for success; `expected` is the
// text of the entry's own result.
struct ClosingCase {
  std::string name;
  bool sending;
  std::optional<std::string> close_error;
  std::string expected;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class EntryWithoutStatusReceiver : public ::testing::TestWithParam<ClosingCase> {};

// With the receiver gone, reporting a status fails with "channel closed". That text must come out
// only when the close succeeds; when the close fails too, its error takes precedence.
TEST_P(EntryWithoutStatusReceiver, ClosesTheConnectionAndGivesItsErrorFirst) {
  const ClosingCase& c = GetParam();
  async::Runtime runtime(2);
  runtime.block_on([](const ClosingCase& c) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto fake = std::make_shared<FakeConnection>(executor, c.close_error);
    Service service(executor);
    // Stays in place if the entry never finishes, so the comparison below then fails with a
    // telling text.
    auto result = std::make_shared<std::string>("did not end");
    async::TaskTracker entry;
    SenderApp sender;
    ReceiverApp receiver;
    // The status receiver is destroyed before the entry is spawned. The entry may start on the
    // other thread at once, and a status could otherwise still be delivered.
    if (c.sending) {
      { auto gone = std::move(sender.status_rx); }
      entry.spawn(executor, run_sending_entry(options_with(fake), service, sender, result));
      EXPECT_TRUE(co_await service.answer_the_offer());
    } else {
      { auto gone = std::move(receiver.status_rx); }
      entry.spawn(executor, run_receiving_entry(options_with(fake), service, receiver, result));
    }
    // Nothing more will be spawned, so the wait on the tracker is over once the one entry has
    // ended.
    entry.close();
    auto ended = co_await async::select(entry, async::Deadline::after(10s));
    EXPECT_EQ(ended.index(), 0u) << "the entry did not end";
    EXPECT_EQ(*result, c.expected);
    // At least once, not exactly once: the test does not tie the entry to a single close call.
    EXPECT_GE(fake->closes(), 1);
  }(c));
}

INSTANTIATE_TEST_SUITE_P(
    Fake, EntryWithoutStatusReceiver,
    ::testing::Values(ClosingCase{"SendingCloseFails", true, "The stack could not close", "The stack could not close"},
                      ClosingCase{"SendingCloseSucceeds", true, std::nullopt, "channel closed"},
                      ClosingCase{"ReceivingCloseFails", false, "The stack could not close",
                                  "The stack could not close"},
                      ClosingCase{"ReceivingCloseSucceeds", false, std::nullopt, "channel closed"}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

// The connection is lost while the session waits for the application (the
// receiving application's answer to the file list; the sending
// application's files): the entry ends with the loss, closes the
// connection, and leaves the session to run on, so that the application's
// answer still reaches it.
TEST(EntryAfterALoss, TheSessionWaitingForTheApplicationRunsOn) {
  // Each pass builds its own runtime, connection and channels, so nothing of the sending run
  // carries over into the receiving one.
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sending entry" : "receiving entry");
    async::Runtime runtime(2);
    runtime.block_on([](bool sending) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto fake = std::make_shared<FakeConnection>(executor, std::nullopt);
      Service service(executor);
      auto result = std::make_shared<std::string>("did not end");
      async::TaskTracker entry;
      SenderApp sender;
      ReceiverApp receiver;
      async::Receiver<WebRtcStatus>& statuses = sending ? sender.status_rx : receiver.status_rx;
      if (sending) {
        entry.spawn(executor, run_sending_entry(options_with(fake), service, sender, result));
        CO_ASSERT_TRUE(co_await service.answer_the_offer());
      } else {
        entry.spawn(executor, run_receiving_entry(options_with(fake), service, receiver, result));
      }
      entry.close();
      // The first status shows that the entry has finished its set-up. Before that, the sending
      // entry may not have created its channel, leaving peer_end() null, and the receiving entry
      // may have no handler for a remote channel.
      auto connected = co_await async::select(statuses, async::Deadline::after(10s));
      CO_ASSERT_TRUE(connected.index() == 0 && std::get<0>(connected));

      // The peer's side of the exchange up to the application's turn.
      std::shared_ptr<testing::MemoryDataChannel> peer =
          sending ? fake->peer_end() : fake->open_remote_channel(std::string(kDataChannelLabel));
      CO_ASSERT_TRUE(peer != nullptr);
      auto peer_queue = create_message_queue(*peer, kInboundQueueCapacity);  // what the session sends is taken
      // The peer's messages are sent ahead without waiting for the session's own; their order is
      // what counts, with the nonce before the token message in both roles.
      EXPECT_TRUE(peer->send_text(nonce_message()));
      if (sending) {
        EXPECT_TRUE(peer->send_text(json::write_record(RTCTokenResponse{RTCTokenResponse::Ok{"sha256.a.b.ed25519.c"}})));
        std::unordered_map<std::string, std::string> tokens{{"a", "token-a"}};
        const std::string accepted = json::write_record(RTCFileListResponse{RTCFileListResponse::Ok{tokens}});
        co_await send_framed_record(*peer, accepted);
        // Receiving the selection marks the point where the session turns to the application for
        // its files, which is where the loss has to strike.
        auto selection = co_await async::select(sender.selection_rx, async::Deadline::after(10s));
        CO_ASSERT_TRUE(selection.index() == 0 && std::get<0>(selection));
      } else {
        EXPECT_TRUE(peer->send_text(json::write_record(RTCTokenRequest{"sha256.a.b.ed25519.c"})));
        std::vector<model::FileDto> offered{one_file()};
        // The file list travels in the positive form of the PIN response, so the receiving session
        // gets it without a PIN exchange.
        const std::string list = json::write_record(RTCPinSendingResponse{RTCPinSendingResponse::Ok{offered}});
        co_await send_framed_record(*peer, list);
        auto handed = co_await async::select(receiver.file_list_rx, async::Deadline::after(10s));
        CO_ASSERT_TRUE(handed.index() == 0 && std::get<0>(handed));
      }

      // Only now, with the session known to be waiting: an earlier failure would hit the handshake
      // and test something else.
      fake->change_state(PeerConnectionState::Failed);
      auto ended = co_await async::select(entry, async::Deadline::after(10s));
      // The result may be read only after this, since the entry's task writes it, possibly on the
      // other thread.
      CO_ASSERT_TRUE(ended.index() == 0);
      EXPECT_EQ(*result, "Connection to the peer lost before the transfer was complete");
      EXPECT_GE(fake->closes(), 1);

      // The session still waits: the application's turn reaches it.
      if (sending) {
        // No chunk is ever sent: the sender goes at the end of this block, so the 5-byte file's
        // stream ends empty.
        auto [chunks_tx, chunks_rx] = async::channel<model::ByteChunk>(1);
        OutgoingFile file{"a", std::move(chunks_rx)};
        // `sent` is itself part of the proof: the session must still hold the receiving end,
        // although the entry that started it has returned.
        EXPECT_EQ(sender.send_files_tx.try_send(std::move(file)), async::SendStatus::sent);
        sender.send_files_tx.close();
      } else {
        // An answer without a selection. That send returns true shows that the session is still
        // there to take it.
        EXPECT_TRUE(receiver.answer_tx.send(std::nullopt));
      }
      // Then it meets the closed channel and ends by itself.
      EXPECT_TRUE(co_await statuses_end(statuses));
    }(sending));
  }
}

}  // namespace
}  // namespace quillvane::webrtc
