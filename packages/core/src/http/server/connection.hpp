#pragma once
// Internal to the server: listeners, TLS configuration and the serving of
// one connection. Heavy Asio/Beast types; included by the server's own
// sources and tests only.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/tracker.hpp>
#include "http/server/app_state.hpp"
#include "http/server/common/client_info.hpp"
#include "http/server/common/connection_limiter.hpp"
#include "http/tls_socket.hpp"
#include <quillvane/http/server/server.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::http::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TLS connection: OpenSSL reads and writes the socket itself (see
// http/tls_socket.hpp). Its synchronous read never waits, so a request body
// can take every record already received before it waits again (one wait per
// record, with its hand-over between threads, costs more than the record
// itself).
using TlsStream = http::detail::TlsSocket;
using TlsConfig = std::shared_ptr<asio::ssl::context>;

inline constexpr std::string_view kServerTarget = "quillvane::http::server";

// The TLS server configuration of one listener: the identity's first
// certificate (no chain) and key, the client-certificate verifier (a
// certificate is required when `mandatory`), no session tickets, no ALPN.
[[nodiscard]] Result<TlsConfig> build_tls_server_config(const TlsIdentity& identity, bool mandatory);

// Accepts, tunes and admits connections until it fails; returns the failure.
asio::awaitable<Error> accept_loop(tcp::acceptor& listener, std::optional<TlsIdentity> tls, AppState state,
                                   async::CancelToken stop, async::TaskTracker& tracker);

// One connection task: serves until the connection ends, `stop` fires or a
// newcomer takes its slot, then gives the slot back.
asio::awaitable<void> run_connection(ConnectionGuard guard, tcp::socket socket, tcp::endpoint peer, TlsConfig tls,
                                     AppState state, async::CancelToken stop);

// The handshake (within the limiter's handshake time-out), then HTTP. `slot`
// learns when the connection waits for a request and when it serves one.
asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, TlsConfig tls, AppState state,
                                       ConnectionGuard& slot);

// Serves HTTP/1.1 on the stream until the connection ends; the engine's
// error, if it ended with one. A request header must arrive within the
// header time-out and a kept-alive connection may stay idle for the idle
// time-out; past either the connection is closed without an answer.
asio::awaitable<std::optional<Error>> serve_http(tcp::socket& stream, RequestClientInfo info, AppState state,
                                                 ConnectionGuard& slot);
asio::awaitable<std::optional<Error>> serve_http(TlsStream& stream, RequestClientInfo info, AppState state,
                                                 ConnectionGuard& slot);

[[nodiscard]] std::pair<IpAddress, std::optional<std::uint32_t>> peer_ip_and_scope(const tcp::endpoint& endpoint);
[[nodiscard]] SocketAddress to_socket_address(const tcp::endpoint& endpoint);

// start_server with an already built state (tests serve their own routes).
[[nodiscard]] asio::awaitable<Result<ServerHandle>> start_server_with_state(std::uint16_t port,
                                                                           std::optional<TlsIdentity> tls,
                                                                           AppState state, StopReceiver stop);

}  // namespace quillvane::http::server
