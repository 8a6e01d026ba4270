#include "app/peer_text.hpp"

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli::app {

namespace {

namespace util = quillvane::util;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Controls and format characters are never shown: the first could drive the
// terminal, the second hide in a name ("Car\u200Bol" would look like "Carol")
// or reorder it. That takes the joiners too, so an emoji sequence shows as
// its parts, but two names that differ only in invisible characters never
// look alike.
bool is_hidden(char32_t c) { return is_control(c) || util::is_format_character(c); }

}  // namespace

std::optional<char32_t> display_name_char(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return U' ';
  if (is_hidden(c)) return std::nullopt;
  return c;
}

std::string sanitize_display_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const util::Utf8CodePoint& c : util::utf8_code_points(text)) {
    if (std::optional<char32_t> shown = display_name_char(c.value)) util::append_utf8(out, *shown);
  }
  return out;
}

std::string sanitize_message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_carriage_return = false;
  for (const util::Utf8CodePoint& step : util::utf8_code_points(text)) {
    const char32_t c = step.value;
    const bool swallow = after_carriage_return && c == '\n';
    after_carriage_return = c == '\r';
    if (swallow) continue;
    if (c == '\r') {
      out += '\n';
    } else if (c == '\t' || c == '\n' || !is_hidden(c)) {
      util::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace tallowmere_cli::app
