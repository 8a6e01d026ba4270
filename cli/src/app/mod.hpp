#pragma once
// The program after argument parsing: it checks the command line, loads the
// settings and runs the one mode asked for (interactive, one-shot send or
// desktop bridge).
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/util/error.hpp>

#include "cli.hpp"

namespace tallowmere_cli::app {

// Checks the command line, loads the settings and runs the one mode it asks
// for; the result is the program's.
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> app_run(Args args);

// The first path that is neither an existing regular file nor an existing
// folder (links followed) gives "Not a file or directory: {}".
[[nodiscard]] quillvane::Result<void> check_send_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace tallowmere_cli::app
