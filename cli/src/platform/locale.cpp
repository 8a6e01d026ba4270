/*
 * Finds a locale name by scanning shell-style files in order. Each file is read to its end into
 * one slot per key, and the slots are then searched in key order, so a key's rank counts for more
 * than its place in the file. A later file is opened when the earlier ones gave no usable value.
 */
#include "platform/locale.hpp"

#include <array>
#include <fstream>
#include <string_view>

namespace tallowmere_cli::platform {
namespace {

// The order is the precedence, and a key's index here is also its slot in `read_assignments`.
constexpr std::array<std::string_view, 3> locale_keys{"LC_ALL", "LC_MESSAGES", "LANG"};

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string_view unquote(std::string_view value) {
  // The size check keeps a lone quote from counting as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The values of the locale keys one file assigns; the last assignment wins,
// as it would when the file is sourced by a shell.
std::array<std::optional<std::string>, locale_keys.size()> read_assignments(const std::filesystem::path& file) {
  std::array<std::optional<std::string>, locale_keys.size()> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = trim_ascii(line);
    if (rest.empty() || rest.front() == '#') continue;
    if (rest.starts_with("export ") || rest.starts_with("export\t")) rest = trim_ascii(rest.substr(7));
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) continue;
    // The key isn't trimmed: `LANG =x` gives `LANG ` and matches nothing.
    const std::string_view key = rest.substr(0, equals);
    for (std::size_t k = 0; k < locale_keys.size(); ++k) {
      // An empty assignment still replaces an earlier one, and the lookup then skips that slot.
      if (key == locale_keys[k]) values[k] = std::string(unquote(trim_ascii(rest.substr(equals + 1))));
    }
  }
  return values;
}

}  // namespace

std::span<const std::filesystem::path> locale_config_files() {
  static const std::array<std::filesystem::path, 2> files{"/etc/locale.conf", "/etc/default/locale"};
  return files;
}

std::optional<std::string> locale_name_from_files(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    for (auto& value : read_assignments(file)) {
      if (value && !value->empty()) return std::move(*value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> user_locale_name() { return locale_name_from_files(locale_config_files()); }

}  // namespace tallowmere_cli::platform
