#pragma once
// Acting on what the file picker confirms: the send to its device, or the
// browser link that shares its files.
#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "terminal/keys.hpp"

namespace tallowmere_cli::app {

// A key while the picker is open: Enter sends (or shares) what it confirms,
// Esc closes it.
[[nodiscard]] boost::asio::awaitable<void> picker_send_task(App& app, terminal::KeyEvent key);

}  // namespace tallowmere_cli::app
