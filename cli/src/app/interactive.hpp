#pragma once
// The interactive mode: its run (services, the raw terminal and its key
// reader, the banner, then the loop until it quits), the loop's handling of
// each event and what each key does.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/util/error.hpp>

#include "app/app_event.hpp"
#include "app/keys.hpp"
#include "app/mode_run.hpp"
#include "app/state.hpp"
#include "storage/settings.hpp"
#include "terminal/keys.hpp"

namespace tallowmere_cli::app {

inline constexpr std::string_view kNeedsTerminal =
    "The interactive mode needs a terminal; for scripts use send --to <device>";

// Runs the interactive mode to its end: services, raw terminal, key reader,
// banner, then the loop until it quits, then shutdown. Without a terminal it
// fails with kNeedsTerminal over the system's reason before starting anything.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_interactive(storage::Settings settings,
                                                                   std::vector<std::filesystem::path> preselected_paths);

// The interactive mode's own part of its run: the start-up pass, the raw
// terminal, the key reader, the banner and the loop.
using InteractiveSession = std::function<boost::asio::awaitable<Result<void>>(App&, LoopSources&)>;
[[nodiscard]] boost::asio::awaitable<Result<void>> interactive_session(App& app, LoopSources& sources);

// The interactive run around `session`: the services, the App and the loop's
// sources, then the frame's end.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_interactive_with(
    storage::Settings settings, std::vector<std::filesystem::path> preselected_paths, InteractiveSession session);

// The end of an interactive session: the open overlay closed, the status
// line cleared, then what Ctrl+C lets go of (the pending request declined,
// the send and the receive cancelled); the services the app holds then.
[[nodiscard]] ServicesToStop end_app_session(App& app);

// Handles one event; true ends the loop.
[[nodiscard]] boost::asio::awaitable<bool> handle_app_event(App& app, AppEvent event);

// `map_key`, then the action; true ends the loop.
[[nodiscard]] boost::asio::awaitable<bool> handle_key(App& app, const terminal::KeyEvent& key);
[[nodiscard]] boost::asio::awaitable<bool> perform_action(App& app, KeyAction action);
// Ctrl+C: closes the open overlay, or else declines the pending request and
// cancels the send and the receive; true (quit) when there was none of them.
[[nodiscard]] bool handle_ctrl_c(App& app);

// The 250 ms tick: with an overlay open the picker is drawn again and the
// device list rebuilt from what discovery knows now; else the status line.
void handle_tick(App& app);

}  // namespace tallowmere_cli::app
