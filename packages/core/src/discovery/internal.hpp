#pragma once
// Pieces of the discovery service shared by its source files (internal);
// its tests reach the state and the steps below too.
#include <atomic>
#include <chrono>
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
  // One client, and so one TLS context, for every register-back, built once
  // from the PEM texts; each register-back pins its peer per request. Its
  // error when the identity could not be used.
  http::client::ClientResult<http::client::HttpClient> client =
      std::unexpected(http::client::ClientError::other(Error("not built")));
  // The client of the probes of sweeps, scans and named addresses: a host
  // has `request_timeout` to take the connection and kProbeAnswerTimeout to
  // answer.
  http::client::ClientResult<http::client::HttpClient> probe_client =
      std::unexpected(http::client::ClientError::other(Error("not built")));
  DeviceStore store;
  std::optional<async::Sender<DiscoveryEvent>> events;
  // Held from an observation's record in the store to its event's
  // publication, so that events leave in the order the store took their
  // observations: a device is never Updated before it is Discovered.
  std::mutex events_mutex;
  boost::asio::any_io_executor executor;  // where discovery's tasks run

  struct ScanKeyLess {
    bool operator()(const Ipv4Address& a, const Ipv4Address& b) const { return a.octets < b.octets; }
  };
  std::mutex scans_mutex;
  std::set<Ipv4Address, ScanKeyLess> scans_in_progress;  // networks (a.b.c.0) being scanned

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
  // The (fingerprint, sender) pairs whose register-back runs: an
  // announcement of a pair in flight is dropped.
  std::mutex answering_mutex;
  std::set<std::pair<std::string, std::string>> answering;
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
// Probes the /24 of `address` (the network is the key of `scans_in_progress`:
// a scan of it that runs already makes this one return at once), skipping
// `address` and the other addresses of this device in `own`.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::optional<DeviceEntry>>>> scan_subnet(
    std::shared_ptr<DiscoveryShared> shared, Ipv4Address address, std::uint16_t port, ProtocolType protocol,
    std::vector<Ipv4Address> own = {});
[[nodiscard]] http::RegisterDtoV2 clone_register_info(const DiscoveryShared& shared);

}  // namespace quillvane::discovery

namespace quillvane::discovery::detail {

inline constexpr std::string_view kTarget = "quillvane::discovery";

using ReachedUs = std::optional<std::pair<PeerAddress, Time>>;

// The task spawned per accepted announcement; it holds one of the
// `register_backs` permits and its pair in `answering` until it ends.
boost::asio::awaitable<void> handle_multicast_message(std::shared_ptr<DiscoveryShared> shared, PeerAddress sender,
                                                      model::MulticastMessageV2 message,
                                                      async::Semaphore::Permit permit);

// Enters (fingerprint, sender text) in `answering`; false when it is there.
[[nodiscard]] bool start_answering(DiscoveryShared& shared, const std::pair<std::string, std::string>& key);

// The verification task; removes its key from `verifications_in_progress` when it ends.
boost::asio::awaitable<void> verify_device(std::shared_ptr<DiscoveryShared> shared, DiscoveredDevice device,
                                           std::pair<std::string, DeviceChannel> key);

// How long a probed host that took the connection has for the TLS handshake
// and its answer: on a loaded machine these take longer than the request
// time-out, which stays the bound of a silent address (and so of a scan).
inline constexpr std::chrono::milliseconds kProbeAnswerTimeout{5000};

// The client for discovery's own probes (which expects no fingerprint of its
// own), or the error it could not be built with.
[[nodiscard]] http::client::ClientResult<http::client::HttpClient> make_discovery_client(const DiscoveryShared& shared);

}  // namespace quillvane::discovery::detail
