#pragma once
// Texts that come from peers, made safe to show. Every text from a peer
// (aliases, file names, messages, error messages) passes through
// `sanitize_display_name` or `sanitize_message_text` before it reaches the
// terminal or the desktop front end, so that a peer can neither break a
// line, nor send terminal control sequences, nor reorder what is shown
// around its text, nor hide characters in it.
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere_cli::app {

// The per-character rule of `sanitize_display_name`: tab, line feed and
// carriage return become a space, every other control character (Unicode
// category Cc) and every format character (category Cf: zero-width spaces
// and joiners, soft hyphens, byte order marks, tag characters and the
// direction controls) is dropped (nothing), any other character stays.
std::optional<char32_t> display_name_char(char32_t c);

// A one-line display text: every character through `display_name_char`. No
// trimming, no length limit. Bytes that are not UTF-8 show as U+FFFD.
std::string sanitize_display_name(std::string_view text);

// A multi-line display text: tab and line feed stay, a carriage return
// becomes a line feed and swallows one line feed right after it (CR LF and a
// lone CR each give one line feed), every other control character and every
// format character is dropped. Bytes that are not UTF-8 show as U+FFFD.
std::string sanitize_message_text(std::string_view text);

}  // namespace tallowmere_cli::app
