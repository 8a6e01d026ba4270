// Start of the discovery service, its event loop, and the operations of the
// handle that only touch the store.
#include <quillvane/discovery/mod.hpp>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "discovery/internal.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::discovery {

namespace asio = boost::asio;
using detail::kTarget;

namespace {

// A token bucket: `burst` starts at once, refilled at `per_second`.
class StartRate {
 public:
  // `tokens_` starts from `burst_`, which works because `burst_` is declared before it and members
  // are initialised in order of declaration.
  StartRate(std::size_t burst, std::size_t per_second)
      : burst_(static_cast<double>(burst)), per_second_(static_cast<double>(per_second)), tokens_(burst_) {}
  // Refills for the time since the last call, then spends one token if a whole one is there. With
  // a burst of 2 and 4 a second, two calls at once succeed and a third fails; 250 ms later 0.25 *
  // 4 = 1 token is back and one more call succeeds. `now` must come from the steady clock, as
  // `last_` does.
  bool take(std::chrono::steady_clock::time_point now) {
    const std::chrono::duration<double> since = now - last_;
    last_ = now;
    // The cap keeps a long quiet spell from saving up more than one burst. The refill is stored
    // before the test below, so a refused call keeps its fraction of a token even though `last_`
    // has moved on.
    tokens_ = std::min(burst_, tokens_ + since.count() * per_second_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs as one tracked task until the channel yields nothing more. An announcement passes three
// gates in order: its pair is not being answered yet, the start rate allows it, and a permit is
// free. One that fails a gate is dropped, not queued, so a flood of announcements cannot pile up
// work here.
asio::awaitable<void> run_multicast_event_loop(async::Receiver<multicast::MulticastEvent> events,
                                               std::shared_ptr<DiscoveryShared> shared) {
  // Local to the loop, which is its sole user, so it needs no lock.
  StartRate rate(kRegisterBackBurst, kRegisterBacksPerSecond);
  while (auto event = co_await events.receive()) {
    if (std::holds_alternative<multicast::MulticastEvent::Stopped>(event->value)) {
      // `try_send` does not wait for room, so a slow consumer cannot hold up the loop. The loop
      // goes on afterwards and ends when the channel does.
      if (shared->events) (void)shared->events->try_send(DiscoveryEvent{DiscoveryEvent::MulticastStopped{}});
      continue;
    }
    if (!shared->respond_to_announcements.load(std::memory_order_relaxed)) continue;
    auto& message = std::get<multicast::MulticastEvent::Message>(event->value);
    // One register-back per device and address at a time: a repeated
    // announcement (or its copy heard on another socket) adds nothing.
    std::pair<std::string, std::string> key{message.message.fingerprint, util::peer_text(message.sender)};
    // Tested before the rate, so that a repeat of an announcement being answered costs no token.
    if (!detail::start_answering(*shared, key)) continue;
    // For the two drop paths below, where no task exists to remove the pair. Once the task is
    // spawned, its own guard removes the pair, so `forget` must not be called after that.
    auto forget = [&] {
      std::lock_guard lock(shared->answering_mutex);
      shared->answering.erase(key);
    };
    if (!rate.take(std::chrono::steady_clock::now())) {
      forget();
      log::debug(kTarget, "Dropped the announcement of {} from {}: more than {} register-backs a second",
                 message.message.alias, util::peer_text(message.sender), kRegisterBacksPerSecond);
      continue;
    }
    // The token taken above is not given back when no permit is free.
    auto permit = shared->register_backs.try_acquire();
    if (!permit) {
      forget();
      log::debug(kTarget, "Dropped the announcement of {} from {}: {} register-backs are running",
                 message.message.alias, util::peer_text(message.sender), kMaxRegisterBacks);
      continue;
    }
    // The permit moves into the task's frame and is freed with it, which is what bounds the
    // register-backs in flight. `key` holds copies of the texts, so moving the message out here is
    // fine.
    shared->tasks.spawn(shared->executor, detail::handle_multicast_message(shared, std::move(message.sender),
                                                                           std::move(message.message),
                                                                           std::move(*permit)));
  }
}

// Owns its copy of the service for as long as it runs. An empty optional, from a listener that did
// not start, makes it finish at once.
asio::awaitable<void> announce_on(std::optional<multicast::MulticastService> service) {
  if (service) co_await multicast::run_announcements(*service);
}

// The order matters: the tracker is closed after multicast has stopped, and then waited for. The
// event loop is one of the tracked tasks, so this also waits for the loop to end.
asio::awaitable<void> wait_stopped_on(std::optional<multicast::MulticastService> service,
                                      std::shared_ptr<DiscoveryShared> shared) {
  if (service) co_await service->wait_stopped();
  // With multicast gone no announcement starts a register-back any more;
  // what runs still ends within its request's time limit.
  shared->tasks.close();
  co_await shared->tasks.wait();
}

}  // namespace

// A listener that fails to start does not fail the service: the error is kept in the handle's
// variant, and probes, scans and seeded devices still work without multicast.
asio::awaitable<Discovery> start_discovery(DiscoveryConfig config, multicast::StopSignal stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto [events_tx, events_rx] = async::channel<multicast::MulticastEvent>(64);

  // Reads the register info while `config` still holds it; the same field is moved into the shared
  // state further down.
  multicast::MulticastConfig multicast_config{model::to_multicast_message(config.own_register_info),
                                              config.interfaces,
                                              std::move(events_tx),
                                              config.ipv4_group,
                                              config.multicast_port,
                                              config.ipv6_group};
  auto started = co_await multicast::start_multicast_listener(std::move(multicast_config), std::move(stop));
  std::variant<multicast::MulticastService, Error> multicast =
      started ? std::variant<multicast::MulticastService, Error>(std::move(*started))
              : std::variant<multicast::MulticastService, Error>(std::move(started.error()));

  auto shared = std::make_shared<DiscoveryShared>();
  shared->own_register_info = std::move(config.own_register_info);
  shared->cert_pem = std::move(config.cert_pem);
  shared->key_pem = std::move(config.key_pem);
  shared->request_timeout = config.request_timeout;
  // Built from the texts in `shared`, as those in `config` have been moved from by now. The result
  // is stored even if it is an error, which then shows up at the first request that needs the
  // client.
  shared->client = http::client::create_client_v2(shared->key_pem, shared->cert_pem, std::nullopt,
                                                  shared->request_timeout);
  // The answer limit is never below the request time-out: 500 ms gives 5000 ms, while 8000 ms
  // gives 8000 ms.
  shared->probe_client =
      http::client::create_probe_client(shared->key_pem, shared->cert_pem, shared->request_timeout,
                                        std::max(shared->request_timeout, detail::kProbeAnswerTimeout));
  shared->events = std::move(config.events);
  shared->executor = executor;

  // Spawned last, because the loop reads `events`, `executor` and the client without a lock and so
  // they must be set before it can run. It takes its own copy of `shared`, which is moved into the
  // handle just after.
  shared->tasks.spawn(executor, run_multicast_event_loop(std::move(events_rx), shared));
  co_return Discovery(std::move(shared), std::move(multicast));
}

http::RegisterDtoV2 clone_register_info(const DiscoveryShared& shared) { return shared.own_register_info; }

// Test and entry are one step under the lock. A caller that gets true must see to it that the pair
// is erased again, or that device would not be answered from that address any more.
bool detail::start_answering(DiscoveryShared& shared, const std::pair<std::string, std::string>& key) {
  std::lock_guard lock(shared.answering_mutex);
  return shared.answering.insert(key).second;
}

// Does not wait: a full or closed channel loses the event, while the store keeps what it recorded.
// This matters because callers hold `events_mutex` during the call.
void emit_discovery_event(DiscoveryShared& shared, DiscoveryEvent event) {
  if (!shared.events) return;
  switch (shared.events->try_send(std::move(event))) {
    case async::SendStatus::sent: break;
    case async::SendStatus::full: log::debug(kTarget, "Dropped a discovery event: {}", "no available capacity"); break;
    case async::SendStatus::closed: log::debug(kTarget, "Dropped a discovery event: {}", "channel closed"); break;
  }
}

// The one path by which probes, register-backs and seeded devices reach the store. The counter
// rises here even if the store reports no event, and `sweep_then_wait` compares it to learn
// whether anything answered.
std::pair<bool, DeviceEntry> upsert_device(DiscoveryShared& shared, DiscoveredDevice device,
                                           ChannelObservation observation, detail::ReachedUs reached_us) {
  if (!observation.is_failed()) shared.observation_count.fetch_add(1, std::memory_order_relaxed);
  const Time now = std::chrono::system_clock::now();
  std::lock_guard order(shared.events_mutex);
  auto result = record_observation(shared.store, std::move(device), std::move(observation), std::move(reached_us), now);
  bool discovered = false;
  if (result.event) {
    discovered = std::holds_alternative<DiscoveryEvent::Discovered>(result.event->value);
    emit_discovery_event(shared, std::move(*result.event));
  }
  return {discovered, std::move(result.entry)};
}

// The same device on two channels is verified once for each, since the channel is part of the key.
// A key already in the list makes this return without a task; `verify_device` removes it at its
// end.
void spawn_verify_device(const std::shared_ptr<DiscoveryShared>& shared, DiscoveredDevice device) {
  std::pair<std::string, DeviceChannel> key{device.fingerprint, device.channel};
  {
    std::lock_guard lock(shared->verifications_mutex);
    auto& running = shared->verifications_in_progress;
    if (std::find(running.begin(), running.end(), key) != running.end()) return;
    running.push_back(key);
  }
  shared->tasks.spawn(shared->executor, detail::verify_device(shared, std::move(device), std::move(key)));
}

// Returns whether recording the device made it `Discovered`, not whether it answered; the
// verification runs on in the background. A channel that already has an outcome is not verified
// again.
bool seed_device(const Discovery& discovery, DiscoveredDevice device) {
  const auto& shared = discovery.shared();
  auto [visible_now, entry] = upsert_device(*shared, device, ChannelObservation::untested(), std::nullopt);
  auto it = entry.channels.find(device.channel);
  if (it != entry.channels.end() && it->second.outcome.kind == ChannelOutcome::Kind::Untried) {
    spawn_verify_device(shared, std::move(device));
  }
  return visible_now;
}

// Not a coroutine itself: the service is copied during the call, so the awaitable returned does
// not refer to this handle.
asio::awaitable<void> Discovery::announce() const {
  std::optional<multicast::MulticastService> service;
  if (const auto* s = std::get_if<multicast::MulticastService>(&multicast_)) service = *s;
  return announce_on(std::move(service));
}

asio::awaitable<void> Discovery::wait_multicast_stopped() const {
  std::optional<multicast::MulticastService> service;
  if (const auto* s = std::get_if<multicast::MulticastService>(&multicast_)) service = *s;
  return wait_stopped_on(std::move(service), shared_);
}

// Null when the listener started. The pointer leads into this handle and is valid no longer than
// it.
const Error* Discovery::multicast_error() const { return std::get_if<Error>(&multicast_); }

// Holds `events_mutex` over both record and publication, as `upsert_device` does, so that the two
// keep one order of events. False means that the store has no such device; a known one gives true
// even without an event. `observation_count` is left alone, so a send does not keep a refresh from
// scanning.
bool Discovery::record_send_outcome(std::string_view fingerprint, const DeviceChannel& channel,
                                    const std::optional<std::string>& error) const {
  std::lock_guard order(shared_->events_mutex);
  auto result = shared_->store.record_channel_outcome(fingerprint, channel, error, std::chrono::system_clock::now());
  if (std::holds_alternative<DeviceStore::NoSuchDevice>(result)) return false;
  if (auto* event = std::get_if<DiscoveryEvent>(&result)) emit_discovery_event(*shared_, std::move(*event));
  return true;
}

std::optional<DeviceEntry> Discovery::find_device(std::string_view fingerprint) const {
  return shared_->store.find_visible(fingerprint);
}

std::vector<DeviceEntry> Discovery::list_devices() const { return shared_->store.list(); }

std::vector<DeviceEntry> Discovery::list_hidden_devices() const { return shared_->store.list_hidden(); }

// Takes effect with the next announcement the loop receives; register-backs already running go on.
// Relaxed order is enough, as the flag guards no other data.
void Discovery::set_respond_to_announcements(bool respond) const {
  shared_->respond_to_announcements.store(respond, std::memory_order_relaxed);
}

void Discovery::keep_device(std::string fingerprint) const { shared_->store.keep(std::move(fingerprint)); }

void Discovery::release_device(std::string_view fingerprint) const { shared_->store.release(fingerprint); }

// The task is tracked with the service's own, so `wait_multicast_stopped` waits for it too.
void Discovery::spawn(asio::awaitable<void> task) const { shared_->tasks.spawn(shared_->executor, std::move(task)); }

const asio::any_io_executor& Discovery::executor() const { return shared_->executor; }

}  // namespace quillvane::discovery
