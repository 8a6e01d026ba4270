#pragma once
// Names of received files: a peer's offered name is reduced to one clean file
// name that the local file system accepts, so that joining it to the
// destination folder can never leave that folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane::util {

enum class FileNameRules : std::uint8_t {
  Windows = 0,            // the nine Windows characters, trailing dots/spaces, device names
  SlashColon = 1,         // "/" and ":"
  WindowsCharacters = 2,  // the nine Windows characters only
  SlashOnly = 3,          // "/"
  Combined = 4,           // everything of Windows, plus "/" and ":" (already among the nine)
};

struct SanitizeOptions {
  std::string replacement = "_";         // put in place of each forbidden character
  std::string default_name = "untitled";  // used when nothing usable remains; must not be empty
};

// Longest cleaned name, in UTF-8 bytes.
inline constexpr std::size_t max_file_name_bytes = 255;

// The rule set of the system we run on.
[[nodiscard]] FileNameRules target_name_rules();

// The text in Unicode Normalization Form C. Bytes that are not UTF-8 become
// U+FFFD first, so the result is always valid UTF-8.
[[nodiscard]] std::string normalize_nfc(std::string_view text);

// A cleaned, never empty file name of at most 255 bytes (given a non-empty
// `default_name`): control characters and the rules' forbidden characters
// are replaced, direction controls (`is_direction_control`) dropped.
[[nodiscard]] std::string sanitize_file_name(std::string_view name, FileNameRules rules,
                                             const SanitizeOptions& options);

// `sanitize_file_name` with "_" and "untitled".
[[nodiscard]] std::string sanitize_received_name(std::string_view name, FileNameRules rules);

// The last piece of a path-like name (split at "/" and "\") that is not
// empty, "." or "..", cleaned by `sanitize_received_name`.
[[nodiscard]] std::string last_path_component(std::string_view name, FileNameRules rules);

// True when the name, in NFC, needs no cleaning under the rules. Text that is
// not UTF-8 is never valid.
[[nodiscard]] bool is_valid_file_name(std::string_view name, FileNameRules rules);

// The reserved device name ("con", "lpt1", ...) that the name's stem equals,
// ignoring ASCII case, or none.
[[nodiscard]] std::optional<std::string_view> is_reserved_name(std::string_view name);

}  // namespace quillvane::util
