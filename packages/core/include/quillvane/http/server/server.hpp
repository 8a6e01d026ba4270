#pragma once
// Running the HTTP(S) server: `start_server` binds one port on all IPv4 and
// IPv6 addresses and serves until its stop signal fires (sent or dropped).
// The application keeps the stop signal's sender and the `ServerHandle`.
//
//   auto [stop_tx, stop_rx] = http::server::stop_signal();
//   auto handle = co_await http::server::start_server(53317, tls, info, nullptr, receive,
//                                                     WebShareConfig{}, std::move(stop_rx));
//   ...
//   stop_tx.send({});                      // or drop it
//   co_await wait_stopped(*handle);        // under the caller's own time-out
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/semaphore.hpp>
#include <quillvane/http/server/receive.hpp>
#include <quillvane/http/server/v2/client_info.hpp>
#include <quillvane/http/server/web.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using v2::ClientInfo;
struct ShowEndpointState;
struct AppState;

// The certificate and private key every listener speaks TLS with.
struct TlsIdentity {
  std::string cert_pem;
  std::string private_key_pem;
};

using StopSender = async::OneshotSender<std::monostate>;
using StopReceiver = async::OneshotReceiver<std::monostate>;
[[nodiscard]] inline std::pair<StopSender, StopReceiver> stop_signal() { return async::oneshot<std::monostate>(); }

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// address:port, an IPv6 address in brackets.
[[nodiscard]] std::string socket_address_text(const SocketAddress& address);

namespace detail {
struct ServerTaskState;
}

class ServerHandle {
 public:
  SharedReceiveState receive_state;  // the one AppState holds; null when receiving is off
  std::uint16_t port = 0;           // the port actually bound
  bool ipv6_enabled = false;        // the IPv6 listener was bound

  // The server task's end, taken out by the first wait_stopped.
  std::shared_ptr<detail::ServerTaskState> server_task;
};

// Starts the server task on the calling coroutine's executor. Fails when the
// IPv4 port cannot be bound or its local address cannot be read; nothing is
// left running then. `show` and `receive` may be absent.
[[nodiscard]] boost::asio::awaitable<Result<ServerHandle>> start_server(
    std::uint16_t port, std::optional<TlsIdentity> tls, ClientInfo client_info,
    std::shared_ptr<const ShowEndpointState> show, std::optional<ReceiveSettings> receive, WebShareConfig web,
    StopReceiver stop);

[[nodiscard]] std::uint16_t server_port(const ServerHandle& handle);

// Returns once the server task has ended. The first call takes the task's end
// out of the handle: when it is abandoned (its caller's time-out), the server
// goes on stopping on its own and every later call returns at once. A call
// made while another waits returns when that one returns or is abandoned.
boost::asio::awaitable<void> wait_stopped(const ServerHandle& handle);

// Removes the current receive session if its id is `session_id`; true when
// one was removed. No event is sent. Always false without receiving.
bool clear_session(const ServerHandle& handle, std::string_view session_id);

// The addresses at which the server can be reached from the network: every
// non-loopback IPv4 address, and the non-link-local IPv6 ones while IPv6 is
// on, each with the port; sorted, no duplicates; empty when the interfaces
// cannot be listed.
[[nodiscard]] std::vector<SocketAddress> local_addresses(const ServerHandle& handle);
// The same choice over a given list of interface addresses.
[[nodiscard]] std::vector<SocketAddress> select_local_addresses(const std::vector<util::InterfaceAddress>& listed,
                                                                std::uint16_t port, bool ipv6_enabled);

}  // namespace quillvane::http::server
