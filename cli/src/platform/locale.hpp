#pragma once
// The user's default locale name, as the system's locale configuration sets it.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tallowmere_cli::platform {

// The files that hold the system locale, in the order they are consulted.
std::span<const std::filesystem::path> locale_config_files();

// From the first of `files` that assigns LC_ALL, LC_MESSAGES or LANG a
// non-empty value, that value (the first of the three in that order), e.g.
// "pt_BR.UTF-8". Files hold shell-style assignments: `KEY=value`, optionally
// quoted or prefixed with `export`; `#` starts a comment line.
std::optional<std::string> locale_name_from_files(std::span<const std::filesystem::path> files);

// The user's default locale name; nothing when the system sets none.
std::optional<std::string> user_locale_name();

}  // namespace tallowmere_cli::platform
