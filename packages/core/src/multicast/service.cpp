// Start, supervision and announcements of the multicast service.
#include <quillvane/multicast/service.hpp>

#include <atomic>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/log/log.hpp>
#include "multicast/service_state.hpp"

namespace quillvane::multicast {

namespace asio = boost::asio;
using detail::ServiceState;

namespace {

constexpr std::string_view kTarget = "quillvane::multicast";

// Runs one receive task and signals `all_ended` when it is the last to end.
// The task's socket and event sender are released before that signal.
asio::awaitable<void> run_receiver(MulticastSocket socket, std::shared_ptr<ServiceState> shared,
                                   async::Sender<MulticastEvent> events, async::CancelToken cancel,
                                   std::shared_ptr<std::atomic<std::size_t>> remaining, async::CancelToken all_ended) {
  try {
    co_await detail::receive_multicast(std::move(socket), std::move(shared), std::move(events), cancel);
  } catch (const std::exception& e) {
    log::error(kTarget, "Multicast receive task failed: {}", e.what());
  }
  if (remaining->fetch_sub(1) == 1) all_ended.cancel();
}

asio::awaitable<void> supervise_multicast_receivers(std::vector<MulticastSocket> sockets,
                                                    std::shared_ptr<ServiceState> shared,
                                                    async::Sender<MulticastEvent> events, async::CancelToken cancel,
                                                    StopSignal stop) {
  const auto executor = co_await asio::this_coro::executor;
  async::CancelToken all_ended;
  auto remaining = std::make_shared<std::atomic<std::size_t>>(sockets.size());
  for (auto& socket : sockets) {
    asio::co_spawn(asio::make_strand(executor),
                   run_receiver(std::move(socket), shared, events, cancel, remaining, all_ended), asio::detached);
  }
  sockets.clear();

  auto got = co_await async::select(stop, all_ended);
  if (got.index() == 1) {
    log::error(kTarget, "All multicast sockets failed, stopping multicast discovery");
    (void)events.try_send(MulticastEvent{MulticastEvent::Stopped{}});
  }
  cancel.cancel();
  co_await all_ended.cancelled();
  {
    std::unique_lock lock(shared->sending_mutex);
    shared->sending_list.clear();
  }
  // The last sending end goes here, so discovery's event loop sees the end.
  events.close();
  shared->supervisor_ended.cancel();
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
    shared->supervisor_ended.cancel();
  }
}

}  // namespace

asio::awaitable<Result<MulticastService>> start_multicast_listener(MulticastConfig config, StopSignal stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto sockets = bind_multicast_sockets(executor, config.ipv4_group, config.ipv6_group, config.multicast_port,
                                        config.interfaces);
  if (!sockets) co_return fail(sockets.error());
  if (sockets->empty()) {
    co_return fail(fmt::format("No network interface available for multicast on port {}", config.multicast_port));
  }

  auto state = std::make_shared<ServiceState>();
  state->own_message = std::move(config.own_message);
  for (const auto& socket : *sockets) state->sending_list.emplace_back(socket.target, socket.socket);

  asio::co_spawn(asio::make_strand(executor),
                 supervise_guarded(std::move(*sockets), state, std::move(config.multicast_events), state->cancel,
                                   std::move(stop)),
                 asio::detached);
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
