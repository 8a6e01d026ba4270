#pragma once
// Opening the file picker as the loop's overlay, for a device or for a
// browser link.
#include <optional>

#include "app/state.hpp"
#include "picker.hpp"

namespace tallowmere_cli::app {

// Opens the picker in place of whatever overlay is open; without a target
// its files are shared by link. With a target a second send is refused
// before anything opens. A failure is printed as "Could not open the file
// picker: {}".
void open_send_picker(App& app, std::optional<PickerTarget> target);

}  // namespace tallowmere_cli::app
