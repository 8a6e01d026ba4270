/*
 * Works out the home, configuration and Downloads folders from environment variables and one text
 * file. The lookups build on each other: the configuration base falls back on the home folder, and
 * the Downloads lookup reads its file under that base. Nothing is cached, so each call sees the
 * environment and the file as they are then.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tallowmere_cli::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// One `XDG_DOWNLOAD_DIR="..."` line of user-dirs.dirs, read the way
// xdg-user-dir does: the value is "$HOME/..." or an absolute path in double
// quotes, a backslash taking the next character literally.
std::optional<fs::path> parse_download_line(std::string_view line, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  bool relative_to_home = false;
  if (line.starts_with("$HOME/")) {
    relative_to_home = true;
    // Takes the slash too, because joining an absolute path to `home` would replace it:
    // `$HOME/Docs` must leave `Docs`.
    line.remove_prefix(6);
  } else if (line.starts_with("$HOME\"")) {
    relative_to_home = true;
    // Leaves the closing quote for the loop below, so `"$HOME"` gives an empty value and thus
    // `home` itself.
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }

  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // An escaped quote is stored here without ending the value: `a\"b` becomes `a"b`.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    value.push_back(c);
  }
  if (!closed) return std::nullopt;
  if (relative_to_home) return value.empty() ? home : home / value;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> home_folder() {
  auto home = env_value("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

std::optional<fs::path> user_config_base() {
  if (auto xdg = env_value("XDG_CONFIG_HOME")) {
    fs::path p(*xdg);
    // An empty or relative value falls through to the home folder.
    if (p.is_absolute()) return p;
  }
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  if (auto base = user_config_base()) {
    std::ifstream in(*base / "user-dirs.dirs");
    std::optional<fs::path> found;
    // A file that can't be opened skips the loop, which leads to the fallback.
    for (std::string line; in && std::getline(in, line);) {
      if (auto p = parse_download_line(line, *home)) found = std::move(p);  // the last line wins
    }
    if (found) return found;
  }
  return *home / "Downloads";
}

}  // namespace tallowmere_cli::platform
