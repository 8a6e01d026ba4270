// What the file picker confirms, acted on.
#include "app/picker_send.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/send_start.hpp"
#include "app/web_link.hpp"

namespace tallowmere_cli::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> picker_send_task(App& app, terminal::KeyEvent key) {
  FilePicker* picker = app.overlays.picker();
  if (picker == nullptr) co_return;
  // The outcome is a local of its own, so the confirmed paths survive the picker's destruction.
  PickerOutcome outcome = picker_handle_key(*picker, key);
  if (std::holds_alternative<PickerOutcome::Continue>(outcome.value)) {
    app.overlays.draw();
    co_return;
  }
  if (std::holds_alternative<PickerOutcome::Dismiss>(outcome.value)) {
    app.overlays.close(app.run.printer);
    co_return;
  }
  auto* confirmed = std::get_if<PickerOutcome::Confirm>(&outcome.value);
  if (confirmed == nullptr) co_return;
  // Taken out before the close below, which destroys the picker and leaves the pointer dangling.
  std::optional<PickerTarget> target = std::move(picker->target);
  std::vector<fs::path> paths = std::move(confirmed->paths);
  // Closed before the transfer starts, so that the printer is live again for the lines it prints.
  app.overlays.close(app.run.printer);
  // No target means the picker was opened for a browser link.
  if (target) {
    start_send_to_device(app, target->device_key, paths);
  } else {
    co_await start_share_link(app, std::move(paths));
  }
}

}  // namespace tallowmere_cli::app
