// The bridge's run: services, the App, the reader and the announcements,
// the loop, then the frame's end.
#include <csignal>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

}  // namespace

app::ServicesToStop end_desktop_session(app::App& app, DesktopState& state) {
  state.discovery_task.abort();
  if (state.probe_task) state.probe_task->abort();
  return app::end_app_session(app);
}

asio::awaitable<quillvane::Result<void>> desktop_run_with(storage::Settings settings, bool no_multicast,
                                                         DesktopSession session) {
  // A front end that closes our output must not kill us before the
  // shutdown: the failed write ends the run instead.
  std::signal(SIGPIPE, SIG_IGN);

  app::InterfaceFilter filter;
  if (no_multicast) filter.allow = std::vector<std::string>{};  // no interface may carry multicast

  auto [events_tx, events_rx] = async::channel<app::AppEvent>(app::kAppEventCapacity);
  auto [web_share_tx, web_share_rx] = async::channel<app::WebShareEvent>(kDesktopWebShareCapacity);

  quillvane::Result<app::Services> started = co_await app::start_services(*settings.identity, std::move(filter),
                                                                             app::kDesktopPortZero);
  if (!started) {
    if (quillvane::Result<void> written = emit_error(Operation::Startup, texts::kStartupNetwork); !written)
      co_return written;
    co_return quillvane::fail(std::move(started.error()));
  }
  app::Services services = std::move(*started);
  settings.identity = services.identity;  // with the port bound
  const auto executor = co_await asio::this_coro::executor;

  app::App app = app::build_app(app::AppSetup{.settings = std::move(settings),
                                              .printer = TerminalPrinter::new_quiet_printer(),
                                              .executor = executor,
                                              .events_tx = std::move(events_tx),
                                              .web_share_tx = std::move(web_share_tx),
                                              .preselected_paths = {},
                                              .desktop = true,
                                              .receive_finished = emit_receive_finished},
                                services);
  // Nothing reads the browser-link channel: its receiver is only kept open.
  async::Receiver<app::WebShareEvent> unread_web_share = std::move(web_share_rx);
  DesktopState state{
      .commands = spawn_stdin_reader(),
      .sources = app::loop_sources(std::move(events_rx), services, std::nullopt),
      .discovery_task = spawn_desktop_discovery(app.discovery, app.tasks),
      .probe_task = std::nullopt,
      .last_snapshot = std::nullopt,
  };
  auto end = [&app, &state] { return end_desktop_session(app, state); };
  co_return co_await app::run_session(session(app, state), std::move(end), std::move(services.discovery_stop),
                                      app.tasks);
}

asio::awaitable<quillvane::Result<void>> desktop_run(storage::Settings settings, bool no_multicast) {
  DesktopSession session = desktop_loop;
  co_return co_await desktop_run_with(std::move(settings), no_multicast, std::move(session));
}

}  // namespace tallowmere_cli::desktop
