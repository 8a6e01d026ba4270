// One receive task per multicast socket.
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/log/log.hpp>
#include "multicast/service_state.hpp"

namespace quillvane::multicast::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillvane::multicast";

// A scope id of 0 means that no scope was given, so it becomes an empty optional rather than
// interface 0.
PeerAddress peer_of(const UdpEndpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return PeerAddress{Ipv4Address{address.to_v4().to_bytes()}, std::nullopt};
  const auto v6 = address.to_v6();
  std::optional<std::uint32_t> scope;
  if (v6.scope_id() != 0) scope = static_cast<std::uint32_t>(v6.scope_id());
  return PeerAddress{Ipv6Address{v6.to_bytes()}, scope};
}

// Gives 0 for IPv4 and for IPv6 without a scope; the receive loop compares scopes only when both
// are nonzero.
unsigned long arrival_scope(const UdpEndpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? address.to_v6().scope_id() : 0;
}

}  // namespace

std::string socket_error_text(const boost::system::error_code& ec) { return os_error(ec).text(); }

// Runs until it is cancelled, the event receiver is gone or too many receives fail in a row. Bad
// datagrams are logged and skipped.
asio::awaitable<void> receive_multicast(MulticastSocket socket, std::shared_ptr<ServiceState> shared,
                                        async::Sender<MulticastEvent> events, async::CancelToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char> buffer(kReceiveBufferSize);
  int errors = 0;
  // For IPv6 the target carries the interface index as its scope, set in bind_multicast_sockets.
  // With index 3 here, a datagram from scope 5 is skipped.
  const unsigned long own_scope = arrival_scope(socket.target);
  for (;;) {
    UdpEndpoint sender;
    // as_tuple returns a socket error as a value. If it were thrown, the || operator would not
    // count the receive as finished and would go on waiting for the cancel side.
    auto got = co_await (socket.socket->async_receive_from(asio::buffer(buffer), sender,
                                                           asio::as_tuple(asio::use_awaitable)) ||
                         cancel.cancelled());
    if (got.index() == 1) co_return;
    const auto [ec, size] = std::get<0>(got);
    if (ec) {
      ++errors;
      log::warn(kTarget, "Could not receive multicast message on interface {}: {}", socket.label,
                socket_error_text(ec));
      if (errors >= kMaxConsecutiveReceiveErrors) {
        log::error(kTarget, "Giving up on multicast interface {} after {} consecutive errors", socket.label, errors);
        co_return;
      }
      continue;
    }
    // Reset before parsing, so only consecutive socket errors count toward the limit, not
    // malformed messages.
    errors = 0;
    // An IPv6 socket hears its group on every interface (Linux matches IPv6
    // memberships by group only); a link-local sender's scope id names the
    // interface it arrived on, so the datagram is left to that interface's socket.
    if (const auto scope = arrival_scope(sender); scope != 0 && own_scope != 0 && scope != own_scope) continue;
    auto message = model::deserialize_multicast_message(std::string_view(buffer.data(), size));
    if (!message) {
      log::warn(kTarget, "Could not parse multicast message from {}: {}", endpoint_text(sender),
                error_chain_text(message.error()));
      continue;
    }
    // Loopback is on, so this device hears its own announcements.
    if (message->fingerprint == shared->own_message.fingerprint) continue;
    MulticastEvent event{MulticastEvent::Message{std::move(*message), peer_of(sender)}};
    // Waits for cancellation as well, so a send that has to wait cannot keep the task from
    // stopping.
    auto sent = co_await (events.send(std::move(event)) || cancel.cancelled());
    if (sent.index() == 1) co_return;
    if (!std::get<0>(sent)) {
      log::debug(kTarget, "Multicast event receiver dropped, stopping discovery");
      co_return;
    }
  }
}

}  // namespace quillvane::multicast::detail
