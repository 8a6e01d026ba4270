#pragma once
// The one owner of the interactive mode's full-screen overlays: the screen
// they are drawn on, the alternate screen while one is open, the open
// overlay itself (the device list or the file picker), and the hold on the
// line printer meanwhile. The overlays only render frames and turn keys
// into outcomes; opening, drawing, replacing and closing happen here.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <quillvane/util/error.hpp>

#include "device_list.hpp"
#include "picker.hpp"
#include "terminal/keys.hpp"
#include "terminal/screen.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

class Overlays {
 public:
  // On the terminal.
  Overlays() : Overlays(terminal::terminal_screen()) {}
  // On `screen`; `colours`: frames keep their colours (without them, as
  // under NO_COLOR, the selection shows in reverse video).
  explicit Overlays(std::unique_ptr<terminal::Screen> screen, bool colours = standard_colours())
      : screen_(std::move(screen)), colours_(colours) {}
  Overlays(Overlays&&) noexcept = default;
  // Closes what this one holds first, on its own screen.
  Overlays& operator=(Overlays&& other) noexcept;
  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;
  ~Overlays() = default;  // the guard goes first: the alternate screen is left

  [[nodiscard]] bool open() const { return !std::holds_alternative<std::monostate>(open_); }
  [[nodiscard]] DeviceListView* device_list() { return std::get_if<DeviceListView>(&open_); }
  [[nodiscard]] FilePicker* picker();
  [[nodiscard]] terminal::Screen& screen() { return *screen_; }

  // Shows the list of `rows` in place of whatever is open, on the alternate
  // screen (entered unless an overlay already holds it), draws it, and holds
  // the printer's lines back until the overlay closes. A failure changes
  // nothing.
  [[nodiscard]] quillvane::Result<void> show_device_list(std::vector<DeviceRow> rows, TerminalPrinter& printer);
  // The same for `picker`.
  [[nodiscard]] quillvane::Result<void> show_picker(std::unique_ptr<FilePicker> picker, TerminalPrinter& printer);
  // Drops the open overlay, leaves the alternate screen and lets the printer
  // show the lines it held meanwhile; false when nothing was open.
  bool close(TerminalPrinter& printer);
  // Draws the open overlay's frame again.
  void draw();

 private:
  [[nodiscard]] quillvane::Result<void> take_screen();

  std::unique_ptr<terminal::Screen> screen_;  // before the guard that writes to it
  bool colours_ = true;
  std::optional<terminal::AlternateScreen> alternate_;
  std::variant<std::monostate, DeviceListView, std::unique_ptr<FilePicker>> open_;
};

}  // namespace tallowmere_cli::app
