#pragma once
// The user's known folders, as the desktop session describes them.
#include <filesystem>
#include <optional>

namespace tallowmere_cli::platform {

// `$HOME` when it is set and not empty.
std::optional<std::filesystem::path> home_folder();

// The base folder of per-user configuration: `$XDG_CONFIG_HOME` when it is an
// absolute path, else `.config` in the home folder.
std::optional<std::filesystem::path> user_config_base();

// The Downloads folder: `XDG_DOWNLOAD_DIR` of `user-dirs.dirs` in the user's
// configuration base, else `Downloads` in the home folder; nothing without a
// home folder.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace tallowmere_cli::platform
