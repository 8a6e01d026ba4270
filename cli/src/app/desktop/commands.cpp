// The handlers of the front end's commands. Each checks its command in a
// fixed order and answers a refusal with one error event; what it starts
// reports later through the loop.
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/bridge.hpp"
#include "app/peer_text.hpp"
#include "app/receive.hpp"
#include "send_task.hpp"
#include "app/desktop/probe_address.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace fs = std::filesystem;

// Carries out the front end's refresh, probe, send and answer commands on the shared App and
// DesktopState. Discovery rounds and probes run as spawned tasks whose handles stay in the state,
// so a later command can tell whether one is still running; a started send is kept in
// `app.run.send`. A refused command is still a success to the caller once its error event is
// written: a failed Result means that the event could not be written. The checks come before the
// work, so a refusal by them starts nothing.
bool sendable_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > app::kMaxDesktopFiles) return false;
  for (const std::string& text : paths) {
    // The system would see only the part before a NUL: the file checked
    // would not be the name sent.
    if (text.find('\0') != std::string::npos) return false;
    const fs::path path(text);
    std::error_code ec;
    // `status` follows symbolic links, so a link to a regular file passes. With `ec` it reports a
    // failure without throwing, and one bad path refuses the whole list.
    if (!path.is_absolute() || !fs::is_regular_file(fs::status(path, ec)) || ec) return false;
  }
  return true;
}

// For the logs of the front end; never on standard output.
void log_line(std::string_view text) {
  // The line end is added after the cleaning, so the cleaning cannot touch it.
  const std::string line = app::sanitize_display_name(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The pointer is taken by value so that the coroutine's frame shares ownership: the discovery
// lives until `announce` has ended.
boost::asio::awaitable<void> desktop_discovery_task(std::shared_ptr<quillvane::discovery::Discovery> discovery) {
  co_await discovery->announce();
}

}  // namespace

TaskHandle spawn_desktop_discovery(std::shared_ptr<quillvane::discovery::Discovery> discovery,
                                   quillvane::async::TaskTracker& run_tasks) {
  // Read before the call below, which moves `discovery` away; the order in which arguments are
  // evaluated is not fixed.
  const boost::asio::any_io_executor executor = discovery->executor();
  return TaskHandle::spawn(executor, desktop_discovery_task(std::move(discovery)), run_tasks);
}

quillvane::Result<void> desktop_refresh(app::App& app, DesktopState& state) {
  // A round still running is left alone: rounds never overlap.
  const std::shared_ptr<quillvane::discovery::Discovery>& discovery = app.run.services.discovery;
  if (discovery && state.discovery_task.finished())
    state.discovery_task = spawn_desktop_discovery(discovery, app.run.tasks.tracker);
  // Without a discovery the front end still gets its "devices" event, with an empty list.
  if (!discovery) return write_event(devices_event({}));
  // Lists what the store holds now, without waiting for the round to end.
  return emit_devices(*discovery);
}

quillvane::Result<void> desktop_probe(app::App& app, DesktopState& state, const std::string& address) {
  // One probe at a time: a finished handle is simply replaced below, a running one refuses the
  // command.
  if (state.probe_task && !state.probe_task->finished()) return emit_error(Operation::Probe, texts::kProbeRunning);
  std::optional<ProbeTarget> target = parse_probe_address(address);
  if (!target) return emit_error(Operation::Probe, texts::kProbeAddress);
  const std::shared_ptr<quillvane::discovery::Discovery>& discovery = app.run.services.discovery;
  if (!discovery) return emit_error(Operation::Probe, texts::kProbeNotFound);
  state.probe_task = TaskHandle::spawn(app.run.tasks.executor,
                                       desktop_probe_task(std::move(target->host), target->port, discovery),
                                       app.run.tasks.tracker);
  // Success means only that the probe was started, not that a device was found.
  return {};
}

quillvane::Result<void> desktop_send(app::App& app, const std::string& device_id,
                                     const std::vector<std::string>& paths) {
  if (desktop_busy(app)) return emit_error(Operation::Send, texts::kSendBusy);
  if (!sendable_paths(paths)) return emit_error(Operation::Send, texts::kSendFiles);
  app::RunState& run = app.run;
  std::optional<quillvane::discovery::DeviceEntry> device;
  if (run.services.discovery) device = run.services.discovery->find_device(device_id);
  // The same filter as for the "devices" event, applied again because the entry may have changed
  // since its id was listed.
  if (!device || !desktop_device_filter(*device)) return emit_error(Operation::Send, texts::kSendDevice);

  std::vector<fs::path> files(paths.begin(), paths.end());
  quillvane::Result<app::ActiveSend> started =
      app::start_file_send(run.printer, run.tasks, run.settings.identity, *device, files);
  if (!started) {
    // The full error chain goes to the log, while the front end gets a fixed text.
    log_line(quillvane::error_chain_text(started.error()));
    return emit_error(Operation::Send, texts::kSendStart);
  }
  // Read before `started` is moved from on the next line.
  const std::uint64_t total = started->total;
  run.send = std::move(*started);
  return emit_transfer(Direction::Send, TransferState::Pending, texts::kSendPending, 0, total);
}

quillvane::Result<void> desktop_answer(app::App& app, const std::string& request_id, bool accept) {
  std::optional<app::PendingRequest>& pending = app.incoming.pending;
  if (!pending) return emit_error(Operation::Answer, texts::kRequestEnded);
  // The id ties the answer to the request the user saw: if another has taken its place, that one
  // is neither accepted nor declined by mistake.
  if (pending->session_id != request_id) return emit_error(Operation::Answer, texts::kRequestChanged);
  if (!accept) {
    app::answer_incoming_request(app, app::AnswerChoice::Decline);
    return emit_transfer(Direction::Receive, TransferState::Declined, texts::kReceiveDeclined, 0, 0);
  }
  // A request that is only a text message takes its own path: there is no upload to wait for, so
  // it goes straight to Completed with the text as the event's message.
  if (std::optional<std::string> text = app::text_message_preview(*pending->files)) {
    // The request is taken out and `pending` cleared before the reply, so that the App holds no
    // pending request whether or not the reply gets through.
    app::PendingRequest request = std::move(*pending);
    pending.reset();
    // Accepted with nothing to upload: the text came with the request.
    if (!request.reply.send(std::set<std::string>{})) {
      return emit_transfer(Direction::Receive, TransferState::Failed, texts::kRequestEnded, 0, 0);
    }
    return emit_transfer(Direction::Receive, TransferState::Completed, app::sanitize_message_text(*text), 0, 0);
  }
  app::answer_incoming_request(app, app::AnswerChoice::Accept);
  // An accepted request shows as a receive in the App; if there is none, the accept did not take
  // effect and Failed is reported.
  if (!app.incoming.receive) return emit_transfer(Direction::Receive, TransferState::Failed, texts::kRequestEnded, 0, 0);
  return emit_transfer(Direction::Receive, TransferState::Active, texts::kReceiveActive, 0, app.incoming.receive->total);
}

}  // namespace tallowmere_cli::desktop
