// The accept loop of one listener.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/server/common/accept_policy.hpp"
#include "http/server/connection.hpp"
#include <quillvane/log/log.hpp>
#include "platform/socket_options.hpp"
#include <quillvane/util/interface.hpp>

namespace quillvane::http::server {

// Every exit returns an Error, whether the TLS config, the listener's address, an aborted wait or
// the accept policy ends the loop. `stop` is only handed on to the connections and not checked
// here, so what ends an idle loop is its pending accept being aborted, as cancelling or closing
// the listener does.
asio::awaitable<Error> accept_loop(tcp::acceptor& listener, std::optional<TlsIdentity> tls, AppState state,
                                   async::CancelToken stop, async::TaskTracker& tracker) {
  const bool mandatory = state.web->mode.is_off();
  TlsConfig tls_config;
  if (tls) {
    auto built = build_tls_server_config(*tls, mandatory);
    if (!built) {
      log::error(kServerTarget, "failed to create tls config: {}", error_chain_text(built.error()));
      co_return std::move(built.error());
    }
    tls_config = std::move(*built);
  }

  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) co_return os_error(ec);
  log::info(kServerTarget, "Started server on {} (TLS: {})", socket_address_text(to_socket_address(local)),
            tls_config ? "true" : "false");

  AcceptErrorPolicy policy;
  bool limit_refusal_warned = false;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff_timer(executor);

  for (;;) {
    tcp::endpoint peer;
    // With `as_tuple` a failed accept comes back as a value; plain `use_awaitable` would throw it
    // out of the loop.
    auto [error, socket] = co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Tested before the policy, which would take an abort for a non-transient error and report
      // it as failed accepts.
      if (error == asio::error::operation_aborted) co_return os_error(error);
      auto decision = policy.on_error(error);
      switch (decision.action) {
        case AcceptErrorPolicy::Action::SleepThenRetry:
          log::warn(kServerTarget, "Could not accept a connection: {}", os_error(error).text());
          // Retrying at once while descriptors or memory are short would only spin, so the loop
          // waits first.
          backoff_timer.expires_after(decision.sleep);
          if (auto [timer_error] = co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
              timer_error == asio::error::operation_aborted)
            co_return os_error(timer_error);
          continue;
        case AcceptErrorPolicy::Action::Retry:
          log::warn(kServerTarget, "Could not accept a connection: {}", os_error(error).text());
          continue;
        case AcceptErrorPolicy::Action::Fail:
          co_return Error(fmt::format("accepting connections failed {} time(s) in a row", decision.failures),
                          os_error(error));
      }
    }

    // Comes before the limiter, so a connection refused below still resets the backoff and the
    // failure count: the accept itself worked.
    policy.on_accepted();
    // Either option failing is ignored: the connection works without it.
    (void)platform::set_tcp_nodelay(socket.native_handle(), true);
    (void)platform::set_tcp_keepalive(socket.native_handle(), std::chrono::seconds(60), std::chrono::seconds(10));

    auto [ip, scope] = peer_ip_and_scope(peer);
    auto admitted = state.connection_limiter->try_acquire(ip);
    if (!admitted) {
      if (admitted.error() == LimitRefusal::PerAddress) {
        log::debug(kServerTarget, "Refusing connection from {}: {} of its connections are being served",
                   util::address_text(ip), state.connection_limiter->max_per_address());
      } else if (!limit_refusal_warned) {
        log::warn(kServerTarget, "Refusing connections: {} connections are being served",
                  state.connection_limiter->max_total());
        // One warning covers a run of refusals at the total limit; only an admitted connection
        // arms it again, so a flood does not fill the log.
        limit_refusal_warned = true;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    limit_refusal_warned = false;
    // What the limiter granted moves into the connection's task along with the socket. The loop
    // does not await that task and goes straight on to the next accept.
    tracker.spawn(executor,
                  run_connection(std::move(*admitted), std::move(socket), peer, tls_config, state, stop));
  }
}

}  // namespace quillvane::http::server
