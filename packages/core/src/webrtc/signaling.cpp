/*
 * Keeps one signaling link: a background task takes the incoming messages while the callers queue
 * outgoing ones. `new_signaling_connection` gives that task the incoming receiver, the table of
 * pending answers and the sending end of a second channel, whose receiving end stays in the
 * connection as `server_messages_rx`. The table is shared, so `register_pending_answer` changes it
 * under its lock. Register the callback before `send_offer` with the same session ID, or the
 * answer may arrive first. The connection owns the task and aborts it when it is destroyed or
 * assigned over.
 */
#include <quillvane/webrtc/signaling.hpp>

#include <boost/uuid/uuid_io.hpp>

#include <quillvane/log/log.hpp>
#include "webrtc/dispatch.hpp"

namespace quillvane::webrtc::signaling {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillvane::webrtc::signaling";

}  // namespace

ClientInfoWithoutId without_id(const ClientInfo& info) {
  return ClientInfoWithoutId{.alias = info.alias,
                             .version = info.version,
                             .fingerprint = info.fingerprint,
                             .device_model = info.device_model,
                             .device_type = info.device_type};
}

ClientInfo with_id(ClientInfoWithoutId info, const Uuid& id) {
  return ClientInfo{.id = id,
                    .alias = std::move(info.alias),
                    .version = std::move(info.version),
                    .fingerprint = std::move(info.fingerprint),
                    .device_model = std::move(info.device_model),
                    .device_type = info.device_type};
}

// Aborts this object's own task before taking over the other's. The self-check matters: without
// it, assigning a connection to itself would abort the task it is meant to keep. The moved-from
// side is left with a null `dispatcher_`, so its destructor aborts nothing.
SignalingConnection& SignalingConnection::operator=(SignalingConnection&& other) noexcept {
  if (this == &other) return *this;
  if (dispatcher_) dispatcher_->abort();
  own_info = std::move(other.own_info);
  outgoing_tx = std::move(other.outgoing_tx);
  pending_answers = std::move(other.pending_answers);
  server_messages_rx = std::move(other.server_messages_rx);
  dispatcher_ = std::move(other.dispatcher_);
  return *this;
}

SignalingConnection::~SignalingConnection() {
  if (dispatcher_) dispatcher_->abort();
}

// Returns at once on a moved-from connection, which has no task left to wait for.
asio::awaitable<void> SignalingConnection::dispatcher_ended() const {
  if (dispatcher_) co_await dispatcher_->wait();
}

SignalingConnection new_signaling_connection(const asio::any_io_executor& executor, ClientInfo own_info,
                                             async::Sender<WsClientMessage> outgoing_tx,
                                             async::Receiver<WsServerMessage> incoming_rx) {
  auto [forward_tx, forward_rx] = async::channel<WsServerMessage>(kSignalingForwardCapacity);
  SignalingConnection connection;
  connection.own_info = std::move(own_info);
  connection.outgoing_tx = std::move(outgoing_tx);
  // On the heap, so the table keeps its address when the connection is returned or moved.
  connection.pending_answers = std::make_shared<PendingAnswers>();
  connection.server_messages_rx = std::move(forward_rx);
  connection.dispatcher_ = std::make_unique<async::TaskTracker>();
  connection.dispatcher_->spawn(
      executor, detail::dispatch_signaling_messages(std::move(incoming_rx), connection.pending_answers,
                                                    std::move(forward_tx)));
  connection.dispatcher_->close();  // only the one task; lets dispatcher_ended() see its end
  return connection;
}

asio::awaitable<void> register_pending_answer(const SignalingConnection& connection, std::string session_id,
                                              AnswerCallback callback) {
  PendingAnswers& pending = *connection.pending_answers;
  auto permit = co_await pending.lock.acquire();
  // The permit is held until the coroutine ends, so the insertion happens under the lock. A second
  // callback for the same session ID replaces the first.
  pending.callbacks.insert_or_assign(std::move(session_id), std::move(callback));
}

asio::awaitable<Result<void>> send_offer(const SignalingConnection& connection, std::string session_id, Uuid peer_id,
                                         std::string sdp) {
  // `session_id` is copied, not moved, because the log line below still needs it.
  WsClientMessage message = ClientOffer{WsClientSdpMessage{peer_id, session_id, std::move(sdp)}};
  auto outgoing = connection.outgoing_tx;  // sending needs a sender of its own
  // Success means that the offer was queued, not that the peer has received it.
  if (!co_await outgoing.send(std::move(message))) co_return fail("channel closed");
  log::debug(kTarget, "Sent offer to {} with session ID {}", boost::uuids::to_string(peer_id), session_id);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_answer(const SignalingConnection& connection, std::string session_id,
                                          Uuid peer_id, std::string sdp) {
  WsClientMessage message = ClientAnswer{WsClientSdpMessage{peer_id, session_id, std::move(sdp)}};
  auto outgoing = connection.outgoing_tx;
  if (!co_await outgoing.send(std::move(message))) co_return fail("channel closed");
  log::debug(kTarget, "Sent answer to {} with session ID {}", boost::uuids::to_string(peer_id), session_id);
  co_return Result<void>{};
}

}  // namespace quillvane::webrtc::signaling
