// The server task: both accept loops, until the stop signal fires or the
// IPv4 loop fails; then every connection is stopped and awaited.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/server/connection.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

namespace {

// Runs the IPv6 accept loop if there is a listener; a null pointer means the server has IPv4 only.
// The function does not return after a failure, because a finished operand would end the || group
// in supervise_listener and take the IPv4 loop down with it.
asio::awaitable<void> run_ipv6_listener(tcp::acceptor* listener, std::optional<TlsIdentity> tls, AppState state,
                                        async::CancelToken stop_token, async::TaskTracker& tracker) {
  if (listener != nullptr) {
    boost::system::error_code ec;
    // Read before the loop starts, so that the failure message can still name the address.
    const auto local = listener->local_endpoint(ec);
    Error failure = co_await accept_loop(*listener, std::move(tls), std::move(state), stop_token, tracker);
    log::error(kServerTarget, "IPv6 server listener failed on {}: {}", socket_address_text(to_socket_address(local)),
               error_chain_text(failure));
  }
  // Nothing cancels this local token, so the wait lasts until the group cancels this operand.
  async::CancelToken never;
  co_await never.cancelled();
}

asio::awaitable<void> wait_for_stop(StopReceiver stop) { (void)co_await stop.receive(); }

}  // namespace

asio::awaitable<void> supervise_listener(tcp::acceptor ipv4, std::optional<tcp::acceptor> ipv6,
                                         std::optional<TlsIdentity> tls, AppState state, StopReceiver stop,
                                         async::CancelToken stop_token) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const std::string ipv4_text = socket_address_text(to_socket_address(ipv4.local_endpoint(ec)));
  async::TaskTracker tracker = state.tasks;
  {
    auto receive_state = state.receive_state;
    // The group resumes once one operand has finished and the others have been cancelled and have
    // ended, so the loops can borrow the acceptors and the tracker from this frame.
    auto outcome = co_await (accept_loop(ipv4, tls, state, stop_token, tracker) ||
                             run_ipv6_listener(ipv6 ? &*ipv6 : nullptr, tls, state, stop_token, tracker) ||
                             wait_for_stop(std::move(stop)));
    // Index 0 is the IPv4 loop, whose result is an Error; the stop signal gives index 2 and skips
    // this report.
    if (outcome.index() == 0) {
      const Error& failure = std::get<0>(outcome);
      log::error(kServerTarget, "Server listener failed on {}: {}", ipv4_text, error_chain_text(failure));
      if (receive_state) (void)receive_state->events.try_send(ServerEvent(ServerEvent::ServerStopped{error_chain_text(failure)}));
      log::info(kServerTarget, "Server stopped on: {}", ipv4_text);
    }
  }
  // New clients are refused before the open connections are told to stop, so none can join while
  // the tracker is being drained.
  ipv4.close(ec);
  if (ipv6) ipv6->close(ec);
  stop_token.cancel();
  // Connections end with the stop token, then the file writers they fed.
  tracker.close();
  co_await tracker.wait();
}

}  // namespace quillvane::http::server
