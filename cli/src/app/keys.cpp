/*
 * Maps one decoded key press to at most one action; the only state between presses is the caller's
 * chord flag, which is how W then S becomes a single action.
 */
#include "app/keys.hpp"

namespace tallowmere_cli::app {

std::optional<KeyAction> map_key(bool& chord, const KeyEvent& key, bool overlay_open) {
  if (key.code.kind == KeyKind::Char && key.code.character == U'c' && key.modifiers.control) {
    chord = false;
    return KeyAction::Cancel{};
  }
  if (overlay_open) return KeyAction::Overlay{key};
  const bool armed = chord;
  // Cleared before the kind is looked at, so an arrow or other non-character key also breaks a
  // chord; W pressed twice leaves it armed.
  chord = false;
  if (key.code.kind != KeyKind::Char) return std::nullopt;
  char32_t c = key.code.character;
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  // U'7' gives digit 7, while 0 falls through to no action.
  if (c >= U'1' && c <= U'9') return KeyAction::SendTo{static_cast<std::uint8_t>(c - U'0')};
  switch (c) {
    case U'w': chord = true; return std::nullopt;
    case U's': return armed ? std::optional<KeyAction>(KeyAction::ShareLink{}) : std::nullopt;
    case U'r': return armed ? std::optional<KeyAction>(KeyAction::ReceiveLink{}) : std::nullopt;
    case U'y': return KeyAction::Answer{AnswerChoice::Accept};
    case U'n': return KeyAction::Answer{AnswerChoice::Decline};
    case U'p': return KeyAction::Answer{AnswerChoice::AcceptAndPair};
    case U'd': return KeyAction::Devices{};
    default: return std::nullopt;
  }
}

std::ostream& operator<<(std::ostream& os, const KeyAction& action) {
  // Indexed by the variant's position, so the names must keep the order of KeyAction::Variant.
  static constexpr const char* kNames[] = {"Cancel", "Overlay", "ShareLink", "ReceiveLink", "Answer", "Devices", "SendTo"};
  os << kNames[action.value.index()];
  if (const auto* answer = std::get_if<KeyAction::Answer>(&action.value)) os << " " << static_cast<int>(answer->choice);
  // Widened because a std::uint8_t would print as a character.
  if (const auto* send = std::get_if<KeyAction::SendTo>(&action.value)) os << " " << unsigned{send->digit};
  if (const auto* overlay = std::get_if<KeyAction::Overlay>(&action.value)) os << " " << overlay->key;
  return os;
}

}  // namespace tallowmere_cli::app
