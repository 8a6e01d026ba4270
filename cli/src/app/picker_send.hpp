#pragma once
// The file picker as the loop's overlay: opening it for a device or for a
// browser link, and acting on what it confirms.
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/keys.hpp"
#include "picker.hpp"

namespace tallowmere_cli::app {

struct App;

// The full-screen view that owns the terminal's alternate screen, if any.
struct Overlay {
  std::variant<std::monostate, std::unique_ptr<FilePicker>> value;

  bool is_open() const { return !std::holds_alternative<std::monostate>(value); }
  FilePicker* file_picker() const {
    const auto* picker = std::get_if<std::unique_ptr<FilePicker>>(&value);
    return picker != nullptr ? picker->get() : nullptr;
  }
};

// Opens the picker; without a target its files are shared by link. A
// failure is printed as "Could not open the file picker: {}".
void open_send_picker(App& app, std::optional<PickerTarget> target);

// A key while the picker is open: Enter sends (or shares) what it confirms,
// Esc closes it.
[[nodiscard]] boost::asio::awaitable<void> picker_send_task(App& app, KeyEvent key);

// Closes the open overlay and prints what was held back meanwhile.
void close_overlay(App& app);

}  // namespace tallowmere_cli::app
