#pragma once
// The client side of the signaling service, as a WebRTC transfer sees it.
//
// The application connects to the service itself (socket, text form of the
// messages) and hands over two channels: one on which its socket reader
// delivers every `WsServerMessage`, and one that its socket writer drains of
// `WsClientMessage`s. The connection's dispatcher task hands each answer to
// the callback registered for its session id and forwards every message,
// answers included, in order to `server_messages_rx` (16 at most unread;
// while that is full, the dispatcher reads nothing more).
//
//   auto connection = new_signaling_connection(executor, own, outgoing_tx, incoming_rx);
//   co_await register_pending_answer(connection, session_id, std::move(on_answer));
//   auto sent = co_await send_offer(connection, session_id, peer_id, encode_sdp(offer));
//   while (auto message = co_await connection.server_messages_rx.receive()) { ... }
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/semaphore.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::webrtc::signaling {

inline constexpr std::size_t kSignalingForwardCapacity = 16;

using Uuid = boost::uuids::uuid;

// One participant of the signaling service; `id` is its address there.
struct ClientInfo {
  Uuid id{};
  std::string alias{};
  std::string version{};
  std::string fingerprint{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

struct ClientInfoWithoutId {
  std::string alias{};
  std::string version{};
  std::string fingerprint{};
  std::optional<std::string> device_model{};
  std::optional<model::DeviceType> device_type{};
  friend bool operator==(const ClientInfoWithoutId&, const ClientInfoWithoutId&) = default;
};

ClientInfoWithoutId without_id(const ClientInfo& info);
ClientInfo with_id(ClientInfoWithoutId info, const Uuid& id);

// An offer or answer as the service delivers it; `sdp` is in the form of
// `encode_sdp`.
struct WsServerSdpMessage {
  ClientInfo peer{};  // who sent it
  std::string session_id{};
  std::string sdp{};
  friend bool operator==(const WsServerSdpMessage&, const WsServerSdpMessage&) = default;
};

// An offer or answer as sent to the service.
struct WsClientSdpMessage {
  Uuid peer_id{};  // to whom
  std::string session_id{};
  std::string sdp{};
  friend bool operator==(const WsClientSdpMessage&, const WsClientSdpMessage&) = default;
};

// The messages of the service; the variant's index is the message's tag.
struct ServerHello {
  ClientInfo client{};
  std::vector<ClientInfo> peers{};
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};
struct ServerJoin {
  ClientInfo peer{};
  friend bool operator==(const ServerJoin&, const ServerJoin&) = default;
};
struct ServerUpdate {
  ClientInfo peer{};
  friend bool operator==(const ServerUpdate&, const ServerUpdate&) = default;
};
struct ServerLeft {
  Uuid peer_id{};
  friend bool operator==(const ServerLeft&, const ServerLeft&) = default;
};
struct ServerOffer {
  WsServerSdpMessage message{};
  friend bool operator==(const ServerOffer&, const ServerOffer&) = default;
};
struct ServerAnswer {
  WsServerSdpMessage message{};
  friend bool operator==(const ServerAnswer&, const ServerAnswer&) = default;
};
struct ServerError {
  std::uint16_t code = 0;
  friend bool operator==(const ServerError&, const ServerError&) = default;
};
using WsServerMessage =
    std::variant<ServerHello, ServerJoin, ServerUpdate, ServerLeft, ServerOffer, ServerAnswer, ServerError>;

// The messages to the service.
struct ClientUpdate {
  ClientInfoWithoutId info{};
  friend bool operator==(const ClientUpdate&, const ClientUpdate&) = default;
};
struct ClientOffer {
  WsClientSdpMessage message{};
  friend bool operator==(const ClientOffer&, const ClientOffer&) = default;
};
struct ClientAnswer {
  WsClientSdpMessage message{};
  friend bool operator==(const ClientAnswer&, const ClientAnswer&) = default;
};
using WsClientMessage = std::variant<ClientUpdate, ClientOffer, ClientAnswer>;

// Called at most once, in the dispatcher task with the answers' lock held:
// it must hand the message over and return at once.
using AnswerCallback = std::move_only_function<void(WsServerSdpMessage)>;

// The callbacks waiting for an answer, by session id; at most one each.
struct PendingAnswers {
  async::Semaphore lock{1};  // held for one map operation (and a callback)
  std::unordered_map<std::string, AnswerCallback> callbacks{};
};

struct SignalingConnection;

// Starts the dispatcher on `executor`. `incoming_rx` is the channel of the
// socket reader; `outgoing_tx` that of the socket writer.
[[nodiscard]] SignalingConnection new_signaling_connection(const boost::asio::any_io_executor& executor,
                                                           ClientInfo own_info,
                                                           async::Sender<WsClientMessage> outgoing_tx,
                                                           async::Receiver<WsServerMessage> incoming_rx);

// Owned by the application and lent to the transfers. Dropping it stops the
// dispatcher.
struct SignalingConnection {
  ClientInfo own_info{};
  async::Sender<WsClientMessage> outgoing_tx{};
  std::shared_ptr<PendingAnswers> pending_answers{};
  async::Receiver<WsServerMessage> server_messages_rx{};

  SignalingConnection() = default;
  SignalingConnection(SignalingConnection&&) noexcept = default;
  SignalingConnection& operator=(SignalingConnection&& other) noexcept;
  ~SignalingConnection();

  // Completes once the dispatcher has ended: after `incoming_rx` closed and
  // drained, or when a message finds `server_messages_rx` closed.
  boost::asio::awaitable<void> dispatcher_ended() const;

 private:
  friend SignalingConnection new_signaling_connection(const boost::asio::any_io_executor&, ClientInfo,
                                                      async::Sender<WsClientMessage>,
                                                      async::Receiver<WsServerMessage>);
  std::unique_ptr<async::TaskTracker> dispatcher_{};  // its owner; empty once moved from
};

// Stores `callback` for the answer of `session_id`, replacing (and dropping
// uncalled) one stored before.
boost::asio::awaitable<void> register_pending_answer(const SignalingConnection& connection, std::string session_id,
                                                     AnswerCallback callback);

// Send `Offer` / `Answer` to `peer_id`, waiting while the outgoing channel is
// full; "channel closed" when the socket writer is gone.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_offer(const SignalingConnection& connection,
                                                              std::string session_id, Uuid peer_id, std::string sdp);
[[nodiscard]] boost::asio::awaitable<Result<void>> send_answer(const SignalingConnection& connection,
                                                               std::string session_id, Uuid peer_id, std::string sdp);

}  // namespace quillvane::webrtc::signaling
