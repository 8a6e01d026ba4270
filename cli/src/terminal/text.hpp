#pragma once
// Text as a terminal shows it: how many cells it takes (wide characters two,
// combining marks none), cut to a number of cells or of characters, and made
// safe to draw. One set for every widget, so frames stay aligned whatever
// the names hold.
#include <cstddef>
#include <string>
#include <string_view>

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli::terminal {

// Calls `each` with every code point of `text` and its bytes; an invalid
// byte counts as U+FFFD of that one byte.
template <class Each>
void for_each_code_point(std::string_view text, Each each) {
  for (const quillvane::util::Utf8CodePoint& c : quillvane::util::utf8_code_points(text))
    each(c.value, text.substr(c.offset, c.length));
}

// One code point's cells: wide characters two, combining marks none, a
// control character one (drawn as U+FFFD).
[[nodiscard]] std::size_t char_width(char32_t c);

// The cells of UTF-8 text; an invalid byte counts as one U+FFFD.
[[nodiscard]] std::size_t display_width(std::string_view text);

// `text` cut to at most `columns` cells, combining characters kept with the
// character they belong to.
[[nodiscard]] std::string cut_to_columns(std::string_view text, std::size_t columns);

// `text` cut to `columns` cells, ending with "…" when it had to be cut.
[[nodiscard]] std::string cut_with_ellipsis(std::string_view text, std::size_t columns);

// `text` cut to `columns` cells from its start, beginning with "…" when it
// had to be cut: the end is kept (the last folder of a path).
[[nodiscard]] std::string cut_start_with_ellipsis(std::string_view text, std::size_t columns);

// `text` as it may be drawn: control characters, which would move the
// cursor, and bytes that are not UTF-8 show as U+FFFD; bidirectional
// controls are dropped.
[[nodiscard]] std::string drawable(std::string_view text);

// `text` in lower case, character by character.
[[nodiscard]] std::string lower_case(std::string_view text);

// The next unit at the start of `text`: one whole escape sequence (ESC up to
// and including the first ASCII letter, or to the end) or one UTF-8
// character. Empty only for empty text.
[[nodiscard]] std::string_view next_text_unit(std::string_view text);

// `text` without its escape sequences (units as `next_text_unit` takes them).
[[nodiscard]] std::string without_escapes(std::string_view text);

// `text` cut to `columns` characters (each counted once, whatever its
// cells); escape sequences are kept whole and not counted, including those
// right after the last character kept.
[[nodiscard]] std::string fit_to_width(std::string_view text, std::size_t columns);

}  // namespace tallowmere_cli::terminal
