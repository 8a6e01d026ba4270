#pragma once
// Pieces of the discovery service shared by its source files (internal);
// its tests reach the state and the steps below too.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/semaphore.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/client/client.hpp>

namespace quillvane::discovery {

// The state shared by the handle and every discovery task.
struct DiscoveryShared {
  http::RegisterDtoV2 own_register_info;
  std::string cert_pem;
  std::string key_pem;
  std::chrono::milliseconds request_timeout{500};
  DeviceStore store;
  std::optional<async::Sender<DiscoveryEvent>> events;
  boost::asio::any_io_executor executor;  // where discovery's tasks run

  struct ScanKeyLess {
    bool operator()(const Ipv4Address& a, const Ipv4Address& b) const { return a.octets < b.octets; }
  };
  std::mutex scans_mutex;
  std::set<Ipv4Address, ScanKeyLess> scans_in_progress;

  std::mutex verifications_mutex;
  std::vector<std::pair<std::string, DeviceChannel>> verifications_in_progress;

  // Observations offered to the store that were not failures.
  std::atomic<std::size_t> observation_count{0};
  std::atomic<bool> respond_to_announcements{true};

  // Every task of the service; closed and awaited once it stops.
  async::TaskTracker tasks;
  // One permit per register-back answering an announcement; in flight:
  // kMaxRegisterBacks - available().
  async::Semaphore register_backs{kMaxRegisterBacks};
};

// Records one observation now and publishes its event; returns whether it
// was `Discovered`, and the entry copy.
std::pair<bool, DeviceEntry> upsert_device(DiscoveryShared& shared, DiscoveredDevice device,
                                           ChannelObservation observation,
                                           std::optional<std::pair<PeerAddress, Time>> reached_us);
void emit_discovery_event(DiscoveryShared& shared, DiscoveryEvent event);
void spawn_verify_device(const std::shared_ptr<DiscoveryShared>& shared, DiscoveredDevice device);
[[nodiscard]] boost::asio::awaitable<void> register_with_announcer(std::shared_ptr<DiscoveryShared> shared,
                                                                   DiscoveredDevice device,
                                                                   std::optional<std::pair<PeerAddress, Time>> reached_us);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::optional<DeviceEntry>>>> scan_subnet(
    std::shared_ptr<DiscoveryShared> shared, Ipv4Address address, std::uint16_t port, ProtocolType protocol);
[[nodiscard]] http::RegisterDtoV2 clone_register_info(const DiscoveryShared& shared);

}  // namespace quillvane::discovery

namespace quillvane::discovery::detail {

inline constexpr std::string_view kTarget = "quillvane::discovery";

using ReachedUs = std::optional<std::pair<PeerAddress, Time>>;

// The task spawned per accepted announcement; it holds one of the
// `register_backs` permits until it ends.
boost::asio::awaitable<void> handle_multicast_message(std::shared_ptr<DiscoveryShared> shared, PeerAddress sender,
                                                      model::MulticastMessageV2 message,
                                                      async::Semaphore::Permit permit);

// The verification task; removes its key from `verifications_in_progress` when it ends.
boost::asio::awaitable<void> verify_device(std::shared_ptr<DiscoveryShared> shared, DiscoveredDevice device,
                                           std::pair<std::string, DeviceChannel> key);

// A client for discovery's own probes: no expected fingerprint.
[[nodiscard]] http::client::ClientResult<http::client::HttpClient> make_discovery_client(const DiscoveryShared& shared);

}  // namespace quillvane::discovery::detail
