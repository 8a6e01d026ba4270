#pragma once
// How the interactive mode starts a send: by a device's digit, from the
// device list or from the file picker.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/state.hpp"

namespace tallowmere_cli::app {

// A digit 1 to 9: the preselected paths go to the device holding it, or,
// without any, the file picker opens for it; "No device on [{}]" when no
// visible device holds it.
void send_to_numbered_device(App& app, std::uint8_t digit);

// Sends `paths` to the visible device `key`: "A send is already in
// progress" while one runs; a device no longer visible starts nothing. The
// one way the interactive mode starts a send (digit, device list, picker).
void start_send_to_device(App& app, const std::string& key, const std::vector<std::filesystem::path>& paths);

}  // namespace tallowmere_cli::app
