// The interactive mode's run, its loop and its keys.
#include "app/interactive.hpp"

#include <utility>

#include <quillvane/async/blocking_send.hpp>

#include "app/devices.hpp"
#include "app/discovery.hpp"
#include "app/picker_send.hpp"
#include "app/receive.hpp"
#include "app/run_events.hpp"
#include "app/send_start.hpp"
#include "app/services.hpp"
#include "app/status.hpp"
#include "app/upload_outcomes.hpp"
#include "app/web_link.hpp"
#include "banner.hpp"
#include "platform/console.hpp"
#include "terminal/keyboard.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace fs = std::filesystem;
using quillvane::fail;

// Key presses into the loop's channel, each sent as soon as there is room;
// closing the keyboard stops a send that waits for it.
terminal::KeySink key_sink(async::Sender<AppEvent> events) {
  async::BlockingSender<AppEvent> sender(std::move(events));
  return terminal::KeySink{
      .deliver = [sender](const terminal::KeyEvent& key) mutable { return sender.send(AppEvent(AppEvent::Key{key})); },
      .interrupt = [sender] { sender.stop(); },
  };
}

// A key for the open overlay: the device list's (true ends the run) or the
// picker's send flow.
asio::awaitable<bool> overlay_key(App& app, terminal::KeyEvent key) {
  if (app.overlays.device_list() != nullptr) co_return device_list_key(app, key);
  co_await picker_send_task(app, key);  // does nothing unless the picker is open
  co_return false;
}

// Ctrl+C with an overlay open closes it; the quit flag, or nothing when no
// overlay was open.
std::optional<bool> close_overlay_on_ctrl_c(App& app) {
  if (app.overlays.device_list() != nullptr) {
    app.overlays.close(app.run.printer);
    return !app.interactive.preselected_paths.empty();  // that run existed only to pick a device
  }
  if (app.overlays.picker() != nullptr) {
    app.overlays.close(app.run.printer);
    return false;
  }
  return std::nullopt;
}

// A send has ended; a run with preselected paths exists for it.
void finish_send(App& app, bool success) {
  app.run.send.reset();
  render_status_line(app);
  if (app.interactive.preselected_paths.empty()) return;
  if (!success) app.interactive.exit_error = quillvane::Error("Transfer failed");
  app.interactive.send_finished = true;  // the run ends once nothing else is left
}

