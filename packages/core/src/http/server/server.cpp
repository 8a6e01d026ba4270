/*
 * Starts the HTTP server on an IPv4 and, where possible, an IPv6 listener, and lets the caller
 * wait for its end, clear a session or list reachable addresses. Startup binds the sockets,
 * prepares the state of this run and spawns supervise_listener, which takes over acceptors and
 * state. The returned ServerHandle keeps what outlives that hand-over: the shared receive state,
 * the real port and the task state whose token is cancelled when the task ends.
 */
#include <quillvane/http/server/server.hpp>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "async/continuation.hpp"
#include "http/server/connection.hpp"
#include <quillvane/log/log.hpp>
#include <quillvane/platform/interface_addresses.hpp>
#include "platform/socket_options.hpp"
#include <quillvane/util/interface.hpp>

namespace quillvane::http::server {

namespace detail {

// The server task's end as a join handle: `ended` is cancelled when the task
// has finished. `lock` serialises wait_stopped calls.
struct ServerTaskState {
  async::Semaphore lock{1};
  std::mutex mutex;
  // Empty once a wait_stopped call has taken the token, which tells later calls that there is
  // nothing left to wait for.
  std::optional<async::CancelToken> ended;
};

}  // namespace detail

asio::awaitable<void> supervise_listener(tcp::acceptor ipv4, std::optional<tcp::acceptor> ipv6,
                                         std::optional<TlsIdentity> tls, AppState state, StopReceiver stop,
                                         async::CancelToken stop_token);

namespace {

// A listening socket with SO_REUSEADDR (a restart can rebind while old
// connections linger), IPv6-only for an IPv6 address, backlog 1024.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (ec) return fail(os_error(ec));
  // Socket options must be set between open and bind, because bind is where address reuse and the
  // IPv6-only mode take effect.
  if (auto r = platform::set_reuse_address(listener.native_handle(), true); !r) return fail(std::move(r.error()));
  if (endpoint.address().is_v6()) {
    // Without this, a dual-stack wildcard socket would also claim the IPv4 side of the port and
    // clash with the IPv4 listener already bound to it.
    if (auto r = platform::set_ipv6_only(listener.native_handle(), true); !r) return fail(std::move(r.error()));
  }
  listener.non_blocking(true, ec);
  if (ec) return fail(os_error(ec));
  listener.bind(endpoint, ec);
  if (ec) return fail(os_error(ec));
  listener.listen(1024, ec);
  if (ec) return fail(os_error(ec));
  return listener;
}

bool is_link_local(const util::Ipv6Address& address) {
  // Tests the ten-bit prefix fe80::/10: the mask 0xc0 keeps the top two bits of the second byte,
  // so fe80 and febf match, but fec0 does not (0xc0 & 0xc0 is 0xc0).
  return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

}  // namespace

std::string socket_address_text(const SocketAddress& address) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // [::1]:8080.
  if (std::holds_alternative<util::Ipv6Address>(address.ip))
    return fmt::format("[{}]:{}", util::address_text(address.ip), address.port);
  return fmt::format("{}:{}", util::address_text(address.ip), address.port);
}

asio::awaitable<Result<ServerHandle>> start_server_with_state(std::uint16_t port, std::optional<TlsIdentity> tls,
                                                             AppState state, StopReceiver stop) {
  // OpenSSL 3 sets up its default provider on first use; asking again is harmless.
  OPENSSL_init_ssl(0, nullptr);
  // The server runs on the plain runtime executor even when started from a
  // strand, so that its connections (each on a strand of its own) run in
  // parallel.
  const asio::any_io_executor executor = async::without_strand(co_await asio::this_coro::executor);

  auto ipv4 = bind_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
  // IPv4 is required: failing to bind it ends the start, whereas a failed IPv6 bind below only
  // logs a warning.
  if (!ipv4) co_return fail(std::move(ipv4.error()));
  boost::system::error_code ec;
  const auto local = ipv4->local_endpoint(ec);
  if (ec) co_return fail(os_error(ec));
  // With port 0 the system picks a free port, so the bound port is read back and reused for IPv6
  // and the handle.
  const std::uint16_t actual_port = local.port();

  std::optional<tcp::acceptor> ipv6;
  const tcp::endpoint ipv6_endpoint(asio::ip::address_v6::any(), actual_port);
  if (auto bound = bind_listener(executor, ipv6_endpoint)) {
    ipv6.emplace(std::move(*bound));
  } else {
    log::warn(kServerTarget, "Failed to start server on {}: {}",
              socket_address_text(to_socket_address(ipv6_endpoint)), error_chain_text(bound.error()));
  }

  async::CancelToken stop_token;
  // Each run gets its own tracker and stop token, replacing whatever the passed state held; the
  // supervisor receives the same token as state.stopping.
  state.tasks = async::TaskTracker();
  state.stopping = stop_token;
  auto task_state = std::make_shared<detail::ServerTaskState>();
  async::CancelToken ended;
  task_state->ended = ended;

  ServerHandle handle;
  // Filled before the spawn below, which moves state and ipv6 away.
  handle.receive_state = state.receive_state;
  handle.port = actual_port;
  handle.ipv6_enabled = ipv6.has_value();
  handle.server_task = task_state;

  asio::co_spawn(executor,
                 supervise_listener(std::move(*ipv4), std::move(ipv6), std::move(tls), std::move(state),
                                    std::move(stop), stop_token),
                 [ended](const std::exception_ptr& error) {
                   if (error) log::error(kServerTarget, "The server task ended with an exception");
                   // Runs after a normal end and after an exception alike, so wait_stopped is
                   // released in both cases.
                   ended.cancel();
                 });
  co_return handle;
}

