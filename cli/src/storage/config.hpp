#pragma once
// The configuration folder, `config.toml` and the merged device settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace tallowmere_cli::storage {

inline constexpr std::uint16_t kDefaultPort = 53317;

// Text written to a missing `config.toml`.
extern const std::string_view config_template;

// The contents of `config.toml`.
struct Config {
  std::optional<std::string> alias;
  std::optional<std::uint16_t> port;
  std::optional<std::string> destination;
};

// The device options of the command line, each from its option or its
// environment variable; absent when neither gave one.
struct DeviceOptions {
  std::optional<std::string> alias;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> destination;
};

// The merged device settings of a run.
struct DeviceSettings {
  std::string alias;
  std::uint16_t port = kDefaultPort;
  std::filesystem::path destination;
};

// `tallowmere-cli` under `$XDG_CONFIG_HOME` when that is absolute, else under
// `~/.config`, else under the working folder.
std::filesystem::path config_dir();

// Reads `config.toml` of `folder`; a missing file is created from the
// template (a failed write is ignored) and gives all keys absent.
[[nodiscard]] quillvane::Result<Config> load_or_create_config(const std::filesystem::path& folder);

// Parses the text of `config.toml`; errors carry the TOML reader's text.
[[nodiscard]] quillvane::Result<Config> parse_config(std::string_view text);

// Option (or its variable), then `config.toml`, then the built-in default.
[[nodiscard]] quillvane::Result<DeviceSettings> resolve_settings(const std::filesystem::path& folder,
                                                                 const DeviceOptions& options);

// The host name with every trailing ".local" removed.
std::string default_alias();
std::string strip_local_suffix(std::string name);

// A leading "~" component replaced by the home folder, when one is known.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

// A port written as plain decimal digits, 0 to 65535. Leading zeros, signs,
// blanks and other bases are refused, so "010" cannot be read as octal.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

}  // namespace tallowmere_cli::storage
