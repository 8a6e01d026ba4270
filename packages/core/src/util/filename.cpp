/*
 * Turns arbitrary text into a usable file name under a chosen rule set, and checks whether a name
 * already fits one. Both ways bring the text to composed UTF-8 first and then test it character by
 * character; sanitizing replaces or drops what the check refuses. The order in sanitizing matters:
 * characters, trailing dots and spaces, reserved names, length, and last the default name when
 * nothing usable is left.
 */
#include <quillvane/util/filename.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include <quillvane/util/utf8.hpp>

namespace quillvane::util {
namespace {

constexpr std::string_view kWindowsCharacters = "<>:\"/\\|?*";

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// WindowsCharacters is left out on purpose of the rule: it refuses the same characters, but
// trailing dots and reserved names pass.
bool uses_windows_rules(FileNameRules rules) {
  return rules == FileNameRules::Windows || rules == FileNameRules::Combined;
}

std::string_view forbidden_characters(FileNameRules rules) {
  switch (rules) {
    case FileNameRules::Windows:
    case FileNameRules::WindowsCharacters:
    case FileNameRules::Combined: return kWindowsCharacters;
    case FileNameRules::SlashColon: return "/:";
    case FileNameRules::SlashOnly: return "/";
  }
  // A value outside the cases gets the widest set of forbidden characters.
  return kWindowsCharacters;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden(char32_t c, FileNameRules rules) {
  if (is_control(c)) return true;
  // The range check must come before the cast: U+012F cut to one byte would be 0x2F, the "/".
  return c < 0x80 && forbidden_characters(rules).find(static_cast<char>(c)) != std::string_view::npos;
}

// Calls `fn(code point, its bytes)` for each character of valid UTF-8 text.
template <class Fn>
void for_each_character(std::string_view text, Fn&& fn) {
  for (const Utf8CodePoint& c : utf8_code_points(text)) {
    if (!c.valid()) return;  // not reached for text from normalize_nfc
    fn(c.value, text.substr(c.offset, c.length));
  }
}

// Cuts to at most `limit` bytes without splitting a character.
void truncate_utf8(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[cut] is the first byte to go. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back: "aé" is 61 C3 A9, so a limit of 2 steps back to 1 and
  // leaves "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

bool ends_with_dot_or_space(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == ' ');
}

// Windows drops trailing dots and spaces silently; mark them with one replacement.
void replace_trailing_dots_and_spaces(std::string& text, std::string_view replacement) {
  if (!ends_with_dot_or_space(text)) return;
  while (ends_with_dot_or_space(text)) text.pop_back();
  // The whole run gives one replacement: with "_", "a. ." becomes "a_".
  text += replacement;
}

// Folding ASCII letters is enough, as the reserved names are plain ASCII.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Cuts at the first dot, not the last: "nul.tar.gz" gives "nul". Without a dot, find returns npos
// and the whole name is the stem.
std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

bool is_special_directory(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

FileNameRules target_name_rules() {
#if defined(_WIN32)
  return FileNameRules::Windows;
#else
  // Linux file systems refuse only "/" and NUL; keep everything else the sender chose.
  return FileNameRules::SlashOnly;
#endif
}

std::string normalize_nfc(std::string_view text) {
  // ASCII text is its own normal form: no code point below U+0080
  // decomposes or composes with another.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  // Holds the repaired text for the rest of the function, since the view below may point into it.
  std::optional<std::string> repaired;
  if (!is_valid_utf8(text)) repaired = replace_invalid_utf8(text);
  std::string_view valid = repaired ? std::string_view(*repaired) : text;
  if (valid.empty()) return {};
  utf8proc_uint8_t* mapped = nullptr;
  // Composes sequences into single characters, so "e" followed by U+0301 becomes "é" and both
  // spellings of a name end up as the same bytes.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc, so it must be released with free; a null pointer
  // after a failure is fine for unique_ptr.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) return std::string(valid);  // only out of memory here: keep the text as it is
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

// The result views the lower-case table entry, not `name`, so it outlives the argument: "COM1.txt"
// gives "com1".
std::optional<std::string_view> is_reserved_name(std::string_view name) {
  std::string_view stem = stem_of(name);
  for (std::string_view reserved : kReservedNames)
    if (equals_ignoring_ascii_case(stem, reserved)) return reserved;
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view name, FileNameRules rules, const SanitizeOptions& options) {
  const std::string normalized = normalize_nfc(name);
  std::string result;
  result.reserve(normalized.size());
  for_each_character(normalized, [&](char32_t c, std::string_view bytes) {
    // A direction control would make a file manager show the name reordered
    // ("\u202Etxt.exe" as "exe.txt"); it is dropped, not replaced.
    if (is_direction_control(c)) return;
    if (is_forbidden(c, rules))
      result += options.replacement;
    else
      result += bytes;
  });

  const bool windows = uses_windows_rules(rules);
  if (windows) {
    // Trailing dots and spaces go before the reserved check: with an empty replacement "con "
    // turns into "con", which the next step must still see.
    replace_trailing_dots_and_spaces(result, options.replacement);
    // Only the stem is replaced and the extension stays: with "_", "con.txt" becomes "_.txt".
    if (is_reserved_name(result))
      result = options.replacement + result.substr(stem_of(result).size());
  }
  // The limit counts bytes, not characters, so names in non-Latin scripts reach it with fewer
  // characters.
  truncate_utf8(result, max_file_name_bytes);
  if (windows) {
    // The cut may have left a trailing dot or space.
    replace_trailing_dots_and_spaces(result, options.replacement);
    // A replacement longer than what was removed can push the name over the limit again.
    truncate_utf8(result, max_file_name_bytes);
  }
  // The name is empty when the input was, or when it held nothing but direction controls.
  if (result.empty() || is_special_directory(result)) {
    result = options.default_name;
    truncate_utf8(result, max_file_name_bytes);
  }
  return result;
}

std::string sanitize_received_name(std::string_view name, FileNameRules rules) {
  return sanitize_file_name(name, rules, SanitizeOptions{});
}

// Walks the pieces from the end and takes the first that is neither empty nor "." or "..":
// "a/b/../" gives "b". The path is not resolved, and when no piece fits, the empty choice becomes
// the default name. Both "/" and "\" separate under every rule set.
std::string last_path_component(std::string_view name, FileNameRules rules) {
  std::string_view chosen;
  std::size_t end = name.size();
  while (true) {
    // At 0 the search must not run: end - 1 would wrap to the largest value, search the whole name
    // again and never finish.
    std::size_t sep = end == 0 ? std::string_view::npos : name.find_last_of("/\\", end - 1);
    std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    std::string_view piece = name.substr(begin, end - begin);
    if (!piece.empty() && !is_special_directory(piece)) {
      chosen = piece;
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return sanitize_received_name(chosen, rules);
}

bool is_valid_file_name(std::string_view name, FileNameRules rules) {
  // This has to look at the raw text, because normalizing repairs invalid bytes and would hide
  // them.
  if (!is_valid_utf8(name)) return false;
  const std::string normalized = normalize_nfc(name);
  // The length is that of the composed form, which is also what sanitizing measures.
  if (normalized.empty() || normalized.size() > max_file_name_bytes || is_special_directory(normalized))
    return false;
  bool forbidden = false;
  for_each_character(normalized, [&](char32_t c, std::string_view) {
    // The callback cannot stop the walk, so the flag keeps the first hit.
    forbidden = forbidden || is_forbidden(c, rules) || is_direction_control(c);
  });
  if (forbidden) return false;
  if (uses_windows_rules(rules) && (ends_with_dot_or_space(normalized) || is_reserved_name(normalized)))
    return false;
  return true;
}

}  // namespace quillvane::util
