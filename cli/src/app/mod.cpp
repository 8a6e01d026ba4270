// The mode dispatcher and the interactive mode's loop.
#include "app/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "app/discovery.hpp"
#include "app/headless.hpp"
#include "app/sending.hpp"
#include "app/status.hpp"
#include "banner.hpp"
#include "app/desktop/bridge.hpp"
#include "platform/console.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace fs = std::filesystem;
using quillvane::fail;

}  // namespace

// ---- mode dispatch ----

Result<void> check_send_paths(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_directory(status))) {
      return fail(fmt::format("Not a file or directory: {}", path.string()));
    }
  }
  return {};
}

asio::awaitable<Result<void>> app_run(Args args) {
  const storage::DeviceOptions options{args.alias, args.port, args.destination};
  if (args.desktop_json) {
    if (args.subcommand) co_return fail("Desktop mode has no CLI subcommand");
    Result<storage::Settings> settings = storage::load_settings(options);
    if (!settings) co_return fail(std::move(settings.error()));
    co_return co_await desktop::desktop_run(std::move(*settings), args.desktop_no_multicast);
  }

  SendInput input{SendInput::Paths{}};
  std::optional<Destination> destination;
  if (args.subcommand) {
    Send& send = *args.subcommand;
    if (send.text) {
      Result<std::string> text = resolve_text_argument(*send.text);
      if (!text) co_return fail(std::move(text.error()));
      input.value = SendInput::Text{std::move(*text)};
    } else {
      input.value = SendInput::Paths{std::move(send.paths)};
    }
    if (send.to) {
      Result<Destination> parsed = parse_destination(*send.to);
      if (!parsed) co_return fail(std::move(parsed.error()));
      destination = std::move(*parsed);
    }
  }

  if (const auto* paths = std::get_if<SendInput::Paths>(&input.value)) {
    if (Result<void> checked = check_send_paths(paths->paths); !checked) co_return checked;
  }

  Result<storage::Settings> settings = storage::load_settings(options);
  if (!settings) co_return fail(std::move(settings.error()));

  if (!destination) {
    auto* paths = std::get_if<SendInput::Paths>(&input.value);
    // The parser makes --text require --to.
    if (paths == nullptr) co_return fail("A text is sent only with --to");
    co_return co_await run_interactive(std::move(*settings), std::move(paths->paths));
  }
  co_return co_await run_headless_send(std::move(*settings), std::move(*destination), std::move(input));
}

// ---- the loop ----

