#pragma once
// How many terminal cells text takes, for the full-screen overlays (device
// list, file picker) whose frames must stay aligned whatever the names hold.
#include <cstddef>
#include <string>
#include <string_view>

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli {

// Calls `each` with every code point of `text` and its bytes; an invalid
// byte counts as U+FFFD of that one byte.
template <class Each>
void for_each_code_point(std::string_view text, Each each) {
  for (const quillvane::util::Utf8CodePoint& c : quillvane::util::utf8_code_points(text))
    each(c.value, text.substr(c.offset, c.length));
}

// One code point's cells: wide characters two, combining marks none, a
// control character one (the overlays draw it as U+FFFD).
[[nodiscard]] std::size_t char_width(char32_t c);

// The cells of UTF-8 text; an invalid byte counts as one U+FFFD.
[[nodiscard]] std::size_t display_width(std::string_view text);

// `text` cut to at most `columns` cells, combining characters kept with the
// character they belong to.
[[nodiscard]] std::string cut_to_columns(std::string_view text, std::size_t columns);

}  // namespace tallowmere_cli
