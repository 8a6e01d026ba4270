#pragma once
// The peer connection of one WebRTC transfer: made from the ICE server URLs
// the application passes in, with a connection-loss signal the entry waits
// on while the session runs, and the bounded waits of the set-up.
//
// Loss is signalled when the connection state becomes disconnected, failed
// or closed, or when the transfer's data channel closes: a peer that goes
// away never turns the state to disconnected with this stack; it closes the
// channel or aborts the association that carries it (either seen within
// milliseconds) or, when it vanishes, lets the ICE checks fail (about 50 s).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include <quillvane/webrtc/peer_connection.hpp>

namespace quillvane::webrtc {

// Waits of the set-up. Gathering never completes when no interface qualifies;
// a channel never opens when the answer never comes; a buffer stays full
// when the peer has vanished.
inline constexpr std::chrono::seconds kIceGatheringLimit{10};
inline constexpr std::chrono::seconds kChannelOpenLimit{30};
inline constexpr std::chrono::seconds kDrainLimit{5};

struct ConnectionLoss {};

struct PeerConnectionSetup {
  std::shared_ptr<PeerConnection> peer_connection{};
  async::Receiver<ConnectionLoss> connection_loss_rx{};
};

// One ICE server entry holding `ice_servers` as they are, with empty
// credentials; every other setting is the stack's default.
[[nodiscard]] RtcConfiguration peer_connection_configuration(std::vector<std::string> ice_servers);

// A new peer connection whose state changes and data-channel closes feed
// `connection_loss_rx` (capacity 1). Fails with the stack's error.
[[nodiscard]] boost::asio::awaitable<Result<PeerConnectionSetup>> create_peer_connection(
    std::vector<std::string> ice_servers);

// Installs on `connection` the handlers that feed a new `connection_loss_rx`,
// as `create_peer_connection` does for the connections it makes.
[[nodiscard]] PeerConnectionSetup watch_connection_loss(std::shared_ptr<PeerConnection> connection);

// The state handler `create_peer_connection` installs: a try-send of one
// signal for disconnected, failed and closed; a full or closed channel drops
// it.
void signal_connection_loss(async::Sender<ConnectionLoss>& loss_tx, PeerConnectionState state);

// The open handler of the receiving peer's data channel: offers it to the
// handoff channel without waiting (dropped when full or closed) and releases
// this handler's sender.
void forward_opened_channel(async::Sender<std::shared_ptr<DataChannel>>& handoff_tx,
                            std::shared_ptr<DataChannel> channel);

// Waits for the signal of `PeerConnection::ice_gathering_complete`, at most
// `limit`. Errors: "ICE gathering did not complete within 10 s (no usable
// network interface?)"; "ICE gathering ended before it completed" when the
// connection dropped the signal.
[[nodiscard]] boost::asio::awaitable<Result<void>> wait_ice_gathering(
    async::Receiver<IceGatheringComplete>& gathered, std::chrono::milliseconds limit = kIceGatheringLimit);

// The next item of an opening signal (the sending peer's open signal, the
// receiving peer's handoff), at most `limit`: the item, nullopt when the
// channel closed without one, or the error "The data channel did not open
// within 30 s".
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<std::optional<T>>> wait_channel_open(
    async::Receiver<T>& opened, std::chrono::milliseconds limit = kChannelOpenLimit) {
  auto got = co_await async::select(opened, async::Deadline::after(limit));
  if (got.index() == 1) {
    co_return fail(fmt::format("The data channel did not open within {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return std::move(std::get<0>(got));
}

// `wait_buffer_drained` (transport.hpp) with a limit. Error: "The data
// channel still held {} bytes after 5 s".
[[nodiscard]] boost::asio::awaitable<Result<void>> drain_buffer(const DataChannel& channel,
                                                                std::chrono::milliseconds limit = kDrainLimit);

}  // namespace quillvane::webrtc