asio::awaitable<bool> dispatch_app_event(App& app, AppEvent event) {
  if (handle_run_event(app.run, event)) co_return false;
  auto& value = event.value;
  if (auto* key = std::get_if<AppEvent::Key>(&value)) co_return co_await handle_key(app, key->key);
  if (auto* server = std::get_if<AppEvent::Server>(&value)) {
    (void)handle_server_event(app, std::move(server->event));
  } else if (auto* web = std::get_if<AppEvent::WebShare>(&value)) {
    handle_web_share_event(app, std::move(web->event));
  } else if (auto* discovered = std::get_if<AppEvent::Discovery>(&value)) {
    handle_discovery_event(app, std::move(discovered->event));
  } else if (std::holds_alternative<AppEvent::Tick>(value)) {
    // The outcomes of uploads that ended while an older one still runs.
    for (const AppEvent::FileOutcome& outcome : app.uploads.settle_arrived()) (void)record_file_outcome(app, outcome);
    handle_tick(app);
  } else if (auto* outcome = std::get_if<AppEvent::FileOutcome>(&value)) {
    (void)record_file_outcome(app, *outcome);
  } else if (auto* finished = std::get_if<AppEvent::SendFinished>(&value)) {
    finish_send(app, finished->success);
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> handle_app_event(App& app, AppEvent event) {
  const bool quit = co_await dispatch_app_event(app, std::move(event));
  // A run with preselected paths exists for its send, but ending it cuts
  // off what it accepted meanwhile: a receive would lose its file, a waiting
  // request its answer.
  co_return quit || (app.interactive.send_finished && idle(app));
}

void handle_tick(App& app) {
  // An open overlay owns the screen and the status line waits for it to
  // close: the picker is drawn again, the device list with what discovery
  // knows now.
  if (app.overlays.picker() != nullptr) {
    app.overlays.draw();
  } else if (app.overlays.device_list() != nullptr) {
    refresh_device_list(app);
  } else {
    render_status_line(app);
  }
}

asio::awaitable<Result<void>> interactive_session(App& app, LoopSources& sources) {
  RunState& run = app.run;
  keep_paired_devices(*run.services.discovery, run.settings.paired);
  spawn_startup_discovery(run.services.discovery, run.tasks.events, run.settings.paired.probe_channels(),
                          run.settings.identity->port);

  Result<terminal::Keyboard> keyboard = terminal::Keyboard::open(key_sink(run.tasks.events));
  if (!keyboard) co_return fail(std::move(keyboard.error()));

  if (app.interactive.preselected_paths.empty()) {
    run.printer.print_plain(print_banner(run.settings, *run.services.server));
  } else {
    show_devices(app);  // the run exists to pick the device the paths go to
  }

  for (;;) {
    AppEvent event = co_await select_app_event(sources, app.uploads);
    if (co_await handle_app_event(app, std::move(event))) break;
  }

  app.overlays.close(run.printer);
  run.printer.set_status_line(std::nullopt);
  (void)keyboard->close();
  if (app.interactive.exit_error) co_return fail(std::move(*app.interactive.exit_error));
  co_return Result<void>{};
}

ServicesToStop end_app_session(App& app) {
  app.overlays.close(app.run.printer);
  app.run.printer.set_status_line(std::nullopt);
  end_transfers(app);
  return services_to_stop(app.run.services);
}

asio::awaitable<Result<void>> run_interactive_with(storage::Settings settings, std::vector<fs::path> preselected_paths,
                                                   InteractiveSession session) {
  // Paths given to `send` without --to come back to this mode.
  const std::string_view port_zero = preselected_paths.empty() ? kInteractivePortZero : kSendPortZero;
  ModeStart start{.settings = std::move(settings),
                  .printer = TerminalPrinter::new_terminal_printer(),
                  .filter = {},
                  .port_zero_command = port_zero,
                  .web_share = WebShareChannel{}};
  Result<StartedRun> started = co_await start_run(std::move(start));
  if (!started) co_return fail(std::move(started.error()));
  App app = build_app(std::move(started->run), std::move(started->web_share_tx), std::move(preselected_paths));
  SessionEnd end = [&app] { return end_app_session(app); };
  co_return co_await run_session(session(app, started->sources), std::move(end), std::move(started->discovery_stop),
                                 app.run.tasks.tracker);
}

asio::awaitable<Result<void>> run_interactive(storage::Settings settings, std::vector<fs::path> preselected_paths) {
  // Without a terminal no key can be read: end before anything is started
  // or announced, and point a script to the one-shot send.
  if (Result<void> terminal = platform::terminal_available(); !terminal) {
    co_return fail(std::move(terminal.error()).context(std::string(kNeedsTerminal)));
  }
  InteractiveSession session = interactive_session;
  co_return co_await run_interactive_with(std::move(settings), std::move(preselected_paths), std::move(session));
}

// ---- keys ----

asio::awaitable<bool> handle_key(App& app, const terminal::KeyEvent& key) {
  const std::optional<KeyAction> action = map_key(app.interactive.chord, key, app.overlays.open());
  if (!action) co_return false;
  co_return co_await perform_action(app, *action);
}

asio::awaitable<bool> perform_action(App& app, KeyAction action) {
  auto& value = action.value;
  if (std::holds_alternative<KeyAction::Cancel>(value)) co_return handle_ctrl_c(app);
  if (const auto* overlay = std::get_if<KeyAction::Overlay>(&value)) co_return co_await overlay_key(app, overlay->key);
  if (std::holds_alternative<KeyAction::ShareLink>(value)) co_await toggle_share_link(app);
  if (std::holds_alternative<KeyAction::ReceiveLink>(value)) co_await toggle_receive_link(app);
  if (const auto* answer = std::get_if<KeyAction::Answer>(&value)) answer_incoming_request(app, answer->choice);
  if (std::holds_alternative<KeyAction::Devices>(value)) show_devices(app);
  if (const auto* send = std::get_if<KeyAction::SendTo>(&value)) send_to_numbered_device(app, send->digit);
  co_return false;
}

bool handle_ctrl_c(App& app) {
  if (const std::optional<bool> quit = close_overlay_on_ctrl_c(app)) return *quit;
  return !cancel_transfers(app);
}

}  // namespace tallowmere_cli::app
