#pragma once
// Key presses of the interactive mode: the key events read from the terminal
// (decoded from the bytes a terminal sends in raw mode) and the mapping of a
// key to the action it starts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tallowmere_cli::app {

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

// The answers to an incoming request.
enum class AnswerChoice {
  Accept,         // Y
  Decline,        // N
  AcceptAndPair,  // P
};

// What a key does in the interactive mode.
struct KeyAction {
  struct Cancel {  // Ctrl+C
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Overlay {  // any key while an overlay is open, handed to it
    KeyEvent key;
    friend bool operator==(const Overlay&, const Overlay&) = default;
  };
  struct ShareLink {  // W then S
    friend bool operator==(const ShareLink&, const ShareLink&) = default;
  };
  struct ReceiveLink {  // W then R
    friend bool operator==(const ReceiveLink&, const ReceiveLink&) = default;
  };
  struct Answer {  // Y, N, P
    AnswerChoice choice;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Devices {  // D
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct SendTo {  // 1 to 9
    std::uint8_t digit = 0;
    friend bool operator==(const SendTo&, const SendTo&) = default;
  };
  using Variant = std::variant<Cancel, Overlay, ShareLink, ReceiveLink, Answer, Devices, SendTo>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  KeyAction(T&& action) : value(std::forward<T>(action)) {}  // NOLINT: each variant is an action
  friend bool operator==(const KeyAction&, const KeyAction&) = default;
};

std::ostream& operator<<(std::ostream& os, const KeyAction& action);

// The action of `key`, if any. Ctrl+C comes first, whatever is open; with an
// overlay open every other key goes to it. `chord` is the W-chord flag of
// the loop: a W arms it for exactly the next key, which disarms it. Letters
// count in either case.
std::optional<KeyAction> map_key(bool& chord, const KeyEvent& key, bool overlay_open);

}  // namespace tallowmere_cli::app
