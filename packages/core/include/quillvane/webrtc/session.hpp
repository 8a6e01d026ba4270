#pragma once
// The two sides of the data-channel protocol of a WebRTC transfer, each run
// as a task by its entry (entry.hpp):
//
//   sending peer                          receiving peer
//   nonce                        ->
//                                <-       nonce
//   token request                ->
//                                <-       token response (Ok, PinRequired, InvalidSignature)
//   (the receiving peer's PIN challenge, then the sending peer's: pin.hpp)
//   file list (framed)           ->
//                                <-       file tokens, Declined or Pair (framed)
//   (pairing answer, then the file tokens again)
//   per file: header, its bytes  ->
//                                <-       per file: its result
//   "0"                          ->
//
// Both tokens are signed over the same `session_nonce`: the sending peer's
// nonce followed by the receiving peer's.
//
// Closing: the side that received the other's last message closes first.
// A side whose own message is the last one (the receiving peer's last file
// result, `Declined` or `InvalidSignature`, a `TooManyAttempts` verdict)
// waits until its buffer has drained and then for the peer to close, each
// for at most 5 s, so that closing never overtakes that message.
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
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include <quillvane/webrtc/pin.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>

namespace quillvane::webrtc {

// How long a side whose message is the last one waits for the peer to close.
inline constexpr std::chrono::seconds kPeerCloseLimit{5};
// How long the sending peer waits, after its end marker, for the results of
// the files it sent.
inline constexpr std::chrono::seconds kFileResultLimit{30};

// The bounded waits of a session; the defaults are the system's, tests
// shorten them.
struct SessionLimits {
  std::chrono::milliseconds drain = kDrainLimit;  // a buffer drain
  std::chrono::milliseconds peer_close = kPeerCloseLimit;
  std::chrono::milliseconds file_results = kFileResultLimit;
  std::chrono::milliseconds last_pin_verdict = kTooManyAttemptsLimit;
};

// The sending peer's data channel has opened.
struct ChannelOpen {};

// The sending peer's side. Waits for `open_signal_rx`, then runs the
// exchange above over `data_channel` and its `inbound_queue`. Sends the
// accepted files as the application hands them over on `send_files_rx`,
// reading the receiving peer's per-file results as they come: a file the
// peer reports failed, and one it never reports on, gives a `FileEvent`.
// Statuses: `Authenticated`, `DeclinedByPeer`, `ErrorText` (and the PIN
// statuses). Success after `Declined` or once the run of files is over.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_sender_channel(
    std::vector<model::FileDto> offered_files, std::optional<PinConfig> pin_config,
    async::Receiver<ChannelOpen> open_signal_rx, std::shared_ptr<DataChannel> data_channel,
    InboundQueue inbound_queue, async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<OutgoingFile> send_files_rx, async::Sender<FileEvent> file_event_tx,
    crypto::TokenSigningKey identity_key, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    async::OneshotSender<PairRequest> pair_request_tx, async::OneshotSender<Selection> selection_tx,
    SessionLimits limits = {});

// The receiving peer's side. Takes the data channel from `data_channel_rx`,
// then runs the exchange above; hands the offered files to the application
// and answers with its selection, refusing a file header for an id it did
// not accept. Each received file goes to the application as an
// `IncomingFile`; a file that ends short of its size, or beyond it, gives a
// `FileEvent`. Success when the application declines or drops its answer,
// and after the sending peer's end marker; a data channel that closes before
// the end marker is an error. Statuses: `Authenticated`, `ErrorText` (and the
// PIN statuses).
[[nodiscard]] boost::asio::awaitable<Result<void>> run_receiver_channel(
    std::optional<PinConfig> pin_config, async::Receiver<std::shared_ptr<DataChannel>> data_channel_rx,
    async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<FileResult> file_result_rx, async::Sender<FileEvent> file_event_tx,
    async::Sender<IncomingFile> incoming_file_tx, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    crypto::TokenSigningKey identity_key, async::OneshotSender<std::vector<model::FileDto>> file_list_tx,
    async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx, SessionLimits limits = {});

}  // namespace quillvane::webrtc
