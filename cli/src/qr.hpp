#pragma once
// QR codes drawn with text: two rows of modules per line in half-block
// characters, so the code keeps its square shape in a terminal cell grid.
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere_cli {

// `text` as a QR code with error-correction level L inside a quiet zone of
// 4 modules: a dark module is drawn ("▀" upper, "▄" lower, "█" both), a
// light one left blank, every line black on bright white, so the code never
// takes the terminal's own colours (a dark theme would invert it); lines
// joined with "\n". Printed without colours (to a file, under NO_COLOR) it
// shows in the terminal's colours and the blanks of the quiet zone stay: it
// then scans where the text is dark on a light background. Nothing when the
// text does not fit a code.
[[nodiscard]] std::optional<std::string> qr_code_text(std::string_view text);

}  // namespace tallowmere_cli
