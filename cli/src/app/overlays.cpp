/*
 * Keeps at most one full-screen view on a single alternate screen. Both show functions first go
 * through take_screen, which enters that screen or clears the one already held, then store the
 * view in open_, draw it and suspend the printer. Drawing picks its renderer from whatever open_
 * holds, and close empties open_ before it leaves the screen and resumes the printer.
 */
#include "app/overlays.hpp"

#include <utility>

#include "terminal/style.hpp"

namespace tallowmere_cli::app {

Overlays& Overlays::operator=(Overlays&& other) noexcept {
  if (this != &other) {
    // The old view and guard go while the old screen_ still exists, because the guard writes to it
    // on the way out.
    open_ = std::monostate{};
    alternate_.reset();
    screen_ = std::move(other.screen_);
    colours_ = other.colours_;
    alternate_ = std::move(other.alternate_);  // its guard writes to the screen just taken
    open_ = std::move(other.open_);
  }
  return *this;
}

FilePicker* Overlays::picker() {
  auto* picker = std::get_if<std::unique_ptr<FilePicker>>(&open_);
  // The pointer is borrowed from open_: closing or replacing the overlay invalidates it.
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

quillvane::Result<void> Overlays::show_device_list(std::vector<DeviceRow> rows, TerminalPrinter& printer) {
  if (quillvane::Result<void> taken = take_screen(); !taken) return taken;
  open_ = new_device_list_view(std::move(rows));
  draw();
  printer.suspend_printer();
  return {};
}

quillvane::Result<void> Overlays::show_picker(std::unique_ptr<FilePicker> picker, TerminalPrinter& printer) {
  if (quillvane::Result<void> taken = take_screen(); !taken) return taken;
  open_ = std::move(picker);
  draw();
  printer.suspend_printer();
  return {};
}

bool Overlays::close(TerminalPrinter& printer) {
  // Read before open_ is emptied, after which open() would be false and the printer would stay
  // suspended.
  const bool was_open = open();
  open_ = std::monostate{};
  alternate_.reset();  // leaves the alternate screen
  if (was_open) printer.resume_printer();
  return was_open;
}

void Overlays::draw() {
  const terminal::Size size = screen_->size();
  terminal::Frame frame;
  terminal::RowEnd end = terminal::RowEnd::AsDrawn;
  if (DeviceListView* list = device_list()) {
    frame = render_device_list(*list, size);
  } else if (FilePicker* open_picker = picker()) {
    frame = render_file_picker(*open_picker, size.columns, size.rows);
    end = terminal::RowEnd::ResetAndErase;
  } else {
    return;
  }
  // Stripping the finished rows covers both overlays in one place.
  if (!colours_) {
    for (std::string& row : frame) row = terminal::without_colours(row);
  }
  terminal::draw_frame(*screen_, frame, end);
}

}  // namespace tallowmere_cli::app