namespace {

// Nothing the run holds is left: no request waits for its answer, no
// receive and no send runs.
bool idle(const App& app) { return !app.pending_request && !app.active_receive && !app.active_send; }

asio::awaitable<bool> dispatch_app_event(App& app, AppEvent event) {
  auto& value = event.value;
  if (auto* key = std::get_if<AppEvent::Key>(&value)) co_return co_await handle_key(app, key->key);
  if (auto* server = std::get_if<AppEvent::Server>(&value)) {
    handle_server_event(app, std::move(server->event));
    co_return false;
  }
  if (auto* web = std::get_if<AppEvent::WebShare>(&value)) {
    handle_web_share_event(app, std::move(web->event));
    co_return false;
  }
  if (auto* discovered = std::get_if<AppEvent::Discovery>(&value)) {
    handle_discovery_event(app, std::move(discovered->event));
    co_return false;
  }
  if (std::holds_alternative<AppEvent::Tick>(value)) {
    handle_tick(app);
    co_return false;
  }
  if (auto* outcome = std::get_if<AppEvent::FileOutcome>(&value)) {
    record_file_outcome(app, outcome->session_id, UploadAttempt{std::move(outcome->file_id), outcome->attempt},
                        outcome->error);
    co_return false;
  }
  if (auto* reached = std::get_if<AppEvent::PeerReachable>(&value)) {
    if (app.discovery && reached->observation.kind != ChannelObservation::Kind::Untested) {
      std::optional<std::string> error;
      if (reached->observation.is_failed()) error = reached->observation.message;
      (void)app.discovery->record_send_outcome(reached->fingerprint,
                                               quillvane::discovery::DeviceChannel::Http(reached->channel), error);
    }
    if (app.discovery) refresh_paired_device(app.printer, app.settings.paired, *app.discovery, reached->fingerprint);
    co_return false;
  }
  if (auto* accepted = std::get_if<AppEvent::SendAccepted>(&value)) {
    if (app.active_send) {
      app.active_send->session_id = std::move(accepted->session_id);
      app.active_send->total = accepted->total_bytes;
    }
    co_return false;
  }
  if (auto* finished = std::get_if<AppEvent::SendFinished>(&value)) {
    app.active_send.reset();
    render_status_line(app);
    if (app.preselected_paths.empty()) co_return false;
    if (!finished->success) app.exit_error = Error("Transfer failed");
    app.send_finished = true;  // the run ends once nothing else is left
    co_return false;
  }
  if (std::holds_alternative<AppEvent::StartupDiscoveryDone>(value)) co_return false;
  if (auto* log = std::get_if<AppEvent::Log>(&value)) {
    app.printer.print_lines(log->tag, log->text);
    co_return false;
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> handle_app_event(App& app, AppEvent event) {
  const bool quit = co_await dispatch_app_event(app, std::move(event));
  // A run with preselected paths exists for its send, but ending it cuts
  // off what it accepted meanwhile: a receive would lose its file, a waiting
  // request its answer.
  co_return quit || (app.send_finished && idle(app));
}

asio::awaitable<Result<void>> interactive_session(App& app, LoopSources& sources) {
  keep_paired_devices(*app.discovery, app.settings.paired);
  spawn_startup_discovery(app.discovery, app.events_tx, app.settings.paired.probe_channels(),
                          app.settings.identity->port);

  Result<platform::RawMode> raw = platform::RawMode::enable();
  if (!raw) co_return fail(std::move(raw.error()));

  // The reader owns a descriptor of its own: the guard's may be closed while
  // the detached thread still waits on it.
  const int key_fd = ::fcntl(raw->fd(), F_DUPFD_CLOEXEC, 0);
  if (key_fd < 0) co_return fail(fmt::format("Could not read the keyboard: {}", std::strerror(errno)));
  std::thread(read_keys, key_fd, app.events_tx).detach();

  if (app.preselected_paths.empty()) {
    app.printer.print_plain(print_banner(app.settings, *app.server));
  } else {
    show_devices(app);  // the run exists to pick the device the paths go to
  }

  for (;;) {
    AppEvent event = co_await select_loop_event(sources);
    if (co_await handle_app_event(app, std::move(event))) break;
  }

  close_overlay(app);
  app.printer.set_status_line(std::nullopt);
  (void)raw->restore();
  if (app.exit_error) co_return fail(std::move(*app.exit_error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_interactive_with(storage::Settings settings, std::vector<fs::path> preselected_paths,
                                                   InteractiveSession session) {
  auto [events_tx, events_rx] = async::channel<AppEvent>(kAppEventCapacity);
  auto [web_share_tx, web_share_rx] = async::channel<WebShareEvent>(kWebShareEventCapacity);

  InterfaceFilter all_interfaces;
  // Paths given to `send` without --to come back to this mode.
  const std::string_view port_zero = preselected_paths.empty() ? kInteractivePortZero : kSendPortZero;
  Result<Services> started = co_await start_services(*settings.identity, std::move(all_interfaces), port_zero);
  if (!started) co_return fail(std::move(started.error()));
  Services services = std::move(*started);
  settings.identity = services.identity;  // with the port bound
  const auto executor = co_await asio::this_coro::executor;

  App app = build_app(AppSetup{.settings = std::move(settings),
                               .printer = TerminalPrinter::new_terminal_printer(),
                               .executor = executor,
                               .events_tx = std::move(events_tx),
                               .web_share_tx = std::move(web_share_tx),
                               .preselected_paths = std::move(preselected_paths)},
                      services);
  LoopSources sources = loop_sources(std::move(events_rx), services, std::move(web_share_rx));
  auto end = [&app] { return end_app_session(app); };
  co_return co_await run_session(session(app, sources), std::move(end), std::move(services.discovery_stop),
                                 app.tasks);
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

asio::awaitable<bool> handle_key(App& app, const KeyEvent& key) {
  const std::optional<KeyAction> action = map_key(app.chord, key, overlay_open(app));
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
  bool found = false;
  if (app.pending_request) {
    answer_incoming_request(app, AnswerChoice::Decline);
    found = true;
  }
  if (app.active_send) {
    app.active_send->cancel.cancel();  // the send task reports how it ended
    found = true;
  }
  if (app.active_receive) {
    cancel_active_receive(app);
    found = true;
  }
  return !found;
}

void answer_incoming_request(App& app, AnswerChoice choice) {
  if (!app.pending_request) return;
  PendingRequest request = std::move(*app.pending_request);
  app.pending_request.reset();
  const std::string& name = request.sender_name;
  if (choice == AnswerChoice::Decline) {
    (void)request.reply.send(std::nullopt);  // a requester that is gone is declined all the same
    app.printer.print_tagged(LineTag::R, fmt::format("{}: You declined", name));
    return;
  }
  app.printer.print_tagged(LineTag::R, fmt::format("{}: You accepted", name));
  if (choice == AnswerChoice::AcceptAndPair && request.proven) {
    std::vector<storage::PairedChannel> channels;
    if (app.discovery) {
      if (std::optional<quillvane::discovery::DeviceEntry> device = app.discovery->find_device(request.sender.fingerprint))
        channels = storage::paired_channels_of(*device);
    }
    Result<void> saved = app.settings.paired.insert(request.sender.fingerprint, name, std::move(channels));
    if (app.discovery) app.discovery->keep_device(request.sender.fingerprint);
    if (saved) {
      app.printer.print_tagged(LineTag::R, fmt::format("{}: Paired. Future requests are auto-accepted.", name));
    } else {
      app.printer.print_tagged(LineTag::R, fmt::format("{}: Paired for this run, but saving failed: {}", name,
                                                       quillvane::error_chain_text(saved.error())));
    }
  }
  std::set<std::string> ids;
  for (const auto& [id, file] : *request.files) ids.insert(id);
  if (!request.reply.send(std::move(ids))) {
    app.printer.print_tagged(LineTag::R, fmt::format("{}: request already ended", name));
    return;
  }
  accept_receive(app, new_active_receive(std::move(request.session_id), std::move(request.sender_name),
                                         std::move(request.sender), std::move(request.files)));
}

}  // namespace tallowmere_cli::app
