#pragma once
// Key presses as a terminal sends them: the key event types and the decoder
// of the bytes a terminal in raw mode sends.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere_cli::terminal {

enum class KeyKind {
  Char,  // `character` holds the character
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // `function` holds its number, 1 to 12
};

struct KeyCode {
  KeyKind kind = KeyKind::Char;
  char32_t character = 0;
  std::uint8_t function = 0;

  static KeyCode of(KeyKind kind) { return {kind, 0, 0}; }
  static KeyCode of_char(char32_t c) { return {KeyKind::Char, c, 0}; }
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

struct KeyModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

// A terminal reports presses only; the other kinds exist for consoles that
// tell them apart, and are ignored by the key reader.
enum class KeyEventKind { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code;
  KeyModifiers modifiers;
  KeyEventKind kind = KeyEventKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

std::ostream& operator<<(std::ostream& os, const KeyEvent& event);

// Turns the byte stream of a terminal in raw mode into key events: UTF-8
// characters, control characters (Ctrl+letter), and the CSI and SS3 escape
// sequences of cursor, editing and function keys with their modifiers. Other
// sequences (mouse, focus, paste) are consumed and dropped.
class KeyDecoder {
 public:
  // Decodes what `bytes` completes; an unfinished sequence at the end is kept
  // for the next call.
  std::vector<KeyEvent> feed(std::string_view bytes);

  // True while the start of a sequence waits for more bytes.
  bool pending() const { return !pending_.empty(); }

  // No more bytes came in time: a lone ESC is the Esc key, and the rest of
  // an unfinished sequence is read as plain keys.
  std::vector<KeyEvent> flush();

 private:
  std::string pending_;
};

}  // namespace tallowmere_cli::terminal
