// The bridge's loop: one source at a time, each turned into events.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <quillvane/async/select.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"
#include "app/peer_text.hpp"
#include "app/receive.hpp"
#include "app/run_events.hpp"
#include "app/upload_outcomes.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
using app::AppEvent;

void log_line(std::string_view text) {
  // The newline is added after the cleaning, so it is not part of the cleaned text. The line goes
  // to standard error because standard output carries the JSON events.
  const std::string line = app::sanitize_display_name(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

quillvane::Result<void> write_devices(const app::App& app) {
  // Without discovery the front end still gets a devices event, with an empty list.
  if (!app.run.services.discovery) return write_event(devices_event({}));
  return emit_devices(*app.run.services.discovery);
}

// The send's closing event; the send is forgotten then.
quillvane::Result<void> finish_send(app::App& app, bool success) {
  std::optional<app::ActiveSend> ended = std::move(app.run.send);
  // Moving from an optional leaves it engaged, so the reset is what makes `app.run.send` empty.
  // Without it `current_snapshot` could go on finding a send that has ended.
  app.run.send.reset();
  // Null when the finish arrives with no send stored; the event then carries 0 of 0 bytes and, on
  // success, a general name for the target.
  const app::ActiveSend* send = ended ? &*ended : nullptr;
  const std::uint64_t bytes = send ? send->progress->load(std::memory_order_relaxed) : 0;
  const std::uint64_t total = send ? send->total : 0;
  if (!success) return emit_transfer(Direction::Send, TransferState::Failed, texts::kSendFailed, bytes, total);
  const std::string name = send ? send->target : std::string(texts::kOtherDevice);
  return emit_transfer(Direction::Send, TransferState::Completed, fmt::format(fmt::runtime(texts::kSendCompleted), name),
                       bytes, total);
}

quillvane::Result<void> progress_step(const app::App& app, DesktopState& state) {
  const std::optional<TransferSnapshot> snapshot = current_snapshot(app);
  // Progress is written only when it changed. At 100 of 400 bytes on two ticks in a row, the
  // second writes nothing; at 250 on the next, an active event goes out.
  if (snapshot == state.last_snapshot) return {};
  // Stored even when there is no transfer, so that a later one with the same numbers as the last
  // is still reported. The change to none writes nothing here, as the closing event comes from the
  // code that ends the transfer.
  state.last_snapshot = snapshot;
  if (!snapshot) return {};
  const std::string_view message = snapshot->direction == Direction::Send ? texts::kSendActive : texts::kReceiveActive;
  return emit_transfer(snapshot->direction, TransferState::Active, message, snapshot->bytes, snapshot->total);
}

quillvane::Result<void> handle_command(app::App& app, DesktopState& state, Command command) {
  auto& value = command.value;
  if (std::holds_alternative<Command::Refresh>(value)) return desktop_refresh(app, state);
  if (auto* probe = std::get_if<Command::Probe>(&value)) return desktop_probe(app, state, probe->address);
  if (auto* send = std::get_if<Command::Send>(&value)) {
    state.last_snapshot.reset();  // the new send's first progress is always written
    return desktop_send(app, send->device, send->paths);
  }
  if (auto* accept = std::get_if<Command::Accept>(&value)) return desktop_answer(app, accept->id, true);
  if (auto* reject = std::get_if<Command::Reject>(&value)) return desktop_answer(app, reject->id, false);
  // `desktop_loop` handles a shutdown itself and does not pass it here.
  return {};
}

}  // namespace

quillvane::Result<void> handle_task_event(app::App& app, AppEvent& event) {
  // Only lines tagged `S` are printed; other log lines are dropped here. The event is not used up
  // and still goes to `handle_run_event`.
  if (auto* log = std::get_if<AppEvent::Log>(&event.value); log && log->tag == LineTag::S) log_line(log->text);
  // True means the run's shared handling took the event, and the bridge has nothing to add.
  if (app::handle_run_event(app.run, event)) return {};
  if (auto* finished = std::get_if<AppEvent::SendFinished>(&event.value)) return finish_send(app, finished->success);
  if (auto* outcome = std::get_if<AppEvent::FileOutcome>(&event.value)) {
    // A value comes back only when this outcome ended the whole receive; an outcome that leaves it
    // running writes no event.
    if (std::optional<app::FinishedReceive> ended = app::record_file_outcome(app, *outcome))
      emit_receive_finished(ended->receive, ended->cancelled_by_sender);
  }
  return {};
}

asio::awaitable<quillvane::Result<void>> desktop_loop(app::App& app, DesktopState& state) {
  const std::filesystem::path& destination = app.run.settings.destination;
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  // A folder that already exists is not an error. On a real failure the front end gets a startup
  // event and the caller the detailed error, unless the event cannot be written: then that write
  // error is returned instead.
  if (ec) {
    quillvane::Error folder =
        quillvane::os_error(ec).context(fmt::format("Could not create {}", destination.string()));
    if (quillvane::Result<void> written = emit_error(Operation::Startup, texts::kStartupFolder); !written)
      co_return written;
    co_return quillvane::fail(std::move(folder));
  }
  // The ready event goes first, then the device list, both before the loop takes any command.
  if (quillvane::Result<void> written = write_event(ready_event(app)); !written) co_return written;
  if (quillvane::Result<void> written = write_devices(app); !written) co_return written;

  for (;;) {
    // The extra sources follow the loop's own event in the result: index 0 is an `AppEvent`, 1 a
    // command slot, 2 the outcome of the oldest upload.
    auto selected = co_await app::select_loop_event(state.sources, state.input.commands, app.uploads.oldest());
    quillvane::Result<void> written;
    if (auto* outcome = std::get_if<2>(&selected)) {
      std::optional<std::optional<app::UploadFailure>> got = std::move(*outcome);
      // The settled outcome is handled as a `FileOutcome` event, the same way as those collected
      // on a tick.
      AppEvent::FileOutcome settled = co_await app::settle_oldest_upload(app.uploads, std::move(got));
      AppEvent event(std::move(settled));
      written = handle_task_event(app, event);
    } else if (auto* slot = std::get_if<1>(&selected)) {
      // `slot` has two layers of optional. The outer one is empty when the command channel has
      // closed, which ends the run with success; the inner one is empty for a line that was not a
      // command, which is reported while the loop goes on.
      if (!*slot) co_return quillvane::Result<void>{};  // the end of the commands
      if (!**slot) {
        written = emit_error(Operation::Command, texts::kInvalidCommand);
      } else if (std::holds_alternative<Command::Shutdown>((**slot)->value)) {
        co_return quillvane::Result<void>{};
      } else {
        written = handle_command(app, state, std::move(***slot));
      }
    } else {
      AppEvent& event = std::get<0>(selected);
      if (auto* server_event = std::get_if<AppEvent::Server>(&event.value)) {
        written = emit_incoming(app, std::move(server_event->event));
      } else if (std::holds_alternative<AppEvent::Discovery>(event.value)) {
        // The content of the discovery event is not used: the whole list is written again each
        // time.
        written = write_devices(app);
      } else if (std::holds_alternative<AppEvent::Tick>(event.value)) {
        // The outcomes of uploads that ended while an older one still runs.
        for (AppEvent::FileOutcome& outcome : app.uploads.settle_arrived()) {
          // Outcomes are handled before `progress_step`, so the snapshot is taken from the state
          // they leave behind.
          AppEvent settled(std::move(outcome));
          (void)handle_task_event(app, settled);
        }
        written = progress_step(app, state);
      } else {
        written = handle_task_event(app, event);
      }
    }
    // `written` holds the result of the branch just taken, and a failed one ends the loop with
    // that error.
    if (!written) co_return written;
  }
}

}  // namespace tallowmere_cli::desktop
