// The answering side of a WebRTC transfer: the peer connection, the answer
// to the received offer through the signaling service, the receiver session
// as a task on the data channel the offering peer opens, and the teardown.
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include <quillvane/webrtc/sdp.hpp>
#include "webrtc/entry_support.hpp"
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;

namespace detail {
namespace {

// The data channel the session took, kept so that the entry closes it.
struct AcceptedChannel {
  // Held for the store in the open callback and for the move at teardown, so the two cannot
  // interleave.
  std::mutex mutex;
  // Null until a channel with the expected label opens, and null again once the entry has moved it
  // out for closing.
  std::shared_ptr<DataChannel> channel;
};

// Steps from the offer to the session's end; the caller tears down.
asio::awaitable<Result<void>> answer_and_wait(const EntryOptions& options,
                                              const signaling::SignalingConnection& signaling,
                                              const signaling::WsServerSdpMessage& received_offer,
                                              PeerConnectionSetup& setup, async::Sender<WebRtcStatus>& status_tx,
                                              async::OneshotReceiver<SessionEnd>& session_end,
                                              async::Receiver<ChannelOpen>& opened, bool& session_running) {
  PeerConnection& connection = *setup.peer_connection;
  // Decoded before the connection is touched: a malformed offer fails here with no remote
  // description applied and no answer sent.
  auto offer_sdp = decode_sdp(received_offer.sdp);
  if (!offer_sdp) co_return fail(offer_sdp.error());
  SessionDescription remote{SdpType::Offer, std::move(*offer_sdp)};
  if (auto applied = co_await connection.set_remote_description(std::move(remote)); !applied) {
    co_return fail(applied.error());
  }
  auto answer = co_await connection.create_answer();
  if (!answer) co_return fail(answer.error());
  auto gathered = connection.ice_gathering_complete();  // taken before the local description
  // In WebRTC, setting the local description is what starts ICE gathering, so the wait has to come
  // after it.
  if (auto set = co_await connection.set_local_description(std::move(*answer)); !set) co_return fail(set.error());
  if (auto done = co_await wait_ice_gathering(gathered, options.gathering); !done) co_return fail(done.error());
  // Read back from the connection after gathering: the answer itself was moved away above, and
  // candidates found in the meantime are part of the local description, not of that earlier
  // answer. No separate candidate messages are sent here, so the SDP has to carry them.
  auto local = connection.local_description();
  if (!local) co_return fail("generate local_description failed!");
  // Session id and peer id both come from the offer, which ties this answer to the exchange the
  // offering peer began.
  if (auto sent = co_await signaling::send_answer(signaling, received_offer.session_id, received_offer.peer.id,
                                                  encode_sdp(local->sdp));
      !sent) {
    co_return fail(sent.error());
  }
  // Reported once the answer is sent; the data channel may still be unopened, and the wait below
  // covers that.
  WebRtcStatus connected{WebRtcStatus::Connected{}};
  if (!co_await status_tx.send(std::move(connected))) co_return co_await fail_without_status_receiver(connection);
  // session_running goes in by reference: the caller reads it after this returns to choose how to
  // tear down.
  co_return co_await await_session_or_loss(session_end, setup.connection_loss_rx, opened, options, "Receiving",
                                           session_running);
}

}  // namespace

// Runs the session as a separate task while this coroutine negotiates, and joins the two through
// channels. After the set-up has succeeded, a failure from negotiation or session does not return
// at once but is kept in result, so that the teardown runs on that path as well.
asio::awaitable<Result<void>> receive_session_with(EntryOptions options, ReceiveTransfer transfer,
                                                   ReceiverChannels channels) {
  // Moves just the ICE servers out of transfer; its other members are used further down. A failure
  // here needs no teardown, as no task or handler exists yet.
  auto setup = co_await make_peer_connection(options, std::move(transfer.ice_servers));
  if (!setup) co_return fail(setup.error());
  const std::shared_ptr<PeerConnection> connection = setup->peer_connection;

  // Only the first channel "data" to open reaches the session; the entry is
  // told too, and bounds the wait for it.
  auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(kChannelHandoffCapacity);
  // One slot is enough: the entry needs to learn that a channel opened, and a surplus notice from
  // a second channel can be dropped by try_send.
  auto [opened_tx, opened_rx] = async::channel<ChannelOpen>(1);
  auto accepted = std::make_shared<AcceptedChannel>();
  // Installed before the offer is applied in answer_and_wait, so a channel the peer opens finds
  // its handler in place.
  connection->on_data_channel([handoff = std::move(handoff_tx), entry_tx = std::move(opened_tx),
                               accepted](std::shared_ptr<DataChannel> channel) {
    if (channel->label() != kDataChannelLabel) return;  // released here
    channel->on_open([handoff, entry_tx, accepted, channel]() mutable {
      {
        // The inner scope releases the lock before the channel is forwarded.
        std::lock_guard lock(accepted->mutex);
        // The first to open stays: if channels A and B both carry the label and A opens first, B
        // finds the field set and leaves it alone.
        if (!accepted->channel) accepted->channel = channel;
      }
      forward_opened_channel(handoff, channel);
      (void)entry_tx.try_send(ChannelOpen{});
    });
  });

  auto [end_tx, end_rx] = async::oneshot<SessionEnd>();
  async::TaskTracker session;
  // Declared after the tracker it refers to, so it is destroyed first and the reference stays
  // valid, also when an exception leaves this function.
  AbortTasksOnExit stop_session{session};
  // status_tx is copied, because the entry itself still sends Connected and Finished on it; the
  // other channel ends are moved and belong to the session from here on.
  auto body = run_receiver_channel(std::move(transfer.pin_config), std::move(handoff_rx), channels.status_tx,
                                   std::move(channels.pin_request_tx), std::move(channels.file_result_rx),
                                   std::move(channels.file_event_tx), std::move(channels.incoming_file_tx),
                                   std::move(transfer.peer_verifier), std::move(transfer.identity_key),
                                   std::move(channels.file_list_tx), std::move(channels.file_list_answer_rx),
                                   options.session);
  // Spawned before the answer goes out. The session then waits for its channel on handoff_rx, and
  // its end reaches answer_and_wait through end_rx.
  session.spawn(co_await asio::this_coro::executor, report_session_end(std::move(body), std::move(end_tx)));

  bool session_running = false;
  auto result = co_await answer_and_wait(options, transfer.signaling_connection, transfer.received_offer, *setup,
                                         channels.status_tx, end_rx, opened_rx, session_running);
  // Finished is sent for a successful result and before the teardown; if nobody listens any more,
  // that changes nothing.
  if (result) {
    WebRtcStatus finished{WebRtcStatus::Finished{}};
    (void)co_await channels.status_tx.send(std::move(finished));
  }
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(accepted->mutex);
    // Moved out under the lock and used after it is released, since a std::mutex must not stay
    // held across the co_await below. Null when no channel opened.
    channel = std::move(accepted->channel);
  }
  // Set before the teardown suspends, so the guard already matches the session's state if
  // end_transfer leaves by an exception.
  stop_session.armed = !session_running;
  auto closed = co_await end_transfer(session, std::move(channel), connection, session_running);
  // The first error wins: if the transfer failed and closing fails too, the caller gets the
  // transfer's error. The closing result counts just after a success.
  if (!result) co_return result;
  co_return closed;
}

}  // namespace detail

