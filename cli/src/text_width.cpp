/*
 * Measures UTF-8 text in terminal cells and cuts it to a number of them; both walk the code points
 * and rely on char_width, so a cut never measures wider than its limit.
 */
#include "text_width.hpp"

#include <utf8proc.h>

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli {


std::size_t char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 1;
  const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  // A negative width would become a huge number as size_t, so it counts as one cell.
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
  bool stopped = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    // Later characters are refused after the first that does not fit, which keeps the result an
    // unbroken start of the text.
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

}  // namespace tallowmere_cli
