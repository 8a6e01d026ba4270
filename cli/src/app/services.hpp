#pragma once
// The core's services every mode starts, the HTTPS server and discovery,
// and their stop; the start-up discovery pass.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

#include "app/app_event.hpp"
#include "storage/identity.hpp"

namespace tallowmere_cli::app {

using quillvane::Error;
using quillvane::Result;
using quillvane::discovery::Discovery;
using quillvane::http::server::ServerHandle;
using quillvane::http::server::StopSender;
using quillvane::util::InterfaceFilter;

inline constexpr std::size_t kServerEventCapacity = 16;
inline constexpr std::size_t kDiscoveryEventCapacity = 16;
inline constexpr std::size_t kWebShareEventCapacity = 16;

// What starting the server and discovery hands to a mode.
struct Services {
  // The identity with the port the server bound (differs only for port 0);
  // the mode uses it in place of the settings' one.
  std::shared_ptr<const storage::DeviceIdentity> identity;
  std::shared_ptr<ServerHandle> server;
  quillvane::async::Sender<ServerEvent> request_tx;  // kept so a restarted server gets the same channel
  quillvane::async::Receiver<ServerEvent> request_rx;
  std::shared_ptr<Discovery> discovery;
  quillvane::async::Receiver<DiscoveryEvent> discovery_events;
  StopSender server_stop;
  StopSender discovery_stop;
};

// The discovery settings of every mode: the identity's description and port,
// the fixed multicast groups and port, 500 ms requests.
[[nodiscard]] quillvane::discovery::DiscoveryConfig discovery_config(const storage::DeviceIdentity& identity,
                                                                     InterfaceFilter filter,
                                                                     quillvane::async::Sender<DiscoveryEvent> events);

// The command lines that run a mode again on a port the system chooses.
inline constexpr std::string_view kInteractivePortZero = "tallowmere-cli --port 0";
inline constexpr std::string_view kSendPortZero = "tallowmere-cli --port 0 send …";
inline constexpr std::string_view kDesktopPortZero = "tallowmere-cli --port 0 --desktop-json";

// Starts the HTTPS server (receiving on, browser share off), then discovery
// with the port the server bound. A server that cannot listen gives "Could
// not listen on port {}: {}" with what to do about it (ending in
// `port_zero_command`, how this mode is run on another port), and starts
// nothing else; a failed multicast start is only reported on standard error.
[[nodiscard]] boost::asio::awaitable<Result<Services>> start_services(
    const storage::DeviceIdentity& identity, InterfaceFilter filter,
    std::string_view port_zero_command = kInteractivePortZero);

// Signals both services to stop and waits at most 1 s for each. Never fails.
[[nodiscard]] boost::asio::awaitable<void> shutdown_services(std::optional<StopSender> server_stop,
                                                             std::shared_ptr<ServerHandle> server,
                                                             std::shared_ptr<Discovery> discovery,
                                                             StopSender discovery_stop);

// Starts the start-up discovery pass (announce, probe `probe_list`, then scan
// the local networks) as one of discovery's tasks; it ends by posting
// StartupDiscoveryDone, after "Discovery failed: {}" when the pass failed.
void spawn_startup_discovery(std::shared_ptr<Discovery> discovery, quillvane::async::Sender<AppEvent> events,
                             std::vector<HttpChannel> probe_list, std::uint16_t port);

}  // namespace tallowmere_cli::app
