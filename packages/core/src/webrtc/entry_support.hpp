#pragma once
// The entries' shared steps, and the entries with what tests and benchmarks
// replace: how the peer connection is made, and the bounded waits.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/entry.hpp>
#include <quillvane/webrtc/session.hpp>

namespace quillvane::webrtc::detail {

using ConnectionMaker =
    std::function<boost::asio::awaitable<Result<PeerConnectionSetup>>(std::vector<std::string> ice_servers)>;

struct EntryOptions {
  ConnectionMaker make_connection{};  // empty: create_peer_connection
  SessionLimits session{};
  std::chrono::milliseconds answer = kSignalingAnswerLimit;
  std::chrono::milliseconds gathering = kIceGatheringLimit;
  std::chrono::milliseconds channel_open = kChannelOpenLimit;
  std::chrono::milliseconds loss_grace = kLossGrace;
};

// How the session task ended: its result, or the failure of a task that
// ended without one (an exception).
struct SessionEnd {
  SessionEnd() = default;
  explicit SessionEnd(Result<void> r) : result(std::move(r)) {}
  Result<void> result{};
  std::optional<std::string> crash{};
};

// The session task's body: runs `session` and reports how it ended.
boost::asio::awaitable<void> report_session_end(boost::asio::awaitable<Result<void>> session,
                                                async::OneshotSender<SessionEnd> done);

// Waits for the session's end or the loss of the connection, and while the
// channel has not opened, at most `options.channel_open` for that. `side` is
// "Sending" or "Receiving" (log and error texts). Success only when the
// session ended well; after a loss it is given `options.loss_grace` to end,
// and `session_running` tells when it has not (it is then left to run on).
[[nodiscard]] boost::asio::awaitable<Result<void>> await_session_or_loss(
    async::OneshotReceiver<SessionEnd>& session_end, async::Receiver<ConnectionLoss>& connection_loss_rx,
    async::Receiver<ChannelOpen>& opened, EntryOptions options, std::string_view side, bool& session_running);

// Ends what an entry started, whatever its outcome: the session task
// (cancelled if it still runs, unless `leave_session`: after a loss it runs
// on until it ends by itself), the data channel, then the connection. Gives
// the connection's close error.
[[nodiscard]] boost::asio::awaitable<Result<void>> end_transfer(async::TaskTracker& session,
                                                                std::shared_ptr<DataChannel> channel,
                                                                std::shared_ptr<PeerConnection> connection,
                                                                bool leave_session);

// For the failure of `Connected`, the application having dropped the status
// receiver: the connection is closed, and its close error comes first.
[[nodiscard]] boost::asio::awaitable<Result<void>> fail_without_status_receiver(PeerConnection& connection);

// The peer connection as `options` makes it.
[[nodiscard]] boost::asio::awaitable<Result<PeerConnectionSetup>> make_peer_connection(
    const EntryOptions& options, std::vector<std::string> ice_servers);

// The entries with `options`, their parameters grouped: what transfer to run
// (where it is signaled, this side's identity and demands), and the
// application's ends of its channels. A field without a default must be
// given. Name such a record before the `co_await` of the call: g++ 12
// destroys a temporary aggregate written inside a `co_await` twice.
struct SendTransfer {
  const signaling::SignalingConnection& signaling_connection;  // borrowed for the whole call
  std::vector<std::string> ice_servers{};
  signaling::Uuid target_id;
  crypto::TokenSigningKey identity_key;
  std::unique_ptr<crypto::TokenVerifier> peer_verifier{};  // none: the peer's token is taken unchecked
  std::optional<PinConfig> pin_config{};                   // none: the peer is not challenged
  std::vector<model::FileDto> offered_files;
};

struct SenderChannels {
  async::Sender<WebRtcStatus> status_tx;
  async::OneshotSender<Selection> selection_tx;
  async::Sender<FileEvent> file_event_tx;
  async::Sender<PinRequest> pin_request_tx;
  async::OneshotSender<PairRequest> pair_request_tx;
  async::Receiver<OutgoingFile> send_files_rx;
};

struct ReceiveTransfer {
  const signaling::SignalingConnection& signaling_connection;  // borrowed for the whole call
  std::vector<std::string> ice_servers{};
  signaling::WsServerSdpMessage received_offer;
  crypto::TokenSigningKey identity_key;
  std::unique_ptr<crypto::TokenVerifier> peer_verifier{};  // none: the peer's token is taken unchecked
  std::optional<PinConfig> pin_config{};                   // none: the peer is not challenged
};

struct ReceiverChannels {
  async::Sender<WebRtcStatus> status_tx;
  async::OneshotSender<std::vector<model::FileDto>> file_list_tx;
  async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx;
  async::Sender<FileEvent> file_event_tx;
  async::Sender<PinRequest> pin_request_tx;
  async::Sender<IncomingFile> incoming_file_tx;
  async::Receiver<FileResult> file_result_rx;
};

[[nodiscard]] boost::asio::awaitable<Result<void>> send_session_with(EntryOptions options, SendTransfer transfer,
                                                                     SenderChannels channels);

[[nodiscard]] boost::asio::awaitable<Result<void>> receive_session_with(EntryOptions options,
                                                                        ReceiveTransfer transfer,
                                                                        ReceiverChannels channels);

}  // namespace quillvane::webrtc::detail
