// The bridge's run: services, the App, the reader and the announcements,
// the loop, then the frame's end.
#include <unistd.h>

#include <csignal>
#include <utility>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

app::ServicesToStop end_desktop_session(app::App& app, DesktopState& state) {
  state.discovery_task.abort();
  if (state.probe_task) state.probe_task->abort();
  state.input.reader.stop();
  app::end_transfers(app);
  return app::services_to_stop(app.run.services);
}

boost::asio::awaitable<quillvane::Result<void>> desktop_run_with(storage::Settings settings, bool no_multicast,
                                                                DesktopSession session) {
  // A front end that closes our output must not kill us before the
  // shutdown: the failed write ends the run instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Commands may come before the loop runs: they wait in its channel.
  quillvane::Result<CommandInput> input = start_command_input(STDIN_FILENO);
  if (!input) co_return quillvane::fail(std::move(input.error()).context("Could not read the commands"));

  quillvane::util::InterfaceFilter filter;
  if (no_multicast) filter.allow = std::vector<std::string>{};  // no interface may carry multicast
  app::ModeStart start{
      .settings = std::move(settings),
      .printer = TerminalPrinter::new_quiet_printer(),
      .filter = std::move(filter),
      .port_zero_command = app::kDesktopPortZero,
      // Nothing reads the browser-link channel: its receiver is only kept open.
      .web_share = app::WebShareChannel{.capacity = kDesktopWebShareCapacity, .read = false},
  };
  quillvane::Result<app::StartedRun> started = co_await app::start_run(std::move(start));
  if (!started) {
    if (quillvane::Result<void> written = emit_error(Operation::Startup, texts::kStartupNetwork); !written)
      co_return written;
    co_return quillvane::fail(std::move(started.error()));
  }
  app::App app = app::build_app(std::move(started->run), std::move(started->web_share_tx), {});
  DesktopState state{
      .input = std::move(*input),
      .sources = std::move(started->sources),
      .discovery_task = spawn_desktop_discovery(app.run.services.discovery, app.run.tasks.tracker),
      .probe_task = std::nullopt,
      .last_snapshot = std::nullopt,
  };
  app::SessionEnd end = [&app, &state] { return end_desktop_session(app, state); };
  co_return co_await app::run_session(session(app, state), std::move(end), std::move(started->discovery_stop),
                                      app.run.tasks.tracker);
}

boost::asio::awaitable<quillvane::Result<void>> desktop_run(storage::Settings settings, bool no_multicast) {
  DesktopSession session = desktop_loop;
  co_return co_await desktop_run_with(std::move(settings), no_multicast, std::move(session));
}

}  // namespace tallowmere_cli::desktop
