#pragma once
// The two entries of a WebRTC transfer, for an application that has a
// signaling service (signaling.hpp). The offering peer sends files:
//
//   auto done = co_await webrtc_send_session(signaling, ice_servers, target_id, std::move(key),
//       std::move(verifier), pin, offered_files, status_tx, std::move(selection_tx), file_event_tx,
//       pin_request_tx, std::move(pair_request_tx), std::move(send_files_rx));
//
// and the answering peer, given an `Offer` from `server_messages_rx`,
// receives them:
//
//   auto done = co_await webrtc_receive_session(signaling, ice_servers, offer, std::move(key),
//       std::move(verifier), pin, status_tx, std::move(file_list_tx), std::move(file_list_answer_rx),
//       file_event_tx, pin_request_tx, incoming_file_tx, std::move(file_result_rx));
//
// What travels on the channels is in transfer.hpp, the exchange over the
// data channel in session.hpp. Each entry makes its own peer connection with
// one ICE server entry holding `ice_servers`, runs its session as a task and
// waits for the session's end or the loss of the connection; at its end the
// connection is closed, whatever the outcome, and the session has ended —
// except after a loss, when a session that has not ended by itself (one
// waiting for the application) is left to run on until it does.
//
// Success only when the session has ended well: a connection lost while the
// transfer still runs ends the entry with an error. Statuses from the entry
// itself: `Connected` once offer and answer are exchanged, `Finished` right
// before a successful end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/crypto/token.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/signaling.hpp>
#include <quillvane/webrtc/transfer.hpp>

namespace quillvane::webrtc {

// How long the offering peer waits for the answer to its offer.
inline constexpr std::chrono::seconds kSignalingAnswerLimit{30};
// After a loss of the connection, how long the entry lets its session end
// by itself (a closed channel ends it at once) before it calls the
// transfer lost.
inline constexpr std::chrono::seconds kLossGrace{5};

// Offers `offered_files` to the participant `target_id` of the signaling
// service, borrowed for the whole call. Errors beside the session's own:
// the stack's, "Could not generate local_description", "No answer to the
// offer within 30 s", "The data channel did not open within 30 s",
// "Sending error: {}" (the session task failed abnormally), "Connection to
// the peer lost before the transfer was complete".
[[nodiscard]] boost::asio::awaitable<Result<void>> webrtc_send_session(
    const signaling::SignalingConnection& signaling_connection, std::vector<std::string> ice_servers,
    signaling::Uuid target_id, crypto::TokenSigningKey identity_key,
    std::unique_ptr<crypto::TokenVerifier> peer_verifier, std::optional<PinConfig> pin_config,
    std::vector<model::FileDto> offered_files, async::Sender<WebRtcStatus> status_tx,
    async::OneshotSender<Selection> selection_tx, async::Sender<FileEvent> file_event_tx,
    async::Sender<PinRequest> pin_request_tx, async::OneshotSender<PairRequest> pair_request_tx,
    async::Receiver<OutgoingFile> send_files_rx);

// Answers `received_offer` (an `Offer` of the signaling service) through
// `signaling_connection`, borrowed for the whole call. Errors beside the
// session's own: the stack's, "generate local_description failed!", "The
// data channel did not open within 30 s", "Receiving error: {}",
// "Connection to the peer lost before the transfer was complete".
[[nodiscard]] boost::asio::awaitable<Result<void>> webrtc_receive_session(
    const signaling::SignalingConnection& signaling_connection, std::vector<std::string> ice_servers,
    signaling::WsServerSdpMessage received_offer, crypto::TokenSigningKey identity_key,
    std::unique_ptr<crypto::TokenVerifier> peer_verifier, std::optional<PinConfig> pin_config,
    async::Sender<WebRtcStatus> status_tx, async::OneshotSender<std::vector<model::FileDto>> file_list_tx,
    async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx, async::Sender<FileEvent> file_event_tx,
    async::Sender<PinRequest> pin_request_tx, async::Sender<IncomingFile> incoming_file_tx,
    async::Receiver<FileResult> file_result_rx);

}  // namespace quillvane::webrtc