asio::awaitable<Result<ServerHandle>> start_server(std::uint16_t port, std::optional<TlsIdentity> tls,
                                                   ClientInfo client_info,
                                                   std::shared_ptr<const ShowEndpointState> show,
                                                   std::optional<ReceiveSettings> receive, WebShareConfig web,
                                                   StopReceiver stop) {
  auto shared_info = std::make_shared<const SharedClientInfo>(std::move(client_info));
  auto state = build_app_state(std::move(shared_info), std::move(show), std::move(receive), std::move(web));
  co_return co_await start_server_with_state(port, std::move(tls), std::move(state), std::move(stop));
}

std::uint16_t server_port(const ServerHandle& handle) { return handle.port; }

asio::awaitable<void> wait_stopped(const ServerHandle& handle) {
  auto task = handle.server_task;
  if (!task) co_return;
  // The permit is held during the wait, so a concurrent second call queues here until the first is
  // done, then finds the token gone and returns.
  auto permit = co_await task->lock.acquire();
  std::optional<async::CancelToken> ended;
  {
    std::lock_guard lock(task->mutex);
    // The mutex covers only this exchange and is released before the co_await.
    ended = std::exchange(task->ended, std::nullopt);
  }
  if (!ended) co_return;
  co_await ended->cancelled();
}

bool clear_session(const ServerHandle& handle, std::string_view session_id) {
  if (!handle.receive_state) return false;
  std::optional<UploadSession> removed;  // destroyed outside the lock
  // Declared after removed, so it is destroyed first: the mutex is free before the old session's
  // end signal wakes its waiters.
  std::lock_guard lock(handle.receive_state->session_mutex);
  auto& slot = handle.receive_state->session;
  // A stale id leaves a newer session in place and returns false.
  if (!slot || slot->session_id != session_id) return false;
  removed = std::move(slot);
  // Moving out of an optional leaves it engaged, so the slot must be emptied explicitly.
  slot.reset();
  return true;
}

std::vector<SocketAddress> local_addresses(const ServerHandle& handle) {
  auto listed = platform::list_unicast_addresses();
  // A failed interface listing looks the same to the caller as having no addresses.
  if (!listed) return {};
  return select_local_addresses(*listed, handle.port, handle.ipv6_enabled);
}

std::vector<SocketAddress> select_local_addresses(const std::vector<util::InterfaceAddress>& listed,
                                                  std::uint16_t port, bool ipv6_enabled) {
  std::vector<SocketAddress> out;
  for (const auto& item : listed) {
    if (is_loopback(item.address)) continue;
    if (const auto* v6 = std::get_if<util::Ipv6Address>(&item.address)) {
      // IPv6 entries are dropped when that listener is not running, and link-local ones always,
      // since the result carries no interface to reach them through.
      if (!ipv6_enabled || is_link_local(*v6)) continue;
    }
    out.push_back(SocketAddress{item.address, port});
  }
  std::sort(out.begin(), out.end(), [](const SocketAddress& a, const SocketAddress& b) {
    if (a.ip != b.ip) return IpAddressLess{}(a.ip, b.ip);
    return a.port < b.port;
  });
  // unique removes only neighbouring duplicates, so it relies on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quillvane::http::server
