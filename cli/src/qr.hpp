#pragma once
// QR codes drawn with text: two rows of modules per line in half-block
// characters, so the code keeps its square shape in a terminal cell grid.
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere_cli {

// How a code's dark modules are made dark.
enum class QrInk {
  // Black on bright white, so the code never takes the terminal's own
  // colours (a dark theme would invert it).
  BlackOnWhite,
  // Without any escape sequence, in the text's colour on the background
  // (a file or a pipe): dark where the text is dark on a light background.
  TextColour,
  // Without colours (NO_COLOR): the code in the text's colour beside the
  // same code in reverse video, in the background's colour on the text's.
  // No colourless drawing reads dark on light on every theme; of these two
  // one does on a light theme and the other on a dark one.
  TextColourAndReverse,
};

// `text` as a QR code with error-correction level L inside a quiet zone of
// 4 modules: a dark module is drawn ("▀" upper, "▄" lower, "█" both), a
// light one left blank; lines joined with "\n". Nothing when the text does
// not fit a code.
[[nodiscard]] std::optional<std::string> qr_code_text(std::string_view text, QrInk ink = QrInk::BlackOnWhite);

}  // namespace tallowmere_cli
