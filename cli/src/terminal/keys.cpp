/*
 * Turns terminal bytes into key events. Bytes are appended to a pending buffer and keys are taken
 * off its front: escape sequences are told apart by the byte after ESC, and the rest is read as
 * control bytes or UTF-8 characters. Each step reports how many bytes it used, with 0 meaning that
 * more are needed, so a sequence split across reads is finished by a later call. A flush forces
 * whatever is left into keys or drops it, and so ends with an empty buffer.
 */
#include "terminal/keys.hpp"

#include <charconv>
#include <optional>

#include <quillvane/util/utf8.hpp>

#include "platform/console.hpp"

namespace tallowmere_cli::terminal {

namespace {

constexpr auto kEsc = static_cast<unsigned char>(platform::kEscape);

KeyEvent press(KeyCode code, KeyModifiers modifiers = {}) { return KeyEvent{code, modifiers, KeyEventKind::Press}; }

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | control 4).
KeyModifiers modifiers_from_parameter(unsigned value) {
  // A value of 0, which is also what an empty or malformed parameter becomes, means no modifiers.
  // For 6, bits is 5: shift and control.
  const unsigned bits = value > 0 ? value - 1 : 0;
  return KeyModifiers{(bits & 1U) != 0, (bits & 4U) != 0, (bits & 2U) != 0};
}

// Gives at least one value even for empty text, so the caller can read the first unchecked: ""
// gives {0} and "1;5" gives {1, 5}.
std::vector<unsigned> parameters(std::string_view text) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // An empty or odd parameter counts as its default.
    out.push_back(ec == std::errc{} && ptr == part.data() + part.size() ? value : 0);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Serves both the CSI and the SS3 forms, so ESC [ A and ESC O A both give Up.
std::optional<KeyCode> letter_key(char final) {
  switch (final) {
    case 'A': return KeyCode::of(KeyKind::Up);
    case 'B': return KeyCode::of(KeyKind::Down);
    case 'C': return KeyCode::of(KeyKind::Right);
    case 'D': return KeyCode::of(KeyKind::Left);
    case 'H': return KeyCode::of(KeyKind::Home);
    case 'F': return KeyCode::of(KeyKind::End);
    case 'P': return KeyCode{KeyKind::Function, 0, 1};
    case 'Q': return KeyCode{KeyKind::Function, 0, 2};
    case 'R': return KeyCode{KeyKind::Function, 0, 3};
    case 'S': return KeyCode{KeyKind::Function, 0, 4};
    default: return std::nullopt;
  }
}

std::optional<KeyCode> tilde_key(unsigned number) {
  switch (number) {
    case 1:
    case 7: return KeyCode::of(KeyKind::Home);
    case 2: return KeyCode::of(KeyKind::Insert);
    case 3: return KeyCode::of(KeyKind::Delete);
    case 4:
    case 8: return KeyCode::of(KeyKind::End);
    case 5: return KeyCode::of(KeyKind::PageUp);
    case 6: return KeyCode::of(KeyKind::PageDown);
    default: break;
  }
  // The numbering skips 16 and 22, so the offset grows by one after each gap: 15 is F5, 17 is F6,
  // 21 is F10 and 23 is F11.
  if (number >= 11 && number <= 15) return KeyCode{KeyKind::Function, 0, static_cast<std::uint8_t>(number - 10)};
  if (number >= 17 && number <= 21) return KeyCode{KeyKind::Function, 0, static_cast<std::uint8_t>(number - 11)};
  if (number == 23 || number == 24) return KeyCode{KeyKind::Function, 0, static_cast<std::uint8_t>(number - 12)};
  return std::nullopt;
}

// One CSI sequence: `params` between "ESC [" and the final byte.
std::optional<KeyEvent> csi_key(std::string_view params, char final) {
  if (!params.empty() && (params.front() < '0' || params.front() > ';')) return std::nullopt;  // private: mouse, ...
  const std::vector<unsigned> values = parameters(params);
  const unsigned first = values[0];
  // A missing modifier parameter counts as 1, no modifiers. ESC [ 1 ; 5 C gives the values {1, 5},
  // which is Ctrl+Right.
  const KeyModifiers modifiers = modifiers_from_parameter(values.size() > 1 ? values[1] : 1);
  if (final == 'Z') return press(KeyCode::of(KeyKind::BackTab), KeyModifiers{true, false, false});
  if (final == '~') {
    if (auto code = tilde_key(first)) return press(*code, modifiers);
    return std::nullopt;
  }
  if (final == 'u') {  // the "CSI codepoint ; modifiers u" form of newer terminals
    switch (first) {
      case 9: return press(KeyCode::of(KeyKind::Tab), modifiers);
      case 13: return press(KeyCode::of(KeyKind::Enter), modifiers);
      case 27: return press(KeyCode::of(KeyKind::Esc), modifiers);
      case 127: return press(KeyCode::of(KeyKind::Backspace), modifiers);
      default: break;
    }
    if (first == 0 || first > 0x10FFFF) return std::nullopt;
    return press(KeyCode::of_char(static_cast<char32_t>(first)), modifiers);
  }
  if (auto code = letter_key(final)) return press(*code, modifiers);
  return std::nullopt;
}

struct Decoded {
  std::optional<KeyEvent> key;  // none: the bytes are dropped
  std::size_t used = 0;         // 0: more bytes are needed
};

// One key that is not an escape sequence, at the start of `bytes`.
Decoded plain_key(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  switch (b) {
    case '\r':
    case '\n': return {press(KeyCode::of(KeyKind::Enter)), 1};
    case '\t': return {press(KeyCode::of(KeyKind::Tab)), 1};
    case 0x7f:
    case 0x08: return {press(KeyCode::of(KeyKind::Backspace)), 1};
    case 0x00: return {press(KeyCode::of_char(U' '), KeyModifiers{false, true, false}), 1};
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return {press(KeyCode::of_char(U'a' + (b - 1)), KeyModifiers{false, true, false}), 1};
  if (b >= 0x1c && b <= 0x1f) return {press(KeyCode::of_char(U'4' + (b - 0x1c)), KeyModifiers{false, true, false}), 1};
  if (b < 0x80) {
    // A capital letter keeps its character and also carries shift; other shifted characters, such
    // as '!', come without it.
    const bool upper = b >= 'A' && b <= 'Z';
    return {press(KeyCode::of_char(b), KeyModifiers{upper, false, false}), 1};
  }
  // A byte that is not UTF-8 is dropped; the rest of a character may follow.
  const quillvane::util::Utf8CodePoint c = quillvane::util::decode_utf8(bytes);
  if (c.status == quillvane::util::Utf8Status::Truncated) return {std::nullopt, 0};
  if (!c.valid()) return {std::nullopt, 1};
  return {press(KeyCode::of_char(c.value)), c.length};
}

// One key at the start of `bytes` (never empty).
Decoded next_key(std::string_view bytes) {
  if (static_cast<unsigned char>(bytes[0]) != kEsc) return plain_key(bytes);
  if (bytes.size() < 2) return {std::nullopt, 0};
  const char second = bytes[1];
  if (second == '[') {
    if (bytes.size() < 3) return {std::nullopt, 0};
    // This has to come before the general scan, where the second '[' would count as a final byte
    // and leave the letter to be read as a typed key.
    if (bytes[2] == '[') {  // the Linux console's F1 to F5: ESC [ [ A..E
      if (bytes.size() < 4) return {std::nullopt, 0};
      const char f = bytes[3];
      if (f >= 'A' && f <= 'E') return {press(KeyCode{KeyKind::Function, 0, static_cast<std::uint8_t>(f - 'A' + 1)}), 4};
      return {std::nullopt, 4};
    }
    for (std::size_t i = 2; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c >= 0x40 && c <= 0x7e) return {csi_key(bytes.substr(2, i - 2), static_cast<char>(c)), i + 1};
      // The offending byte itself is not consumed, so an ESC that cuts a sequence short still
      // starts the next one. Since i is at least 2, the caller always moves forward.
      if (c < 0x20 || c > 0x3f) return {std::nullopt, i};  // not a CSI sequence after all: drop its start
    }
    return {std::nullopt, 0};
  }
  if (second == 'O') {
    if (bytes.size() < 3) return {std::nullopt, 0};
    if (auto code = letter_key(bytes[2])) return {press(*code), 3};
    return {std::nullopt, 3};
  }
  // Only the first ESC is used; the second may start a sequence of its own, so ESC ESC [ A gives
  // Esc and then Up.
  if (static_cast<unsigned char>(second) == kEsc) return {press(KeyCode::of(KeyKind::Esc)), 1};
  // ESC before a key is how terminals send Alt with it.
  Decoded inner = plain_key(bytes.substr(1));
  // The character after ESC is still incomplete, so the ESC has to wait in the buffer with it or
  // the Alt would be lost.
  if (inner.used == 0) return inner;
  if (inner.key) inner.key->modifiers.alt = true;
  inner.used += 1;
  return inner;
}

}  // namespace

// Ctrl+C prints as Key{Ctrl+U+63}. The switch back to decimal keeps later numbers on the stream
// from coming out in hex, and the function number is widened so that it does not print as a
// character.
std::ostream& operator<<(std::ostream& os, const KeyEvent& event) {
  os << "Key{";
  if (event.modifiers.control) os << "Ctrl+";
  if (event.modifiers.alt) os << "Alt+";
  if (event.modifiers.shift) os << "Shift+";
  switch (event.code.kind) {
    case KeyKind::Char: os << "U+" << std::hex << static_cast<std::uint32_t>(event.code.character) << std::dec; break;
    case KeyKind::Function: os << "F" << unsigned{event.code.function}; break;
    default: os << "kind " << static_cast<int>(event.code.kind); break;
  }
  return os << (event.kind == KeyEventKind::Press ? "" : " (not a press)") << "}";
}

std::vector<KeyEvent> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<KeyEvent> keys;
  std::size_t at = 0;
  while (at < pending_.size()) {
    const Decoded decoded = next_key(std::string_view(pending_).substr(at));
    if (decoded.used == 0) break;
    if (decoded.key) keys.push_back(*decoded.key);
    at += decoded.used;
  }
  // Trimmed once, after the loop, because the decoder works on views into this buffer. What stays
  // is the unfinished tail.
  pending_.erase(0, at);
  return keys;
}

std::vector<KeyEvent> KeyDecoder::flush() {
  std::vector<KeyEvent> keys;
  while (!pending_.empty()) {
    if (static_cast<unsigned char>(pending_[0]) == kEsc) {
      keys.push_back(press(KeyCode::of(KeyKind::Esc)));
      pending_.erase(0, 1);
    } else {
      const Decoded decoded = plain_key(pending_);
      if (decoded.key) keys.push_back(*decoded.key);
      pending_.erase(0, decoded.used == 0 ? pending_.size() : decoded.used);  // a cut-off character is dropped
    }
    // With the blocking byte gone, the rest may decode normally; if it stops at another unfinished
    // sequence, the loop forces that one too. A pending ESC [ 1 gives Esc, '[' and '1'. Every pass
    // removes at least one byte, so the loop ends.
    std::vector<KeyEvent> rest = feed("");
    keys.insert(keys.end(), rest.begin(), rest.end());
  }
  return keys;
}

}  // namespace tallowmere_cli::terminal
