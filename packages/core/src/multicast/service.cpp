// Start, supervision and announcements of the multicast service.
#include <quillvane/multicast/service.hpp>

#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/log/log.hpp>
#include "multicast/service_state.hpp"

namespace quillvane::multicast {

namespace asio = boost::asio;
using detail::ServiceState;

namespace {

constexpr std::string_view kTarget = "quillvane::multicast";

// One receive task. Its socket and event sender are released when it ends.
asio::awaitable<void> run_receiver(MulticastSocket socket, std::shared_ptr<ServiceState> shared,
                                   async::Sender<MulticastEvent> events, async::CancelToken cancel) {
  try {
    co_await detail::receive_multicast(std::move(socket), std::move(shared), std::move(events), cancel);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) log::error(kTarget, "Multicast receive task failed: {}", e.what());
  } catch (const std::exception& e) {
    log::error(kTarget, "Multicast receive task failed: {}", e.what());
  }
}

asio::awaitable<void> supervise_multicast_receivers(std::vector<MulticastSocket> sockets,
                                                    std::shared_ptr<ServiceState> shared,
                                                    async::Sender<MulticastEvent> events, async::CancelToken cancel,
                                                    StopSignal stop) {
  const auto executor = co_await asio::this_coro::executor;
  // The receive tasks, the supervisor's own: closed at once, so that it is
  // ready in `select` when the last of them has ended.
  async::TaskTracker receivers;
  for (auto& socket : sockets) receivers.spawn(executor, run_receiver(std::move(socket), shared, events, cancel));
  sockets.clear();
  receivers.close();

  auto got = co_await async::select(stop, receivers);
  if (got.index() == 1) {
    log::error(kTarget, "All multicast sockets failed, stopping multicast discovery");
    (void)events.try_send(MulticastEvent{MulticastEvent::Stopped{}});
  }
  cancel.cancel();
  // Abort and wait: a task that has not yet seen `cancel` ends at its current wait.
  receivers.abort();
  co_await receivers.wait();
  {
    std::unique_lock lock(shared->sending_mutex);
    shared->sending_list.clear();
  }
  // The last sending end goes here, so discovery's event loop sees the end.
  events.close();
}

asio::awaitable<void> supervise_guarded(std::vector<MulticastSocket> sockets, std::shared_ptr<ServiceState> shared,
                                        async::Sender<MulticastEvent> events, async::CancelToken cancel,
                                        StopSignal stop) {
  try {
    co_await supervise_multicast_receivers(std::move(sockets), shared, std::move(events), std::move(cancel),
                                           std::move(stop));
  } catch (const std::exception& e) {
    log::error(kTarget, "Multicast supervisor failed: {}", e.what());
    shared->cancel.cancel();
  }
}

}  // namespace

asio::awaitable<Result<MulticastService>> start_multicast_listener(MulticastConfig config, StopSignal stop) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Error> first_failure;
  auto sockets = bind_multicast_sockets(executor, config.ipv4_group, config.ipv6_group, config.multicast_port,
                                        config.interfaces, &first_failure);
  if (!sockets) co_return fail(sockets.error());
  if (sockets->empty()) {
    // Interfaces there were, but no socket could be set up: their cause
    // (typically the port held by a program that allows no sharing) is what
    // the user can act on.
    if (first_failure) {
      co_return fail(std::move(*first_failure)
                         .context(fmt::format("Could not bind UDP port {} for multicast", config.multicast_port)));
    }
    co_return fail(fmt::format("No network interface available for multicast on port {}", config.multicast_port));
  }

  auto state = std::make_shared<ServiceState>();
  state->own_message = std::move(config.own_message);
  for (const auto& socket : *sockets) state->sending_list.emplace_back(socket.target, socket.socket);

  // The supervisor is the service's own task: `wait_stopped` joins it
  // through `supervisor_ended`, fired however it ends.
  asio::co_spawn(asio::make_strand(executor),
                 supervise_guarded(std::move(*sockets), state, std::move(config.multicast_events), state->cancel,
                                   std::move(stop)),
                 [state](const std::exception_ptr& error) {
                   if (error) log::error(kTarget, "Multicast supervisor failed");
                   state->supervisor_ended.cancel();
                 });
  co_return MulticastService(std::move(state));
}

asio::awaitable<void> MulticastService::wait_stopped() const {
  auto state = state_;
  auto permit = co_await state->supervisor_lock.acquire();
  if (state->supervisor_taken) co_return;
  state->supervisor_taken = true;
  co_await state->supervisor_ended.cancelled();
}

asio::awaitable<void> run_announcements(const MulticastService& service) {
  auto state = service.state();
  auto cancel = state->cancel;
  for (const auto delay : kAnnouncementDelays) {
    auto deadline = async::Deadline::after(delay);
    auto got = co_await async::select(cancel, deadline);
    if (got.index() == 0) co_return;
    log::debug(kTarget, "Announcing via UDP multicast");
    co_await send_announcement(service);
  }
}

asio::awaitable<void> send_announcement(const MulticastService& service) {
  auto state = service.state();
  const std::string datagram = model::serialize_announcement(model::MulticastAnnouncement{state->own_message, true});
  std::vector<std::pair<UdpEndpoint, std::shared_ptr<UdpSocket>>> targets;
  {
    std::shared_lock lock(state->sending_mutex);
    targets = state->sending_list;
  }
  for (const auto& [target, socket] : targets) {
    boost::system::error_code ec;
    socket->send_to(asio::buffer(datagram), target, 0, ec);
    if (ec) {
      log::warn(kTarget, "Could not send multicast message to {}: {}", endpoint_text(target),
                detail::socket_error_text(ec));
    }
  }
  co_return;
}

}  // namespace quillvane::multicast
