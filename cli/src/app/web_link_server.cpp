// Switching the server between TLS and plain HTTP for the browser links.
#include <chrono>
#include <utility>

#include "app/transfer_limits.hpp"
#include "app/web_link.hpp"
#include <quillvane/async/race.hpp>

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace server = quillvane::http::server;
using quillvane::Result;
using quillvane::http::server::ServerHandle;

// Bounds the pause the user sees when a link is switched while the old server is slow to stop.
constexpr std::chrono::seconds kOldServerStopWait{3};

}  // namespace

// Stops the old server, waits for it, then starts the new one. The order matters because both use
// `identity.port`: started first, the new server would find the port taken.
asio::awaitable<Result<void>> restart_server(App& app, ServerMode mode) {
  RunServices& services = app.run.services;
  // The stop sender is used once and then cleared, so a later call that finds none skips straight
  // to the wait.
  if (services.server_stop) {
    (void)services.server_stop->send({});
    services.server_stop.reset();
  }
  if (services.server) {
    // `wait_old` is a named variable on purpose: its coroutine reads `old` through the closure
    // object, which therefore has to live until the race is over.
    std::shared_ptr<ServerHandle> old = services.server;
    auto wait_old = [old]() -> asio::awaitable<void> { co_await server::wait_stopped(*old); };
    // However the wait ends: a port still held makes the start below fail.
    (void)co_await async::race(wait_old(), async::Deadline::after(kOldServerStopWait));
  }

  const storage::DeviceIdentity& identity = *app.run.settings.identity;
  // Left empty for the two link modes, which is what makes the server speak plain HTTP.
  std::optional<server::TlsIdentity> tls;
  server::WebShareConfig web = server::WebShareConfig::default_config();
  if (std::holds_alternative<ServerMode::Encrypted>(mode.value)) {
    const storage::TlsIdentity own = storage::tls_identity(identity);
    tls = server::TlsIdentity{own.cert_pem, own.key_pem};
  } else if (auto* share = std::get_if<ServerMode::ShareFiles>(&mode.value)) {
    // The file map is moved out of `mode`, while the event sender is the one kept in `app.link`,
    // so each new share reports through the same channel.
    server::WebDownloadConfig download{.pin = std::nullopt, .files = std::move(share->files),
                                       .web_events = app.link.web_share_tx};
    web.mode.value = server::WebShareModeConfig::Download{std::move(download)};
  } else {
    // Reached by every mode that is neither of the two above, so a further `ServerMode` would be
    // served as an upload page unless it gets its own branch.
    web.mode.value = server::WebShareModeConfig::Upload{};
  }

  // Each start needs a fresh pair: the previous sender was spent on stopping the previous server.
  auto [stop_tx, stop_rx] = server::stop_signal();
  std::optional<server::ReceiveSettings> receive(receive_settings(services.request_tx));
  std::shared_ptr<const server::ShowEndpointState> no_show;
  Result<ServerHandle> started =
      co_await server::start_server(identity.port, std::move(tls), storage::server_client_info(identity),
                                    std::move(no_show), std::move(receive), std::move(web), std::move(stop_rx));
  if (!started) co_return quillvane::fail(std::move(started.error()));
  // The handle and its stop sender are stored together, so the next restart can stop exactly this
  // server.
  services.server = std::make_shared<ServerHandle>(std::move(*started));
  services.server_stop = std::move(stop_tx);
  co_return Result<void>{};
}

}  // namespace tallowmere_cli::app
