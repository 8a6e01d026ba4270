#pragma once
// The styles text is drawn in: colours and boldness as the terminal's SGR
// sequences, and runs of text in one style.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere_cli::terminal {

enum class Colour { Default, Black, Blue, Green, Cyan, Magenta, DarkGrey, White };

// The SGR codes of a colour as the text's or as the background's.
[[nodiscard]] unsigned foreground_code(Colour colour);
[[nodiscard]] unsigned background_code(Colour colour);

// One SGR sequence of `codes` in their order: "\x1b[100;97m".
[[nodiscard]] std::string select_graphic(std::initializer_list<unsigned> codes);

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDefaultForeground = "\x1b[39m";

// `colour` as the text's colour.
[[nodiscard]] std::string foreground(Colour colour);

// `text` in `colour`, the colour ending with the text.
[[nodiscard]] std::string coloured(std::string_view text, Colour colour);

// A run of text in one style.
struct TextStyle {
  Colour foreground = Colour::Default;
  Colour background = Colour::Default;
  bool bold = false;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};
struct Span {
  std::string text;
  TextStyle style;
  friend bool operator==(const Span&, const Span&) = default;
};
using StyledLine = std::vector<Span>;

// `text` with the colours taken out of its SGR sequences, for a terminal
// asked for none (NO_COLOR): the other attributes stay, and a background
// colour, which marks text (a selected row), becomes reverse video, which
// marks it without a colour. A sequence left with nothing goes; other escape
// sequences stay as they are.
[[nodiscard]] std::string without_colours(std::string_view text);

// The style from a clean start: reset, then bold, then the colours.
[[nodiscard]] std::string style_sequence(const TextStyle& style);

// The spans in their styles, cut or padded to exactly `cells`; `fill` is
// the style of the padding, and the line ends with a reset. Control
// characters show as U+FFFD.
[[nodiscard]] std::string styled_cells(const StyledLine& line, std::size_t cells, const TextStyle& fill);

}  // namespace tallowmere_cli::terminal
