/*
 * Turns colours and styles into SGR sequences, takes the colours out of text that already holds
 * such sequences, and lays styled spans into a row of fixed width. Codes come from foreground_code
 * and background_code and are joined into one parameter string, which graphic_rendition wraps into
 * a sequence. The functions share no state, so each call depends on its arguments alone.
 */
#include "terminal/style.hpp"

#include <charconv>
#include <vector>

#include "platform/console.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli::terminal {

namespace {

// The SGR sequence of `parameters` ("0;1;97").
std::string graphic_rendition(std::string_view parameters) {
  std::string out(platform::kControlSequenceIntroducer);
  out += parameters;
  out += 'm';
  return out;
}

// The parameters of an SGR sequence without its colours (see
// `without_colours`); empty when nothing is left.
std::string colourless_parameters(std::string_view parameters) {
  // The codes are gathered before they are judged because an extended colour spreads over several
  // of them, which have to be skipped together.
  std::vector<unsigned> codes;
  for (std::size_t start = 0;;) {
    const std::size_t end = parameters.find(';', start);
    const std::string_view part = parameters.substr(start, end == std::string_view::npos ? end : end - start);
    unsigned code = 0;
    (void)std::from_chars(part.data(), part.data() + part.size(), code);  // an empty part is 0
    // A number too large for `unsigned` also leaves 0, as from_chars does not touch the value when
    // it fails.
    codes.push_back(code);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string kept;
  const auto keep = [&](unsigned code) {
    if (!kept.empty()) kept += ';';
    kept += std::to_string(code);
  };
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const unsigned code = codes[i];
    const bool extended = code == 38 || code == 48;  // 5;index or 2;r;g;b follow
    // Moves to the last code of the extended colour, and the loop's ++i then steps past it. In
    // "38;5;196;1" i goes from 0 to 2, so the next code read is the 1, which is kept; without the
    // skip the 5 would pass as an attribute of its own. In a sequence cut short i passes the end
    // and the loop stops.
    if (extended && i + 1 < codes.size()) i += codes[i + 1] == 5 ? 2 : codes[i + 1] == 2 ? 4 : 1;
    if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107) || code == 48) {
      keep(7);
    } else if (code == 49) {
      // The default background has to end the reverse video that stands in for a background, and
      // 27 switches it off.
      keep(27);
    } else if (!(code >= 30 && code <= 39) && !(code >= 90 && code <= 97)) {
      // Foreground codes, 38 and 39 included, match no branch and disappear: "0;1;97" becomes
      // "0;1", and "100;97" becomes just "7".
      keep(code);
    }
  }
  return kept;
}

}  // namespace

std::string without_colours(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::string_view unit = next_text_unit(text);
    text.remove_prefix(unit.size());
    // The size test comes first because size() - 3 would wrap on a shorter unit. A sequence with
    // no parameters passes as well; it reads as a single 0 and so stays a reset.
    const bool graphic = unit.size() >= 3 && unit.starts_with(platform::kControlSequenceIntroducer) &&
                         unit.back() == 'm' &&
                         unit.substr(2, unit.size() - 3).find_first_not_of("0123456789;") == std::string_view::npos;
    if (!graphic) {
      out += unit;
    } else if (const std::string kept = colourless_parameters(unit.substr(2, unit.size() - 3)); !kept.empty()) {
      out += graphic_rendition(kept);
    }
  }
  return out;
}

// Each background code is the foreground code plus 10, so a new colour needs a matching case in
// both switches.
unsigned foreground_code(Colour colour) {
  switch (colour) {
    case Colour::Default: return 39;
    case Colour::Black: return 30;
    case Colour::Blue: return 34;
    case Colour::Green: return 32;
    case Colour::Cyan: return 36;
    case Colour::Magenta: return 35;
    case Colour::DarkGrey: return 90;
    case Colour::White: return 97;
  }
  // Reached only by a value outside the enumerators, which then draws as the default colour.
  return 39;
}

unsigned background_code(Colour colour) {
  switch (colour) {
    case Colour::Default: return 49;
    case Colour::Black: return 40;
    case Colour::Blue: return 44;
    case Colour::Green: return 42;
    case Colour::Cyan: return 46;
    case Colour::Magenta: return 45;
    case Colour::DarkGrey: return 100;
    case Colour::White: return 107;
  }
  return 49;
}

std::string select_graphic(std::initializer_list<unsigned> codes) {
  std::string parameters;
  for (unsigned code : codes) {
    if (!parameters.empty()) parameters += ';';
    parameters += std::to_string(code);
  }
  return graphic_rendition(parameters);
}

std::string foreground(Colour colour) { return select_graphic({foreground_code(colour)}); }

// Ends with the default foreground instead of a full reset, so boldness or a background set around
// the text carries on after it.
std::string coloured(std::string_view text, Colour colour) {
  std::string out = foreground(colour);
  out += text;
  out += kDefaultForeground;
  return out;
}

std::string style_sequence(const TextStyle& style) {
  // The leading 0 drops whatever style came before, which is why default colours need no code of
  // their own. Bold white on the default background gives "0;1;97".
  std::string parameters = "0";
  if (style.bold) parameters += ";1";
  // Appended piece by piece: ";" + std::to_string(...) trips a false
  // -Wrestrict of GCC 12 in optimised builds.
  if (style.foreground != Colour::Default) (parameters += ';') += std::to_string(foreground_code(style.foreground));
  if (style.background != Colour::Default) (parameters += ';') += std::to_string(background_code(style.background));
  return graphic_rendition(parameters);
}

std::string styled_cells(const StyledLine& line, std::size_t cells, const TextStyle& fill) {
  std::string out;
  std::size_t used = 0;
  for (const Span& span : line) {
    if (used >= cells) break;
    out += style_sequence(span.style);
    // Control characters are replaced before the cut, so an escape sequence inside a name cannot
    // reach the terminal. A wide character that needs two cells when one is left is dropped, and
    // that cell goes to a later span or to the padding.
    const std::string cut = cut_to_columns(drawable(span.text), cells - used);
    out += cut;
    used += display_width(cut);
  }
  out += style_sequence(fill);
  // `used` cannot exceed `cells`, because each cut is limited to the cells still free, so this
  // subtraction does not wrap.
  out.append(cells - used, ' ');
  out += kReset;
  return out;
}

}  // namespace tallowmere_cli::terminal
