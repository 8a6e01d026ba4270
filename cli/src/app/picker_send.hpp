#pragma once
// The file picker as the loop's overlay: opening it for a device or for a
// browser link, and acting on what it confirms.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/keys.hpp"
#include "picker.hpp"

namespace tallowmere_cli::app {

struct App;

// Opens the picker in place of whatever overlay is open; without a target
// its files are shared by link. With a target a second send is refused
// before anything opens. A failure is printed as "Could not open the file
// picker: {}".
void open_send_picker(App& app, std::optional<PickerTarget> target);

// A key while the picker is open: Enter sends (or shares) what it confirms,
// Esc closes it.
[[nodiscard]] boost::asio::awaitable<void> picker_send_task(App& app, KeyEvent key);

}  // namespace tallowmere_cli::app
