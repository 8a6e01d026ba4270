/*
 * Starts the sends of the interactive mode, one at a time. A digit is turned into a device key and
 * the key into the device discovery knows at that moment; with preselected paths control goes on
 * to start_send_to_device, without them to the picker. start_send_to_device looks the device up by
 * its key again and fills `run.send`, whose presence refuses the next send.
 */
#include "app/send_start.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/device_numbers.hpp"
#include "app/peer_text.hpp"
#include "app/picker_overlay.hpp"
#include "send_task.hpp"

namespace tallowmere_cli::app {

void send_to_numbered_device(App& app, std::uint8_t digit) {
  std::optional<quillvane::discovery::DeviceEntry> device;
  const std::optional<std::string> key = device_by_number(app.device_numbers, digit);
  if (key && app.run.services.discovery) device = app.run.services.discovery->find_device(*key);
  // An unassigned digit, a device that has gone and a run without discovery all end here; past
  // this check `key` is known to hold a value.
  if (!device) {
    app.run.printer.print_tagged(LineTag::S, fmt::format("No device on [{}]", digit));
    return;
  }
  if (app.interactive.preselected_paths.empty()) {
    open_send_picker(app, PickerTarget{*key, sanitize_display_name(device->device.alias)});
    return;
  }
  const std::vector<std::filesystem::path> paths = app.interactive.preselected_paths;
  start_send_to_device(app, *key, paths);
}

void start_send_to_device(App& app, const std::string& key, const std::vector<std::filesystem::path>& paths) {
  RunState& run = app.run;
  if (run.send) {
    run.printer.print_tagged(LineTag::S, "A send is already in progress");
    return;
  }
  std::optional<quillvane::discovery::DeviceEntry> device;
  if (run.services.discovery) device = run.services.discovery->find_device(key);
  if (!device) return;
  quillvane::Result<ActiveSend> started = start_file_send(run.printer, run.tasks, run.settings.identity, *device, paths);
  // A failed start leaves `run.send` empty, so the next attempt is not refused as already in
  // progress.
  if (!started) {
    run.printer.print_tagged(LineTag::S, started.error().text());
    return;
  }
  run.send = std::move(*started);
}

}  // namespace tallowmere_cli::app
