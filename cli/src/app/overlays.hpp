#pragma once
// The one owner of the interactive mode's full-screen overlays: the screen
// they are drawn on, the alternate screen while one is open, and the open
// overlay itself (the device list or the file picker). The overlays only
// render frames and turn keys into outcomes; opening, drawing, replacing and
// closing happen here.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/util/error.hpp>

#include "device_list.hpp"
#include "picker.hpp"
#include "terminal/keys.hpp"
#include "terminal/screen.hpp"

namespace tallowmere_cli::app {

struct App;

class Overlays {
 public:
  // On the terminal.
  Overlays() : Overlays(terminal::terminal_screen()) {}
  explicit Overlays(std::unique_ptr<terminal::Screen> screen) : screen_(std::move(screen)) {}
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
  // screen (entered unless an overlay already holds it), and draws it.
  [[nodiscard]] quillvane::Result<void> show_device_list(std::vector<DeviceRow> rows);
  // The same for `picker`.
  [[nodiscard]] quillvane::Result<void> show_picker(std::unique_ptr<FilePicker> picker);
  // Drops the open overlay and leaves the alternate screen; false when
  // nothing was open.
  bool close();
  // Draws the open overlay's frame again.
  void draw();

 private:
  [[nodiscard]] quillvane::Result<void> take_screen();

  std::unique_ptr<terminal::Screen> screen_;  // before the guard that writes to it
  std::optional<terminal::AlternateScreen> alternate_;
  std::variant<std::monostate, DeviceListView, std::unique_ptr<FilePicker>> open_;
};

// Takes the open overlay out of the app, closes it (leaving the alternate
// screen) and resumes the printer, which shows the lines held meanwhile.
void close_overlay(App& app);
[[nodiscard]] bool overlay_open(const App& app);
// The open file picker, if the picker is the overlay.
[[nodiscard]] FilePicker* open_file_picker_of(App& app);

// A key for the open overlay: the device list's (true ends the run) or the
// picker's send flow.
[[nodiscard]] boost::asio::awaitable<bool> overlay_key(App& app, terminal::KeyEvent key);
// Ctrl+C with an overlay open closes it; the quit flag, or nothing when no
// overlay was open.
[[nodiscard]] std::optional<bool> close_overlay_on_ctrl_c(App& app);
// The 250 ms tick with an overlay open: the picker drawn again, the device
// list rebuilt from what discovery knows now; false when none is open.
bool tick_overlay(App& app);

}  // namespace tallowmere_cli::app
