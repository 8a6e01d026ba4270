/*
 * Measures, cuts and cleans UTF-8 text for drawing in terminal cells. The width and cutting
 * functions walk code points and add up char_width, whereas without_escapes and fit_to_width step
 * through the units of next_text_unit, so that escape sequences stay in one piece. The first group
 * does not recognise escape sequences: it counts an ESC as one cell and the characters after it as
 * ordinary text.
 */
#include "terminal/text.hpp"

#include <vector>

#include <utf8proc.h>

#include "platform/console.hpp"

namespace tallowmere_cli::terminal {

namespace {

using platform::kEscape;
constexpr std::string_view kEllipsis = "\u2026";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::size_t char_width(char32_t c) {
  // Control characters are settled before utf8proc is asked, since it gives them no width although
  // a replacement character is drawn for them.
  if (is_control(c)) return 1;
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return width < 0 ? 1 : static_cast<std::size_t>(width);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_code_point(text, [&](char32_t c, std::string_view) { width += char_width(c); });
  return width;
}

std::string cut_to_columns(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t width = 0;
  // Once a character does not fit, everything after it is refused too; otherwise a narrow
  // character could slip in behind a skipped wide one. With 3 columns and two wide characters,
  // only the first is kept and the result takes 2 cells. Combining marks add 0, so they still fit
  // when the columns are full.
  bool stopped = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (stopped) return;
    const std::size_t w = char_width(c);
    if (width + w > columns) {
      stopped = true;
      return;
    }
    width += w;
    out += bytes;
  });
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  // One cell is set aside for the ellipsis; the check for 0 above keeps this subtraction from
  // wrapping.
  return cut_to_columns(text, columns - 1) + std::string(kEllipsis);
}

std::string cut_start_with_ellipsis(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  struct Point {
    std::string_view bytes;
    std::size_t width;
  };
  // Code points arrive front to back but the cells are counted from the end, so they are collected
  // first. "/home/user" in 5 columns keeps the last 4 cells and gives "…user".
  std::vector<Point> points;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) { points.push_back({bytes, char_width(c)}); });
  // From the end, as many cells as fit beside the "…"; a combining mark
  // whose character did not fit goes with it.
  std::size_t first = points.size();
  std::size_t width = 0;
  while (first > 0 && width + points[first - 1].width <= columns - 1) width += points[--first].width;
  while (first < points.size() && points[first].width == 0) ++first;
  std::string out(kEllipsis);
  for (std::size_t i = first; i < points.size(); ++i) out += points[i].bytes;
  return out;
}

std::string drawable(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (quillvane::util::is_direction_control(c)) return;
    // A byte that is not UTF-8 could join the bytes after it in the
    // terminal's decoder and eat a border: it is drawn as U+FFFD too.
    if (is_control(c) || (c == 0xFFFD && bytes.size() == 1)) {
      out += "\uFFFD";
    } else {
      // A genuine U+FFFD in the text takes three bytes, so it comes through here unchanged.
      out += bytes;
    }
  });
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](char32_t c, std::string_view) {
    const utf8proc_int32_t lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    // Four bytes hold the longest UTF-8 encoding of a code point. The lower-case form may differ
    // in length from the bytes it replaces.
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(lower, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  });
  return out;
}

std::string_view next_text_unit(std::string_view text) {
  if (text.empty()) return text;
  if (text[0] == kEscape) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      // The '[' after ESC is no letter, so in a colour sequence the scan runs through the
      // parameters to the closing 'm'.
      if (is_ascii_letter(text[i])) return text.substr(0, i + 1);
    }
    return text;
  }
  // A byte that is not UTF-8 is a unit of its own, so no input can stall the scan.
  return text.substr(0, quillvane::util::decode_utf8(text).length);
}

std::string without_escapes(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::string_view unit = next_text_unit(text);
    // The unit has at least one byte here because `text` is not empty, so reading unit[0] is
    // valid.
    if (unit[0] != kEscape) out += unit;
    text.remove_prefix(unit.size());
  }
  return out;
}

std::string fit_to_width(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t copied = 0;
  while (!text.empty()) {
    std::string_view unit = next_text_unit(text);
    if (unit[0] != kEscape) {
      // The limit is tested when the next character turns up, not when the last one is copied.
      // Escape sequences in between are therefore still copied, and a colour that ends right after
      // the last kept character is closed.
      if (copied == columns) break;
      ++copied;
    }
    out += unit;
    text.remove_prefix(unit.size());
  }
  return out;
}

}  // namespace tallowmere_cli::terminal