// Not a coroutine itself: it packs its arguments into two structs and returns the awaitable of
// receive_session_with, which takes them by value. They live in that coroutine's frame, so the end
// of this function does not cut them off.
asio::awaitable<Result<void>> webrtc_receive_session(
    const signaling::SignalingConnection& signaling_connection, std::vector<std::string> ice_servers,
    signaling::WsServerSdpMessage received_offer, crypto::TokenSigningKey identity_key,
    std::unique_ptr<crypto::TokenVerifier> peer_verifier, std::optional<PinConfig> pin_config,
    async::Sender<WebRtcStatus> status_tx, async::OneshotSender<std::vector<model::FileDto>> file_list_tx,
    async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx, async::Sender<FileEvent> file_event_tx,
    async::Sender<PinRequest> pin_request_tx, async::Sender<IncomingFile> incoming_file_tx,
    async::Receiver<FileResult> file_result_rx) {
  // Designated initializers have to follow the order in which the struct declares its members,
  // here and for the channels below.
  detail::ReceiveTransfer transfer{.signaling_connection = signaling_connection,
                                   .ice_servers = std::move(ice_servers),
                                   .received_offer = std::move(received_offer),
                                   .identity_key = std::move(identity_key),
                                   .peer_verifier = std::move(peer_verifier),
                                   .pin_config = std::move(pin_config)};
  detail::ReceiverChannels channels{.status_tx = std::move(status_tx),
                                    .file_list_tx = std::move(file_list_tx),
                                    .file_list_answer_rx = std::move(file_list_answer_rx),
                                    .file_event_tx = std::move(file_event_tx),
                                    .pin_request_tx = std::move(pin_request_tx),
                                    .incoming_file_tx = std::move(incoming_file_tx),
                                    .file_result_rx = std::move(file_result_rx)};
  return detail::receive_session_with(detail::EntryOptions{}, std::move(transfer), std::move(channels));
}

}  // namespace quillvane::webrtc
