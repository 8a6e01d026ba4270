#include "app/overlays.hpp"

#include <utility>

#include "app/devices.hpp"
#include "app/mod.hpp"
#include "app/picker_send.hpp"

namespace tallowmere_cli::app {

Overlays& Overlays::operator=(Overlays&& other) noexcept {
  if (this != &other) {
    close();
    screen_ = std::move(other.screen_);
    alternate_ = std::move(other.alternate_);  // its guard writes to the screen just taken
    open_ = std::move(other.open_);
  }
  return *this;
}

FilePicker* Overlays::picker() {
  auto* picker = std::get_if<std::unique_ptr<FilePicker>>(&open_);
  return picker != nullptr ? picker->get() : nullptr;
}

quillvane::Result<void> Overlays::take_screen() {
  if (alternate_) {
    alternate_->clear();  // the overlay that replaces another starts on a clean screen
    return {};
  }
  quillvane::Result<terminal::AlternateScreen> entered = terminal::AlternateScreen::enter(*screen_);
  if (!entered) return quillvane::fail(std::move(entered.error()));
  alternate_.emplace(std::move(*entered));
  return {};
}

quillvane::Result<void> Overlays::show_device_list(std::vector<DeviceRow> rows) {
  if (quillvane::Result<void> taken = take_screen(); !taken) return taken;
  open_ = new_device_list_view(std::move(rows));
  draw();
  return {};
}

quillvane::Result<void> Overlays::show_picker(std::unique_ptr<FilePicker> picker) {
  if (quillvane::Result<void> taken = take_screen(); !taken) return taken;
  open_ = std::move(picker);
  draw();
  return {};
}

bool Overlays::close() {
  const bool was_open = open();
  open_ = std::monostate{};
  alternate_.reset();  // leaves the alternate screen
  return was_open;
}

void Overlays::draw() {
  const terminal::Size size = screen_->size();
  if (DeviceListView* list = device_list()) {
    terminal::draw_frame(*screen_, render_device_list(*list, size), terminal::RowEnd::AsDrawn);
  } else if (FilePicker* open_picker = picker()) {
    terminal::draw_frame(*screen_, render_file_picker(*open_picker, size.columns, size.rows),
                         terminal::RowEnd::ResetAndErase);
  }
}

void close_overlay(App& app) {
  if (app.overlay.close()) app.printer.resume_printer();
}

bool overlay_open(const App& app) { return app.overlay.open(); }

FilePicker* open_file_picker_of(App& app) { return app.overlay.picker(); }

boost::asio::awaitable<bool> overlay_key(App& app, terminal::KeyEvent key) {
  if (app.overlay.device_list() != nullptr) co_return device_list_key(app, key);
  co_await picker_send_task(app, key);  // does nothing unless the picker is open
  co_return false;
}

std::optional<bool> close_overlay_on_ctrl_c(App& app) {
  if (app.overlay.device_list() != nullptr) {
    close_overlay(app);
    return !app.preselected_paths.empty();  // that run existed only to pick a device
  }
  if (app.overlay.picker() != nullptr) {
    close_overlay(app);
    return false;
  }
  return std::nullopt;
}

bool tick_overlay(App& app) {
  if (app.overlay.picker() != nullptr) {
    app.overlay.draw();
    return true;
  }
  if (app.overlay.device_list() != nullptr) {
    refresh_device_list(app);
    return true;
  }
  return false;
}

}  // namespace tallowmere_cli::app
