// Starting and stopping the core's services, shared by every mode, and the
// start-up discovery pass.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "app/services.hpp"
#include "app/transfer_limits.hpp"
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/race.hpp>
#include <quillvane/http/server/web.hpp>
#include <quillvane/platform/interface_addresses.hpp>

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace server = quillvane::http::server;
namespace discovery = quillvane::discovery;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDiscoveryRequestTimeout{500};
constexpr std::chrono::milliseconds kStopWait{1000};
constexpr std::chrono::milliseconds kStartupSettle{1000};

// Waits for `wait()` at most `limit`; past it the wait is given up.
template <class Wait>
asio::awaitable<void> wait_at_most(std::chrono::milliseconds limit, Wait wait) {
  (void)co_await async::race(wait(), async::Deadline::after(limit));
}

asio::awaitable<void> startup_discovery_task(std::shared_ptr<Discovery> discovery, async::Sender<AppEvent> events,
                                             std::vector<HttpChannel> probe_list,
                                             std::vector<quillvane::util::Ipv4Address> addresses,
                                             std::uint16_t port) {
  Discovery handle = *discovery;
  Result<void> pass;
  // However the pass ends, the mode hears that it is over: a one-shot send
  // waits for it before it looks for its destination.
  try {
    pass = co_await discovery::refresh_discovery(std::move(handle), std::move(probe_list), std::move(addresses), port,
                                                 quillvane::model::ProtocolType::Https, kStartupSettle);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // discovery stops: nobody waits any more
    pass = quillvane::fail(e.what());
  } catch (const std::exception& e) {
    pass = quillvane::fail(e.what());
  }
  if (!pass) {
    AppEvent::Log line{fmt::format("Discovery failed: {}", pass.error().text()), LineTag::D};
    AppEvent event(std::move(line));
    if (!co_await events.send(std::move(event))) co_return;
  }
  AppEvent done(AppEvent::StartupDiscoveryDone{});
  (void)co_await events.send(std::move(done));
}

// What a user can do about a server that cannot listen: the likely holder
// of the port, and the command line that runs this mode on another one
// (`--port` goes before the subcommand, so "send --port 0" is refused). The
// server's texts stay on the line and its code with the error.
Error listen_error(std::uint16_t port, const Error& error, std::string_view port_zero_command) {
  const std::error_code code = error.code();
  std::string text = fmt::format("Could not listen on port {}: {}", port, quillvane::error_chain_text(error));
  if (code == std::errc::address_in_use) {
    text += fmt::format(
        "; another program uses it, perhaps another tallowmere-cli (the interactive mode, say) — quit it, or let "
        "the system choose a port: {}",
        port_zero_command);
  } else if (code == std::errc::permission_denied) {
    text += fmt::format("; ports below 1024 need administrator rights — choose another, or let the system choose: {}",
                        port_zero_command);
  }
  return Error(std::move(text), code);
}

}  // namespace

discovery::DiscoveryConfig discovery_config(const storage::DeviceIdentity& identity, InterfaceFilter filter,
                                            async::Sender<DiscoveryEvent> events) {
  discovery::DiscoveryConfig config;
  config.own_register_info = storage::register_info(identity);
  config.cert_pem = identity.cert_pem;
  config.key_pem = identity.key_pem;
  config.interfaces = std::move(filter);
  config.request_timeout = kDiscoveryRequestTimeout;
  config.events = std::move(events);
  config.ipv4_group = discovery::kDefaultIpv4Group;
  config.multicast_port = discovery::kDefaultMulticastPort;  // whatever the HTTP port is
  config.ipv6_group = discovery::kDefaultIpv6Group;
  return config;
}

asio::awaitable<Result<Services>> start_services(const storage::DeviceIdentity& identity, InterfaceFilter filter,
                                                std::string_view port_zero_command) {
  auto [request_tx, request_rx] = async::channel<ServerEvent>(kServerEventCapacity);
  auto [server_stop, server_stop_rx] = server::stop_signal();

  const storage::TlsIdentity own_tls = storage::tls_identity(identity);
  std::optional<server::TlsIdentity> tls(server::TlsIdentity{own_tls.cert_pem, own_tls.key_pem});
  server::ClientInfo info = storage::server_client_info(identity);
  std::shared_ptr<const server::ShowEndpointState> no_show;
  std::optional<server::ReceiveSettings> receive(receive_settings(request_tx));
  server::WebShareConfig web = server::WebShareConfig::default_config();
  Result<ServerHandle> started = co_await server::start_server(identity.port, std::move(tls), std::move(info),
                                                              std::move(no_show), std::move(receive), std::move(web),
                                                              std::move(server_stop_rx));
  if (!started) co_return quillvane::fail(listen_error(identity.port, started.error(), port_zero_command));

  // Port 0 lets the system choose: the port bound is the one peers must be
  // told of, in announcements, register bodies, offers and the banner.
  auto bound = std::make_shared<storage::DeviceIdentity>(identity);
  bound->port = server::server_port(*started);

  auto [discovery_tx, discovery_rx] = async::channel<DiscoveryEvent>(kDiscoveryEventCapacity);
  auto [discovery_stop, discovery_stop_rx] = async::oneshot<std::monostate>();
  discovery::DiscoveryConfig config = discovery_config(*bound, std::move(filter), std::move(discovery_tx));
  Discovery running = co_await discovery::start_discovery(std::move(config), std::move(discovery_stop_rx));
  if (const Error* error = running.multicast_error()) {
    std::fputs(fmt::format("Multicast unavailable: {}\n", quillvane::error_chain_text(*error)).c_str(), stderr);
    std::fflush(stderr);
  }

  Services services{
      .identity = std::move(bound),
      .server = std::make_shared<ServerHandle>(std::move(*started)),
      .request_tx = std::move(request_tx),
      .request_rx = std::move(request_rx),
      .discovery = std::make_shared<Discovery>(std::move(running)),
      .discovery_events = std::move(discovery_rx),
      .server_stop = std::move(server_stop),
      .discovery_stop = std::move(discovery_stop),
  };
  co_return std::move(services);
}

asio::awaitable<void> shutdown_services(std::optional<StopSender> server_stop, std::shared_ptr<ServerHandle> server,
                                        std::shared_ptr<Discovery> discovery, StopSender discovery_stop) {
  // A closed stop channel means the service has already gone.
  if (server_stop) (void)server_stop->send({});
  (void)discovery_stop.send({});
  if (server) {
    auto wait_server = [server]() -> asio::awaitable<void> { co_await server::wait_stopped(*server); };
    co_await wait_at_most(kStopWait, std::move(wait_server));
  }
  if (discovery) {
    auto wait_multicast = [discovery]() -> asio::awaitable<void> { co_await discovery->wait_multicast_stopped(); };
    co_await wait_at_most(kStopWait, std::move(wait_multicast));
  }
}

void spawn_startup_discovery(std::shared_ptr<Discovery> discovery, async::Sender<AppEvent> events,
                             std::vector<HttpChannel> probe_list, std::uint16_t port) {
  auto listed = quillvane::platform::list_interface_addresses(InterfaceFilter{});
  std::vector<quillvane::util::Ipv4Address> addresses = listed ? std::move(*listed) : std::vector<quillvane::util::Ipv4Address>{};
  // One of discovery's own tasks: its shutdown waits for the pass.
  const Discovery handle = *discovery;
  handle.spawn(startup_discovery_task(std::move(discovery), std::move(events), std::move(probe_list),
                                      std::move(addresses), port));
}

}  // namespace tallowmere_cli::app
