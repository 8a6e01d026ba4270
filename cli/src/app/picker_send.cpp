// The file picker as the overlay of the interactive loop.
#include "app/picker_send.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/mod.hpp"
#include "app/web_link.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The picked files to the device behind `device_key`, if it is still there.
void send_picked_files(App& app, const std::string& device_key, const std::vector<fs::path>& paths) {
  if (app.active_send) {
    app.printer.print_tagged(LineTag::S, "A send is already in progress");
    return;
  }
  if (!app.discovery) return;
  const std::optional<quillvane::discovery::DeviceEntry> device = app.discovery->find_device(device_key);
  if (!device) return;  // gone from discovery meanwhile
  SendSpawner spawner{app.executor, app.tasks};
  Result<ActiveSend> started =
      start_file_send(app.printer, app.settings.identity, *device, paths, app.events_tx, spawner);
  if (!started) {
    app.printer.print_tagged(LineTag::S, started.error().text());
    return;
  }
  app.active_send = std::move(*started);
}

}  // namespace

void open_send_picker(App& app, std::optional<PickerTarget> target) {
  if (target && app.active_send) {
    close_overlay(app);
    app.printer.print_tagged(LineTag::S, "A send is already in progress");
    return;
  }
  if (auto* open = std::get_if<std::unique_ptr<FilePicker>>(&app.overlay.value)) {
    std::unique_ptr<FilePicker> picker = std::move(*open);
    app.overlay.value = std::monostate{};
    close_file_picker(std::move(picker));
  }
  Result<std::unique_ptr<FilePicker>> opened = open_file_picker(std::move(target));
  if (!opened) {
    app.printer.print_tagged(LineTag::S, fmt::format("Could not open the file picker: {}",
                                                     quillvane::error_chain_text(opened.error())));
    return;
  }
  app.printer.suspend_printer();
  app.overlay.value = std::move(*opened);
}

asio::awaitable<void> picker_send_task(App& app, KeyEvent key) {
  FilePicker* picker = app.overlay.file_picker();
  if (picker == nullptr) co_return;
  PickerOutcome outcome = picker_handle_key(*picker, key);
  if (std::holds_alternative<PickerOutcome::Dismiss>(outcome.value)) {
    close_overlay(app);
    co_return;
  }
  auto* confirmed = std::get_if<PickerOutcome::Confirm>(&outcome.value);
  if (confirmed == nullptr) co_return;
  std::optional<PickerTarget> target = std::move(picker->target);
  std::vector<fs::path> paths = std::move(confirmed->paths);
  close_overlay(app);
  if (target) {
    send_picked_files(app, target->device_key, paths);
  } else {
    co_await start_share_link(app, std::move(paths));
  }
}

void close_overlay(App& app) {
  if (!app.overlay.is_open()) return;
  auto open = std::move(app.overlay.value);
  app.overlay.value = std::monostate{};
  if (auto* picker = std::get_if<std::unique_ptr<FilePicker>>(&open)) close_file_picker(std::move(*picker));
  app.printer.resume_printer();
}

}  // namespace tallowmere_cli::app
