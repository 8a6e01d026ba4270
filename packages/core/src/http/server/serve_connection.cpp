// One connection task: the TLS handshake, then HTTP until the connection
// ends or the server stops.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/continuation.hpp"
#include <quillvane/async/race.hpp>
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/server/connection.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {

std::string handshake_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text;
}

// How long a stopping server still lets a request being handled be answered.
constexpr auto kAnswerLinger = std::chrono::seconds(1);

// Completes when the token fires.
asio::awaitable<void> fired(async::CancelToken token) { co_await token.cancelled(); }

// Completes when the server stops; a request being handled at that moment is
// finished and answered first (for at most kAnswerLinger): its effect may be
// what stops the server, as a peer's cancel that ends this program's send,
// and the peer would otherwise never learn that it was taken.
asio::awaitable<void> stopped(async::CancelToken stop, const ConnectionGuard& guard) {
  co_await stop.cancelled();
  if (const auto& answering = guard.answer_in_progress()) {
    const async::CancelToken answered = *answering;
    (void)co_await async::race(answered.cancelled(), async::Deadline::after(kAnswerLinger));
  }
}

}  // namespace

std::pair<IpAddress, std::optional<std::uint32_t>> peer_ip_and_scope(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    return {util::Ipv4Address{address.to_v4().to_bytes()}, std::nullopt};
  }
  const auto v6 = address.to_v6();
  std::optional<std::uint32_t> scope;
  if (v6.scope_id() != 0) scope = static_cast<std::uint32_t>(v6.scope_id());
  return {util::Ipv6Address{v6.to_bytes()}, scope};
}

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  auto [ip, scope] = peer_ip_and_scope(endpoint);
  return SocketAddress{ip, endpoint.port()};
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer, TlsConfig tls, AppState state,
                                       ConnectionGuard& slot) {
  auto [ip, scope] = peer_ip_and_scope(peer);
  RequestClientInfo info{.client_cert = std::nullopt, .peer_ip = ip, .scope_id = scope, .is_tls = false};
  std::optional<Error> failure;
  if (!tls) {
    failure = co_await serve_http(socket, std::move(info), std::move(state), slot);
  } else {
    TlsStream stream(std::move(socket), tls->native_handle(), TlsStream::Role::Server);
    const auto limit = async::Deadline::after(state.connection_limiter->timeouts().handshake);
    auto handshake = stream.async_handshake(async::awaitable_tuple());
    auto shaken = co_await async::race(std::move(handshake), limit);
    crypto::clear_openssl_errors();
    if (shaken.winner != async::RaceWinner::Operation) {
      log::debug(kServerTarget, "Closing a connection from {}: no TLS handshake within {} ms", util::address_text(ip),
                 state.connection_limiter->timeouts().handshake.count());
      co_return;
    }
    if (auto [ec, ignored] = *shaken.value; ec) {
      if (ec != asio::error::operation_aborted)
        log::warn(kServerTarget, "TLS handshake error: {}", handshake_error_text(ec));
      co_return;
    }
    info.client_cert = crypto::peer_certificate_der(stream.native_handle());
    info.is_tls = true;
    failure = co_await serve_http(stream, std::move(info), std::move(state), slot);
  }
  if (failure) log::warn(kServerTarget, "Failed to serve connection: {}", error_chain_text(*failure));
}

asio::awaitable<void> run_connection(ConnectionGuard guard, tcp::socket socket, tcp::endpoint peer, TlsConfig tls,
                                     AppState state, async::CancelToken stop) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // A connection displaced by a newcomer ends like one the server stops:
    // closed without a reply; one whose client went away while a request
    // was handled ends with that request.
    co_await (serve_connection(std::move(socket), peer, std::move(tls), std::move(state), guard) ||
              stopped(stop, guard) || fired(guard.evicted()) || fired(guard.client_gone()));
  } catch (const std::exception&) {
    // a connection that failed in a way the engine did not report ends here
  }
  // The guard gives the slot back when this task ends.
}

}  // namespace quillvane::http::server
