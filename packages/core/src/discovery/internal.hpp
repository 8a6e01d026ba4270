#pragma once
// Pieces of the discovery service shared by its source files (internal).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/client/client.hpp>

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
