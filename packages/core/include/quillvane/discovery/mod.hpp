#pragma once
// Discovery: the multicast service, the device store, and the register-back
// that answers every announcement heard with this device's own description.
// The application starts it once, keeps the stop signal's sender, reads
// `DiscoveryEvent`s from its channel and calls the operations below.
//
//   auto [events_tx, events_rx] = async::channel<DiscoveryEvent>(16);
//   auto [stop_tx, stop_rx] = async::oneshot<std::monostate>();
//   Discovery discovery = co_await start_discovery(DiscoveryConfig{..., .events = events_tx}, std::move(stop_rx));
//   if (auto* e = discovery.multicast_error()) report(*e);   // discovery works on without multicast
//   co_await refresh_discovery(discovery, paired_channels, own_ipv4, port, ProtocolType::Https, 1s);
//   ...
//   stop_tx.send({});  co_await discovery.wait_multicast_stopped();   // under the caller's time limit
//
// Every task discovery starts (its event loop, one register-back per answered
// announcement, verifications, and what the application hands to `spawn`)
// runs through its task tracker and is awaited by `wait_multicast_stopped`.
// At most kMaxRegisterBacks register-backs answer announcements at once, one
// per device and address, and they start at a bounded rate; an announcement
// heard beyond that is dropped (the device is learnt from its next one), so
// a flood of announcements cannot start a task for each.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/store.hpp>
#include <quillvane/http/dto_v2.hpp>
#include <quillvane/multicast/service.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

namespace quillvane::discovery {

using util::Ipv4Address;
using util::Ipv6Address;

// What the application uses: group 224.0.0.167, ff12::fd3a:e420, port 53317.
inline constexpr Ipv4Address kDefaultIpv4Group{{224, 0, 0, 167}};
inline constexpr Ipv6Address kDefaultIpv6Group{{0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfd, 0x3a, 0xe4, 0x20}};
inline constexpr std::uint16_t kDefaultMulticastPort = 53317;

// Register-backs answering announcements at once, per discovery service.
inline constexpr std::size_t kMaxRegisterBacks = 16;
// Register-backs started for announcements: at most this many in a burst,
// and on average this many a second; an announcement beyond is dropped, so
// a flood of invented devices costs a bounded share of a core.
inline constexpr std::size_t kRegisterBackBurst = 64;
inline constexpr std::size_t kRegisterBacksPerSecond = 64;

struct DiscoveryConfig {
  http::RegisterDtoV2 own_register_info;  // with the fingerprint of `cert_pem`
  std::string cert_pem;                   // presented as TLS client certificate
  std::string key_pem;
  util::InterfaceFilter interfaces;
  std::chrono::milliseconds request_timeout{500};  // each register request, in total
  // Where events go; absent: none are sent.
  std::optional<async::Sender<DiscoveryEvent>> events;
  Ipv4Address ipv4_group = kDefaultIpv4Group;
  std::uint16_t multicast_port = kDefaultMulticastPort;
  std::optional<Ipv6Address> ipv6_group = kDefaultIpv6Group;
};

// The state shared by the handle and every discovery task (private to
// discovery and its tests).
struct DiscoveryShared;

class Discovery {
 public:
  Discovery(std::shared_ptr<DiscoveryShared> shared, std::variant<multicast::MulticastService, Error> multicast)
      : shared_(std::move(shared)), multicast_(std::move(multicast)) {}

  // The three multicast announcements (100 ms, 500 ms, 2 s); at once when
  // multicast is unavailable.
  [[nodiscard]] boost::asio::awaitable<void> announce() const;
  // Until the multicast service has stopped (at once when it never started)
  // and then every task of discovery has ended.
  [[nodiscard]] boost::asio::awaitable<void> wait_multicast_stopped() const;
  // The error of the failed multicast start, or nullptr while it runs.
  [[nodiscard]] const Error* multicast_error() const;

  // Records the outcome of the application's own contact with a known
  // device over `channel` (no error: it answered). False when the store has
  // never seen the fingerprint.
  bool record_send_outcome(std::string_view fingerprint, const DeviceChannel& channel,
                           const std::optional<std::string>& error) const;

  [[nodiscard]] std::optional<DeviceEntry> find_device(std::string_view fingerprint) const;
  [[nodiscard]] std::vector<DeviceEntry> list_devices() const;
  [[nodiscard]] std::vector<DeviceEntry> list_hidden_devices() const;
  void set_respond_to_announcements(bool respond) const;
  // A device (a paired one) that the bounded store never lets go and that
  // is reached only over https, where its certificate proves it: channels
  // learnt for it over plain HTTP are dropped and ignored.
  void keep_device(std::string fingerprint) const;
  // Undoes `keep_device` (the device was unpaired).
  void release_device(std::string_view fingerprint) const;

  // Where discovery's tasks run; the application's own discovery work (a
  // refresh, a probe) belongs there too.
  [[nodiscard]] const boost::asio::any_io_executor& executor() const;

  // Runs `task` (a discovery pass of the application's, say) as one of
  // discovery's own tasks: `wait_multicast_stopped` waits for it too.
  void spawn(boost::asio::awaitable<void> task) const;

  // The state its tasks share: discovery's own and its tests' business.
  const std::shared_ptr<DiscoveryShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<DiscoveryShared> shared_;
  std::variant<multicast::MulticastService, Error> multicast_;
};

// Starts discovery on the calling coroutine's executor; never fails (a failed
// multicast start is kept in the handle).
[[nodiscard]] boost::asio::awaitable<Discovery> start_discovery(DiscoveryConfig config, multicast::StopSignal stop);

// Announces and probes `candidates` at the same time, then waits `delay`;
// when nothing was observed meanwhile, scans the /24 network of every
// address of `scan_addresses` with `port` and `protocol`.
[[nodiscard]] boost::asio::awaitable<Result<void>> refresh_discovery(Discovery discovery,
                                                                     std::vector<HttpChannel> candidates,
                                                                     std::vector<Ipv4Address> scan_addresses,
                                                                     std::uint16_t port, ProtocolType protocol,
                                                                     std::chrono::milliseconds delay);

// One register probe: the entry of the device that answered, none when this
// device answered itself, or the error.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<DeviceEntry>>> probe_address(Discovery discovery,
                                                                                       std::string host,
                                                                                       std::uint16_t port,
                                                                                       ProtocolType protocol);

// Records a device the application knows without proof as Untested and
// verifies a channel never tried. True when the device has just become visible.
bool seed_device(const Discovery& discovery, DiscoveredDevice device);

}  // namespace quillvane::discovery
