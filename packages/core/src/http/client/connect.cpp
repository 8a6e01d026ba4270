// Opening a connection: resolve, connect, and for https the TLS handshake.
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/continuation.hpp"
#include <quillvane/async/race.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/client/connection.hpp"
#include "http/client/resolver.hpp"

namespace quillvane::http::client::detail {

namespace {
// A v4-mapped v6 address is printed in dotted v4 form, so a peer reads the same over either kind
// of socket. Clearing the scope id drops the "%" suffix from link-local addresses.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}
}  // namespace

asio::awaitable<std::optional<TransportError>> open_connection(std::shared_ptr<Connection> connection,
                                                               Target target, std::string url) {
  // Builds a two-level error: the URL's send error text on top, the specific cause beneath it.
  auto failure = [&](TransportKind kind, Error cause) {
    return std::optional<TransportError>(TransportError{kind, Error(send_error_text(url), std::move(cause))});
  };
  auto endpoints = co_await ScopedHostResolver::resolve(target.host);
  if (!endpoints) co_return failure(TransportKind::Connect, Error("dns error", std::move(endpoints.error())));
  if (endpoints->empty()) co_return failure(TransportKind::Connect, Error("dns error: no addresses"));
  // Resolving took only the host, so the port has to be filled in before connecting.
  for (auto& e : *endpoints) e.port(target.port);

  // With as_tuple a refused connection arrives as a value checked below, not as an exception.
  auto connecting = asio::async_connect(connection->socket(), *endpoints, asio::as_tuple(asio::use_awaitable));
  // Bounds the TCP connect alone: name lookup is already over and the handshake comes after. When
  // unset, the race has no deadline.
  std::optional<async::Deadline> reach;
  if (target.reach_timeout) reach = async::Deadline::after(*target.reach_timeout);
  std::move_only_function<void()> abort_connect = [connection] { connection->close(); };
  // No cancel token is passed, so only the deadline can beat the connect, which is why any other
  // winner is reported as a time-out.
  auto connected = co_await async::race(std::move(connecting), reach, std::nullopt, std::move(abort_connect));
  if (connected.winner != async::RaceWinner::Operation)
    co_return failure(TransportKind::Timeout, Error("operation timed out"));
  auto [connect_error, endpoint] = *connected.value;
  if (connect_error) co_return failure(TransportKind::Connect, Error(connect_error.message()));
  {
    // Failing to turn off Nagle's algorithm costs only latency, so the error is dropped.
    boost::system::error_code ignored;
    connection->socket().set_option(tcp::no_delay(true), ignored);
  }
  connection->remote_address = address_text(endpoint.address());

  if (target.tls) {
    SSL* ssl = connection->tls_socket().native_handle();
    // The server name travels in the first handshake message, so it is set beforehand; TLS does
    // not allow IP literals there.
    if (!target.host_is_ip) SSL_set_tlsext_host_name(ssl, target.host.c_str());
    if (target.pin) pin_connection(ssl, *target.pin);
    auto [handshake_error, ignored] = co_await connection->tls_socket().async_handshake(async::awaitable_tuple());
    if (handshake_error) {
      Error cause(handshake_error.message());
      // A recorded refusal goes above the generic handshake message, giving the chain: TLS
      // handshake failed, the refusal, the library's text.
      if (auto rejection = take_rejection(ssl)) cause = Error(std::move(*rejection), std::move(cause));
      co_return failure(TransportKind::Connect, Error("TLS handshake failed", std::move(cause)));
    }
    connection->peer_certificate = crypto::peer_certificate_der(ssl);
  }
  co_return std::nullopt;
}

}  // namespace quillvane::http::client::detail
