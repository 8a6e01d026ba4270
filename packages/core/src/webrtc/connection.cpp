/*
 * Creates peer connections whose loss can be awaited, and puts time limits on two waits: for ICE
 * gathering and for a data channel's send buffer to empty. create_peer_connection builds the
 * configuration, awaits the new connection and passes it to watch_connection_loss, which installs
 * the handlers and returns the connection with the receiving end of their loss channel.
 */
#include <quillvane/webrtc/connection.hpp>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>

namespace quillvane::webrtc {

namespace asio = boost::asio;

RtcConfiguration peer_connection_configuration(std::vector<std::string> ice_servers) {
  RtcConfiguration configuration;
  configuration.ice_servers.push_back(IceServer{.urls = std::move(ice_servers), .username = {}, .credential = {}});
  return configuration;
}

// The send does not wait, as this runs inside a state handler. Its result can be dropped: a full
// channel already holds a loss for the reader.
void signal_connection_loss(async::Sender<ConnectionLoss>& loss_tx, PeerConnectionState state) {
  // "disconnected" alone is not enough: this stack never reports it for a
  // peer that went away, only failed (ICE checks) or closed.
  if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed ||
      state == PeerConnectionState::Closed) {
    (void)loss_tx.try_send(ConnectionLoss{});
  }
}

void forward_opened_channel(async::Sender<std::shared_ptr<DataChannel>>& handoff_tx,
                            std::shared_ptr<DataChannel> channel) {
  (void)handoff_tx.try_send(std::move(channel));
  // Closed after the first channel, so this is a single handoff.
  handoff_tx.close();
}

PeerConnectionSetup watch_connection_loss(std::shared_ptr<PeerConnection> connection) {
  auto [loss_tx, loss_rx] = async::channel<ConnectionLoss>(kConnectionLossCapacity);
  // This handler holds a copy of the sender and the next one the original, so the receiver sees
  // the channel end only once both handlers are gone.
  connection->on_state_change([tx = loss_tx](PeerConnectionState state) mutable {
    signal_connection_loss(tx, state);
  });
  // The peer closing the transfer's channel is how a peer that ends or
  // exits shows up at once.
  connection->on_data_channel_closed([tx = std::move(loss_tx)](const std::string& label) mutable {
    if (label == kDataChannelLabel) (void)tx.try_send(ConnectionLoss{});
  });
  return PeerConnectionSetup{.peer_connection = std::move(connection), .connection_loss_rx = std::move(loss_rx)};
}

asio::awaitable<Result<PeerConnectionSetup>> create_peer_connection(std::vector<std::string> ice_servers) {
  auto connection =
      co_await WebRtcApi::with_defaults().new_peer_connection(peer_connection_configuration(std::move(ice_servers)));
  if (!connection) co_return fail(connection.error());
  co_return watch_connection_loss(std::move(*connection));
}

asio::awaitable<Result<void>> wait_ice_gathering(async::Receiver<IceGatheringComplete>& gathered,
                                                 std::chrono::milliseconds limit) {
  auto got = co_await async::select(gathered, async::Deadline::after(limit));
  // Index 1 is the deadline, following the argument order of the select. The message counts whole
  // seconds, so a limit of 1500 ms reads as "1 s".
  if (got.index() == 1) {
    co_return fail(fmt::format("ICE gathering did not complete within {} s (no usable network interface?)",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // An empty result means that the sending side went away without reporting completion.
  if (!std::get<0>(got)) co_return fail("ICE gathering ended before it completed");
  co_return Result<void>{};
}

// Polls until nothing is buffered. A closed GstDataChannel reports 0, so success means there is
// nothing left to wait for, not that the peer received it all. The channel is held by reference
// and must outlive the wait.
asio::awaitable<Result<void>> drain_buffer(const DataChannel& channel, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t left = channel.buffered_amount();
    if (left == 0) co_return Result<void>{};
    const auto now = std::chrono::steady_clock::now();
    // Tested after the buffer, so a buffer that empties just at the limit still counts as success.
    if (now >= deadline) {
      co_return fail(fmt::format("The data channel still held {} bytes after {} s", left,
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    // The sleep is cut to the time left, so the last check falls at the deadline rather than up to
    // one poll interval later.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kDrainPollInterval, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillvane::webrtc
