// The bridge's loop: one source at a time, each turned into events.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <quillvane/async/select.hpp>

#include "app/receive.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
using app::AppEvent;

template <class T>
void silence(async::Receiver<T>& receiver, async::Sender<T>& keeper) {
  auto [tx, rx] = async::channel<T>(1);
  receiver = std::move(rx);
  keeper = std::move(tx);
}

struct Selected {
  struct CommandsClosed {};
  struct Tick {};
  std::variant<CommandsClosed, CommandSlot, app::ServerEvent, app::DiscoveryEvent, AppEvent, Tick> value;
};

// The next source, polled from a random start; a closed server, discovery or
// event channel is replaced by one that is never ready.
asio::awaitable<Selected> select_desktop_event(DesktopSources& sources) {
  for (;;) {
    auto got = co_await async::select(sources.commands, sources.requests, sources.discovery, sources.events,
                                      sources.interval);
    switch (got.index()) {
      case 0: {
        if (auto& slot = std::get<0>(got)) {
          Selected out{std::move(*slot)};
          co_return out;
        }
        Selected closed{Selected::CommandsClosed{}};
        co_return closed;
      }
      case 1:
        if (auto& event = std::get<1>(got)) {
          Selected out{std::move(*event)};
          co_return out;
        }
        silence(sources.requests, sources.keep_requests);
        break;
      case 2:
        if (auto& event = std::get<2>(got)) {
          Selected out{std::move(*event)};
          co_return out;
        }
        silence(sources.discovery, sources.keep_discovery);
        break;
      case 3:
        if (auto& event = std::get<3>(got)) {
          Selected out{std::move(*event)};
          co_return out;
        }
        silence(sources.events, sources.keep_events);
        break;
      default: {
        Selected out{Selected::Tick{}};
        co_return out;
      }
    }
  }
}

void log_line(std::string_view text) {
  const std::string line = app::sanitize_display_name(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

quillvane::Result<void> write_devices(const app::App& app) {
  if (!app.discovery) return write_event(devices_event({}));
  return emit_devices(*app.discovery);
}

// The send's closing event, before the event handler forgets the send.
quillvane::Result<void> emit_send_finished(const app::App& app, bool success) {
  const app::ActiveSend* send = app.active_send ? &*app.active_send : nullptr;
  const std::uint64_t bytes = send ? send->progress->load(std::memory_order_relaxed) : 0;
  const std::uint64_t total = send ? send->total : 0;
  if (!success) return emit_transfer(Direction::Send, TransferState::Failed, texts::kSendFailed, bytes, total);
  const std::string name = send ? send->target : std::string(texts::kOtherDevice);
  return emit_transfer(Direction::Send, TransferState::Completed, fmt::format(fmt::runtime(texts::kSendCompleted), name),
                       bytes, total);
}

quillvane::Result<void> progress_step(const app::App& app, DesktopState& state) {
  const std::optional<TransferSnapshot> snapshot = current_snapshot(app);
  if (snapshot == state.last_snapshot) return {};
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
  return {};
}

}  // namespace

asio::awaitable<quillvane::Result<void>> desktop_loop(app::App& app, DesktopState& state) {
  std::error_code ec;
  std::filesystem::create_directories(app.settings.destination, ec);
  if (ec) {
    quillvane::Error folder = quillvane::os_error(ec).context(
        fmt::format("Could not create {}", app.settings.destination.string()));
    if (quillvane::Result<void> written = emit_error(Operation::Startup, texts::kStartupFolder); !written)
      co_return written;
    co_return quillvane::fail(std::move(folder));
  }
  if (quillvane::Result<void> written = write_event(ready_event(app)); !written) co_return written;
  if (quillvane::Result<void> written = write_devices(app); !written) co_return written;

  for (;;) {
    Selected selected = co_await select_desktop_event(state.sources);
    quillvane::Result<void> written;
    auto& value = selected.value;
    if (std::holds_alternative<Selected::CommandsClosed>(value)) co_return quillvane::Result<void>{};
    if (auto* slot = std::get_if<CommandSlot>(&value)) {
      if (!*slot) {
        written = emit_error(Operation::Command, texts::kInvalidCommand);
      } else if (std::holds_alternative<Command::Shutdown>((*slot)->value)) {
        co_return quillvane::Result<void>{};
      } else {
        written = handle_command(app, state, std::move(**slot));
      }
    } else if (auto* server_event = std::get_if<app::ServerEvent>(&value)) {
      written = emit_incoming(app, std::move(*server_event));
    } else if (std::holds_alternative<app::DiscoveryEvent>(value)) {
      written = write_devices(app);
    } else if (auto* event = std::get_if<AppEvent>(&value)) {
      if (auto* finished = std::get_if<AppEvent::SendFinished>(&event->value)) {
        written = emit_send_finished(app, finished->success);
      } else if (auto* log = std::get_if<AppEvent::Log>(&event->value); log && log->tag == LineTag::S) {
        log_line(log->text);
      }
      (void)co_await app::handle_app_event(app, std::move(*event));  // its quit flag is the interactive mode's
    } else {
      written = progress_step(app, state);
    }
    if (!written) co_return written;
  }
}

}  // namespace tallowmere_cli::desktop
