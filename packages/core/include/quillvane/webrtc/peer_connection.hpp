#pragma once
// What a WebRTC transfer needs of one peer connection, whatever WebRTC stack
// provides it, and the stack of this build (`WebRtcApi`).
//
// Callbacks come from the stack's own threads and must return at once: they
// hand a value over (a try-send into a bounded channel) and never wait, tear
// anything down or call back into the connection. Teardown (`close`, or the
// destructor) runs on a thread of the caller, never inside a callback.
//
//   auto connection = co_await WebRtcApi::with_defaults().new_peer_connection(config);
//   auto channel = (*connection)->create_data_channel("data", {});
//   auto offer = co_await (*connection)->create_offer();
//   auto gathered = (*connection)->ice_gathering_complete();   // before the local description
//   co_await (*connection)->set_local_description(*offer);
//   ... wait for `gathered` (bounded: connection.hpp), then send local_description()->sdp
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>

namespace quillvane::webrtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", ... as the W3C API names them.
std::string_view to_string(PeerConnectionState state);

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp{};
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// One ICE server entry in the browser form: URLs such as "stun:host:port" or
// "turn:host:port?transport=tcp", with the credentials of its TURN servers.
struct IceServer {
  std::vector<std::string> urls{};
  std::string username{};
  std::string credential{};
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers{};
  friend bool operator==(const RtcConfiguration&, const RtcConfiguration&) = default;
};

// The defaults are a reliable, ordered channel announced in-band.
struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits{};        // none: no limit
  std::optional<std::uint16_t> max_packet_lifetime_ms{};  // none: no limit
  std::string protocol{};
  bool negotiated = false;
};

struct IceGatheringComplete {};

class PeerConnection {
 public:
  using StateHandler = std::function<void(PeerConnectionState)>;
  using DataChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;
  using ChannelClosedHandler = std::function<void(const std::string& label)>;

  virtual ~PeerConnection() = default;

  // Each handler replaces the one before; an empty one removes it.
  // Every change of the connection state.
  virtual void on_state_change(StateHandler handler) = 0;
  // Every data channel that the remote peer opens (it may already be open).
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  // Every data channel of this connection, created or accepted, that closes
  // (from either side).
  virtual void on_data_channel_closed(ChannelClosedHandler handler) = 0;

  [[nodiscard]] virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                                 const DataChannelInit& init) = 0;

  // Operations the stack answers later; each is bounded and fails with the
  // stack's own error text.
  [[nodiscard]] virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> set_local_description(SessionDescription description) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> set_remote_description(
      SessionDescription description) = 0;

  // The current local description, with the candidates gathered so far.
  virtual std::optional<SessionDescription> local_description() const = 0;

  // Yields once ICE gathering is complete (at once when it already is). Take
  // it before setting the local description; a later call replaces it.
  [[nodiscard]] virtual async::Receiver<IceGatheringComplete> ice_gathering_complete() = 0;

  // Closes the connection and every channel on it and releases the stack's
  // resources; the handlers are dropped. Idempotent; the destructor does the
  // same for a connection not closed before.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> close() = 0;
};

// The WebRTC stack of this build: GStreamer's webrtcbin with libnice.
//
// Sockets and the stack's threads belong to the network namespace of the
// thread that calls `new_peer_connection`.
//
// Beside the configuration, every connection checks that its peer still
// answers (ICE keep-alive checks, so that a peer that vanished turns the
// state to failed after about 50 s) and opens no port mapping on the router
// (no UPnP).
class WebRtcApi {
 public:
  // The stack with its default settings. Cheap; GStreamer itself starts on
  // the first `new_peer_connection`.
  static WebRtcApi with_defaults() { return {}; }

  // Errors: GStreamer or its WebRTC elements missing or failing to start.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      RtcConfiguration configuration) const;
};

}  // namespace quillvane::webrtc
