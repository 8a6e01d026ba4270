// The file picker as the overlay of the interactive loop.
#include "app/picker_send.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/mod.hpp"
#include "app/web_link.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void open_send_picker(App& app, std::optional<PickerTarget> target) {
  if (target && app.active_send) {
    close_overlay(app);
    app.printer.print_tagged(LineTag::S, "A send is already in progress");
    return;
  }
  // The picker takes the place of what is open, on the alternate screen
  // that overlay holds.
  const bool was_open = app.overlay.open();
  Result<std::unique_ptr<FilePicker>> picker = open_file_picker(std::move(target));
  Result<void> shown = picker ? app.overlay.show_picker(std::move(*picker)) : quillvane::fail(std::move(picker.error()));
  if (!shown) {
    app.overlay.close();
    if (was_open) app.printer.resume_printer();
    app.printer.print_tagged(LineTag::S, fmt::format("Could not open the file picker: {}",
                                                     quillvane::error_chain_text(shown.error())));
    return;
  }
  app.printer.suspend_printer();
}

asio::awaitable<void> picker_send_task(App& app, KeyEvent key) {
  FilePicker* picker = open_file_picker_of(app);
  if (picker == nullptr) co_return;
  PickerOutcome outcome = picker_handle_key(*picker, key);
  if (std::holds_alternative<PickerOutcome::Continue>(outcome.value)) {
    app.overlay.draw();
    co_return;
  }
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
    start_send_to_device(app, target->device_key, paths);
  } else {
    co_await start_share_link(app, std::move(paths));
  }
}

}  // namespace tallowmere_cli::app
