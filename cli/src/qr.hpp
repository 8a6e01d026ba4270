#pragma once
// QR codes drawn with text: two rows of modules per line in half-block
// characters, so the code keeps its square shape in a terminal cell grid.
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere_cli {

// `text` as a QR code with error-correction level L, without a quiet zone: a
// dark module is drawn ("▀" upper, "▄" lower, "█" both), a light one left
// blank; lines joined with "\n". Nothing when the text does not fit a code.
[[nodiscard]] std::optional<std::string> qr_code_text(std::string_view text);

}  // namespace tallowmere_cli
