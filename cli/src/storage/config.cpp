/*
 * Merges `config.toml`, the command-line options and the built-in defaults into the settings of
 * one run. resolve_settings drives the work: load_or_create_config fetches the text and passes it
 * to parse_config, then alias, port and destination are each chosen on their own. A wrong type, an
 * out-of-range port or an unknown key ends the parse with a message giving line and column, so a
 * bad file is refused whole and not applied in part. Nothing is kept between calls.
 */
#include "storage/config.hpp"

#include <charconv>
#include <exception>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/folders.hpp"
#include "platform/host_name.hpp"
#include "storage/file_io.hpp"

namespace tallowmere_cli::storage {

namespace fs = std::filesystem;
using quillvane::Error;
using quillvane::Result;

// Each key here is commented out, so parsing this text gives a Config with no values.
// load_or_create_config relies on that: it returns an empty Config after writing the template,
// without parsing it. An active key here would make the first run differ from the second.
const std::string_view config_template =
    "# Quillvane CLI configuration. Command-line flags and environment variables\n"
    "# (QUILLVANE_ALIAS, QUILLVANE_PORT, QUILLVANE_DESTINATION) take precedence.\n"
    "\n"
    "# Device name shown to other devices (default: the hostname).\n"
    "#alias = \"My Device\"\n"
    "\n"
    "# Port of the HTTP server.\n"
    "#port = 53317\n"
    "\n"
    "# Directory where received files are saved (default: the system Downloads folder).\n"
    "#destination = \"~/Downloads\"\n";

namespace {

std::string where(const toml::source_region& source) {
  return fmt::format("at line {}, column {}", source.begin.line, source.begin.column);
}

// Scalars are quoted with their value, so `port = "80"` is reported as `string "80"`. The as_...()
// calls return null for any other type; the case labels are what make the dereferences valid.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    default:
      return "a date or time";
  }
}

Error invalid_type(const toml::node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {} {}", describe(node), expected, where(node.source())));
}

Result<std::string> read_text(const toml::node& node, std::string_view expected) {
  if (const auto* s = node.as_string()) return s->get();
  return quillvane::fail(invalid_type(node, expected));
}

// The range test runs on the wide TOML integer before the cast, since 65536 cast to 16 bits would
// become 0. Port 0 itself is accepted.
Result<std::uint16_t> read_port(const toml::node& node) {
  const auto* i = node.as_integer();
  if (i == nullptr) return quillvane::fail(invalid_type(node, "u16"));
  // toml++ records the base a literal was written in as flags, so `0x50` is refused here although
  // its value, 80, is in range.
  if (i->flags() != toml::value_flags::none)  // 0x.., 0o.., 0b..
    return quillvane::fail(fmt::format("invalid value: {} not written in decimal, expected u16 {}", describe(node),
                                       where(node.source())));
  if (i->get() < 0 || i->get() > 65535)
    return quillvane::fail(fmt::format("invalid value: {}, expected u16 {}", describe(node), where(node.source())));
  return static_cast<std::uint16_t>(i->get());
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so it has to be caught first, or the position in
    // the file would be lost.
    return quillvane::fail(fmt::format("{} {}", e.description(), where(e.source())));
  } catch (const std::exception& e) {
    return quillvane::fail(e.what());
  }
  Config config;
  // TOML forbids repeating a key, so each branch runs at most once.
  for (const auto& [key, node] : table) {
    if (key == "alias") {
      auto v = read_text(node, "a string");
      if (!v) return quillvane::fail(v.error());
      config.alias = std::move(*v);
    } else if (key == "port") {
      auto v = read_port(node);
      if (!v) return quillvane::fail(v.error());
      config.port = *v;
    } else if (key == "destination") {
      auto v = read_text(node, "path string");
      if (!v) return quillvane::fail(v.error());
      config.destination = std::move(*v);
    } else {
      // An unknown key is an error, so a misspelling such as `prot` is reported and not silently
      // ignored.
      return quillvane::fail(fmt::format("unknown field `{}`, expected one of `alias`, `port`, `destination` {}",
                                         key.str(), where(key.source())));
    }
  }
  return config;
}

fs::path config_dir() {
  fs::path base = platform::user_config_base().value_or(fs::path("."));
  return base / "tallowmere-cli";
}

Result<Config> load_or_create_config(const fs::path& folder) {
  const fs::path path = folder / "config.toml";
  auto text = read_text_file(path);
  if (!text) return quillvane::fail(text.error().context(fmt::format("Could not read {}", path.string())));
  // Two layers are tested in turn: a failed Result is a read error, an empty optional inside a
  // good Result is a missing file.
  if (!*text) {
    // Best effort: without the template the built-in defaults still apply.
    (void)replace_file(path, fs::path(path.string() + ".tmp"), config_template);
    return Config{};
  }
  auto config = parse_config(**text);
  if (!config) return quillvane::fail(config.error().context(fmt::format("Invalid config file: {}", path.string())));
  return config;
}

Result<DeviceSettings> resolve_settings(const fs::path& folder, const DeviceOptions& options) {
  // The file is read even when the options supply all three values, so an invalid file fails the
  // call regardless.
  auto config = load_or_create_config(folder);
  if (!config) return quillvane::fail(config.error());

  DeviceSettings settings;
  // Only presence counts: an option holding an empty string still wins over the file.
  if (options.alias)
    settings.alias = *options.alias;
  else if (config->alias)
    settings.alias = *config->alias;
  else
    settings.alias = default_alias();

  // With option 8080 and file 9000 the port is 8080; without the option 9000; with neither
  // kDefaultPort.
  settings.port = options.port.value_or(config->port.value_or(kDefaultPort));

  if (options.destination)
    settings.destination = expand_tilde(*options.destination);
  else if (config->destination)
    settings.destination = expand_tilde(fs::path(*config->destination));
  else
    settings.destination = platform::downloads_folder().value_or(fs::path("."));
  return settings;
}

// "box.local.local" becomes "box", and a name that is only ".local" becomes empty.
std::string strip_local_suffix(std::string name) {
  constexpr std::string_view kLocal = ".local";
  while (name.ends_with(kLocal)) name.erase(name.size() - kLocal.size());
  return name;
}

std::string default_alias() { return strip_local_suffix(platform::host_name()); }

fs::path expand_tilde(const fs::path& path) {
  auto it = path.begin();
  // The whole first component is compared, so "~/x" matches while "~other/x" is returned
  // unchanged.
  if (it == path.end() || *it != "~") return path;
  auto home = platform::home_folder();
  if (!home) return path;
  fs::path rest;
  for (++it; it != path.end(); ++it) rest /= *it;
  // For "~" alone `rest` is empty; joining an empty path would add a trailing separator, so the
  // home folder is returned as it is.
  return rest.empty() ? *home : *home / rest;
}

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  // The length test lets a single "0" through while "080" is refused.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  // At most five digits get here, so the value is at most 99999: it fits and the conversion cannot
  // fail. The range test below then refuses 65536 to 99999.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace tallowmere_cli::storage
