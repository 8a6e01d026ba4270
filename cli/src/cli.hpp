#pragma once
// The command line of tallowmere-cli: its definition with localized help,
// and the parsed result handed to the mode dispatcher.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "help.hpp"
#include <quillvane/util/error.hpp>

namespace tallowmere_cli {

inline constexpr std::string_view program_name = "tallowmere-cli";
inline constexpr std::string_view program_version = "1.19.0";

// The `send` subcommand.
struct Send {
  std::optional<std::string> to{};
  std::optional<std::string> text{};  // "-" reads standard input
  std::vector<std::filesystem::path> paths{};
  friend bool operator==(const Send&, const Send&) = default;
};

struct Args {
  std::optional<Language> language{};
  bool desktop_json = false;
  bool desktop_no_multicast = false;
  std::optional<std::string> alias{};
  std::optional<std::uint16_t> port{};
  std::optional<std::filesystem::path> destination{};
  std::optional<Send> subcommand{};
  friend bool operator==(const Args&, const Args&) = default;
};

// A command line that ends the program before any mode runs: help and version
// output (status 0) or a usage error (status 2), with what goes to standard
// output and standard error.
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Matches the raw arguments (program name first) against the command line
// with its help in `scan_lang_argument`'s language, else `default_language`.
// Reads QUILLVANE_ALIAS, QUILLVANE_PORT and QUILLVANE_DESTINATION for the
// options not given.
[[nodiscard]] std::expected<Args, CommandLineExit> match_command_line(std::span<const std::string> raw_arguments,
                                                                      Language default_language);

// `match_command_line`, ending the process on help, version or a usage error
// after writing the parser's output.
Args parse_command_line(std::span<const std::string> raw_arguments, Language default_language);

// What a failed run prints after "Error: ": the outermost text, then a
// "Caused by:" list of the causes from the outermost to the innermost.
std::string render_error(const quillvane::Error& error);

}  // namespace tallowmere_cli
