// The register-back: answering an announcement, or verifying a device the
// application handed in, with one register request.
#include <algorithm>

#include <fmt/format.h>

#include "discovery/internal.hpp"
#include <quillvane/http/client/v2.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::discovery {

namespace asio = boost::asio;
using detail::kTarget;

asio::awaitable<void> register_with_announcer(std::shared_ptr<DiscoveryShared> shared, DiscoveredDevice device,
                                              detail::ReachedUs reached_us) {
  const HttpChannel channel = device.channel.as_ref();
  std::optional<std::string> expected_fingerprint;
  if (channel.protocol == ProtocolType::Https) expected_fingerprint = device.fingerprint;

  // The service's one client; the announced fingerprint pins this request.
  const auto& client = shared->client;
  if (!client) {
    log::error(kTarget, "Could not create the client to register with {}: {}", channel.host,
               client.error().alternate_text());
    co_return;
  }
  auto outcome = co_await http::client::send_register(*client, channel.protocol, channel.host, channel.port,
                                                      clone_register_info(*shared), std::move(expected_fingerprint));
  if (outcome) {
    const auto& answer = outcome->response;
    // The announced fingerprint stays the key: over https the pinned
    // handshake proved it, over http nothing better is known.
    DiscoveredDevice record{answer.alias,       answer.version, answer.device_model, answer.device_type,
                            device.fingerprint, device.channel, answer.download};
    (void)upsert_device(*shared, std::move(record), ChannelObservation::reachable(), std::move(reached_us));
    co_return;
  }

  const auto& error = outcome.error();
  std::string text = error.alternate_text();
  log::debug(kTarget, "Could not register with device {} ({}): {}", device.alias,
             fmt::format("{}://{}:{}", channel.protocol.as_str(), channel.host, channel.port), text);
  if (http::client::is_transport_failure(error)) {
    (void)upsert_device(*shared, std::move(device), ChannelObservation::failed(std::move(text)), std::move(reached_us));
  } else if (!reached_us) {
    // A seeded device that answered, even with an error, is there.
    (void)upsert_device(*shared, std::move(device), ChannelObservation::reachable(), std::nullopt);
  }
}

namespace detail {

asio::awaitable<void> handle_multicast_message(std::shared_ptr<DiscoveryShared> shared, PeerAddress sender,
                                               model::MulticastMessageV2 message, async::Semaphore::Permit permit) {
  (void)permit;  // given back when this frame goes
  // Leaves `answering` however the task ends.
  struct Release {
    DiscoveryShared& shared;
    std::pair<std::string, std::string> key;
    ~Release() {
      std::lock_guard lock(shared.answering_mutex);
      shared.answering.erase(key);
    }
  } release{*shared, {message.fingerprint, util::peer_text(sender)}};
  ReachedUs reached_us{std::pair{sender, std::chrono::system_clock::now()}};
  DiscoveredDevice device{std::move(message.alias),
                          std::move(message.version),
                          std::move(message.device_model),
                          message.device_type,
                          std::move(message.fingerprint),
                          DeviceChannel::Http(HttpChannel{util::peer_text(sender), message.port, message.protocol}),
                          message.download};
  co_await register_with_announcer(std::move(shared), std::move(device), std::move(reached_us));
}

asio::awaitable<void> verify_device(std::shared_ptr<DiscoveryShared> shared, DiscoveredDevice device,
                                    std::pair<std::string, DeviceChannel> key) {
  // Removes the key however the task ends.
  struct Release {
    DiscoveryShared& shared;
    std::pair<std::string, DeviceChannel>& key;
    ~Release() {
      std::lock_guard lock(shared.verifications_mutex);
      auto& running = shared.verifications_in_progress;
      running.erase(std::remove(running.begin(), running.end(), key), running.end());
    }
  } release{*shared, key};
  co_await register_with_announcer(shared, std::move(device), std::nullopt);
}

http::client::ClientResult<http::client::HttpClient> make_discovery_client(const DiscoveryShared& shared) {
  return shared.probe_client;
}

}  // namespace detail

}  // namespace quillvane::discovery
