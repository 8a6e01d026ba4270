// The offering side of a WebRTC transfer: the peer connection with its data
// channel, the offer and its answer through the signaling service, the
// sender session as a task, and the teardown.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/webrtc/sdp.hpp>
#include "webrtc/entry_support.hpp"
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;

namespace detail {
namespace {

// Removes a callback whose answer is no longer awaited.
asio::awaitable<void> forget_pending_answer(const signaling::SignalingConnection& signaling, std::string session_id) {
  // The permit lives until this coroutine returns, so the erase happens under the lock that guards
  // the callback map.
  auto permit = co_await signaling.pending_answers->lock.acquire();
  signaling.pending_answers->callbacks.erase(session_id);
}

// Steps from the offer to the session's end; the caller tears down.
asio::awaitable<Result<void>> offer_and_wait(const EntryOptions& options,
                                             const signaling::SignalingConnection& signaling, signaling::Uuid target_id,
                                             PeerConnectionSetup& setup, async::Sender<WebRtcStatus>& status_tx,
                                             async::OneshotReceiver<SessionEnd>& session_end,
                                             async::Receiver<ChannelOpen>& opened, bool& session_running) {
  PeerConnection& connection = *setup.peer_connection;
  auto offer = co_await connection.create_offer();
  if (!offer) co_return fail(offer.error());
  // The future has to exist before `set_local_description`, because setting the description is
  // what starts the gathering it reports on.
  auto gathered = connection.ice_gathering_complete();  // taken before the local description
  if (auto set = co_await connection.set_local_description(std::move(*offer)); !set) co_return fail(set.error());
  if (auto done = co_await wait_ice_gathering(gathered, options.gathering); !done) co_return fail(done.error());
  const std::string session_id = random_uuid_text();
  // Read back from the connection instead of reusing the text from `create_offer`: the local
  // description gains the ICE candidates as they are gathered, and this function sends none
  // separately later.
  auto local = connection.local_description();
  if (!local) co_return fail("Could not generate local_description");
  std::string encoded = encode_sdp(local->sdp);

  // The answer's callback is registered before the offer goes out, so that
  // an answer however quick finds it.
  auto [answer_tx, answer_rx] = async::oneshot<std::string>();
  // The lambda is mutable because sending uses up the captured one-shot sender; the callback is
  // good for one answer.
  signaling::AnswerCallback forward_answer_sdp = [tx = std::move(answer_tx)](signaling::WsServerSdpMessage answer) mutable {
    (void)tx.send(std::move(answer.sdp));  // an entry that stopped waiting drops it
  };
  co_await signaling::register_pending_answer(signaling, session_id, std::move(forward_answer_sdp));
  // Every early end before an answer has to take the callback out again, or it would stay in the
  // map under an id nobody waits for. The timeout below does the same.
  if (auto sent = co_await signaling::send_offer(signaling, session_id, target_id, std::move(encoded)); !sent) {
    co_await forget_pending_answer(signaling, session_id);
    co_return fail(sent.error());
  }
  // Index 0 is the answer and index 1 the deadline, in the order of the arguments.
  auto answered = co_await async::select(answer_rx, async::Deadline::after(options.answer));
  if (answered.index() == 1) {
    co_await forget_pending_answer(signaling, session_id);
    // The cast cuts off toward zero, so a limit of 2500 ms would be reported as 2 s.
    co_return fail(fmt::format("No answer to the offer within {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(options.answer).count()));
  }
  // An empty result means the sender inside the callback went away without delivering an answer.
  if (!std::get<0>(answered)) co_return fail("channel closed");

  // `Connected` marks the arrival of an answer, not an open channel. Decoding and applying that
  // answer come afterwards, so an error can still follow this status.
  WebRtcStatus connected{WebRtcStatus::Connected{}};
  if (!co_await status_tx.send(std::move(connected))) co_return co_await fail_without_status_receiver(connection);
  auto answer_sdp = decode_sdp(*std::get<0>(answered));
  if (!answer_sdp) co_return fail(answer_sdp.error());
  SessionDescription remote{SdpType::Answer, std::move(*answer_sdp)};
  if (auto applied = co_await connection.set_remote_description(std::move(remote)); !applied) {
    co_return fail(applied.error());
  }
  // `session_running` is handed on by reference for the caller, which reads it during teardown
  // after this function has returned.
  co_return co_await await_session_or_loss(session_end, setup.connection_loss_rx, opened, options, "Sending",
                                           session_running);
}

}  // namespace

// Builds everything the session needs before any offer leaves: connection, channel, handlers,
// session task. From the point where `offer_and_wait` is called, success and failure take the same
// path through `end_transfer`, so new steps after it must not return early.
asio::awaitable<Result<void>> send_session_with(EntryOptions options, SendTransfer transfer, SenderChannels channels) {
  auto setup = co_await make_peer_connection(options, std::move(transfer.ice_servers));
  if (!setup) co_return fail(setup.error());
  const std::shared_ptr<PeerConnection> connection = setup->peer_connection;

  const DataChannelInit reliable_ordered{};
  // The channel must exist before `create_offer` runs, since an offer describes only what the
  // connection already holds, and without a channel there would be nothing to negotiate.
  auto created = connection->create_data_channel(std::string(kDataChannelLabel), reliable_ordered);
  // No session task exists yet, so closing the connection here is the whole teardown.
  if (!created) {
    (void)co_await connection->close();
    co_return fail(created.error());
  }
  const std::shared_ptr<DataChannel> channel = std::move(*created);

  // The open handler tells the session, and this entry, which bounds the
  // wait for it.
  auto [open_tx, open_rx] = async::channel<ChannelOpen>(kOpenSignalCapacity);
  // A signal is consumed by whoever receives it, so the session and this entry each need a channel
  // of their own. One slot is enough for a single opening.
  auto [opened_tx, opened_rx] = async::channel<ChannelOpen>(1);
  // The handler is an ordinary callback and cannot suspend, hence `try_send`.
  channel->on_open([session_tx = std::move(open_tx), entry_tx = std::move(opened_tx)]() mutable {
    (void)session_tx.try_send(ChannelOpen{});
    (void)entry_tx.try_send(ChannelOpen{});
  });
  // The queue is attached before the offer goes out, so it is in place for the first message after
  // the channel opens.
  InboundQueue inbound_queue = create_message_queue(*channel, kInboundQueueCapacity);

  auto [end_tx, end_rx] = async::oneshot<SessionEnd>();
  async::TaskTracker session;
  // Declared after `session` and therefore destroyed before it, so the guard still has a valid
  // tracker when this coroutine is left by an exception or by being destroyed.
  AbortTasksOnExit stop_session{session};
  // `status_tx` is copied because this function goes on sending statuses itself; the other channel
  // ends are moved and belong to the session alone.
  auto body = run_sender_channel(std::move(transfer.offered_files), std::move(transfer.pin_config), std::move(open_rx),
                                 channel, std::move(inbound_queue), channels.status_tx,
                                 std::move(channels.pin_request_tx), std::move(channels.send_files_rx),
                                 std::move(channels.file_event_tx), std::move(transfer.identity_key),
                                 std::move(transfer.peer_verifier), std::move(channels.pair_request_tx),
                                 std::move(channels.selection_tx), options.session);
  // The session starts ahead of the offer and waits for its open signal. Its result comes back
  // through `end_rx`.
  session.spawn(co_await asio::this_coro::executor, report_session_end(std::move(body), std::move(end_tx)));

  bool session_running = false;
  auto result = co_await offer_and_wait(options, transfer.signaling_connection, transfer.target_id, *setup,
                                        channels.status_tx, end_rx, opened_rx, session_running);
  // Only a successful transfer publishes `Finished`; an error reaches the caller as the return
  // value.
  if (result) {
    WebRtcStatus finished{WebRtcStatus::Finished{}};
    (void)co_await channels.status_tx.send(std::move(finished));
  }
  // The guard aborts the session only when it was not running. For a running one, ending it is
  // left to `end_transfer`, which gets the same flag.
  stop_session.armed = !session_running;
  auto closed = co_await end_transfer(session, channel, connection, session_running);
  // The transfer's own error takes precedence, so a teardown error is returned only when the
  // transfer itself succeeded.
  if (!result) co_return result;
  co_return closed;
}

}  // namespace detail

asio::awaitable<Result<void>> webrtc_send_session(
    const signaling::SignalingConnection& signaling_connection, std::vector<std::string> ice_servers,
    signaling::Uuid target_id, crypto::TokenSigningKey identity_key,
    std::unique_ptr<crypto::TokenVerifier> peer_verifier, std::optional<PinConfig> pin_config,
    std::vector<model::FileDto> offered_files, async::Sender<WebRtcStatus> status_tx,
    async::OneshotSender<Selection> selection_tx, async::Sender<FileEvent> file_event_tx,
    async::Sender<PinRequest> pin_request_tx, async::OneshotSender<PairRequest> pair_request_tx,
    async::Receiver<OutgoingFile> send_files_rx) {
  // Designated initializers must follow the declaration order of the fields, so reordering
  // `SendTransfer` or `SenderChannels` means reordering these lists too.
  detail::SendTransfer transfer{.signaling_connection = signaling_connection,
                                .ice_servers = std::move(ice_servers),
                                .target_id = target_id,
                                .identity_key = std::move(identity_key),
                                .peer_verifier = std::move(peer_verifier),
                                .pin_config = std::move(pin_config),
                                .offered_files = std::move(offered_files)};
  detail::SenderChannels channels{.status_tx = std::move(status_tx),
                                  .selection_tx = std::move(selection_tx),
                                  .file_event_tx = std::move(file_event_tx),
                                  .pin_request_tx = std::move(pin_request_tx),
                                  .pair_request_tx = std::move(pair_request_tx),
                                  .send_files_rx = std::move(send_files_rx)};
  return detail::send_session_with(detail::EntryOptions{}, std::move(transfer), std::move(channels));
}

}  // namespace quillvane::webrtc
